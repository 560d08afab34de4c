#include "platform/KeyChords.hpp"

#include "platform/KeyboardInput.hpp"

#include <array>

namespace quendrift::platform::keychords {

namespace {

// Index: the viewer's virtual key code (0…126); value: the Linux key code, 0 for none.
constexpr std::array<std::uint16_t, 127> table = [] {
    std::array<std::uint16_t, 127> t{};
    const std::pair<int, int> pairs[] = {
        {0, 30},    {1, 31},    {2, 32},    {3, 33},    {4, 35},    {5, 34},    {6, 44},    {7, 45},
        {8, 46},    {9, 47},    {10, 86},   {11, 48},   {12, 16},   {13, 17},   {14, 18},   {15, 19},
        {16, 21},   {17, 20},   {18, 2},    {19, 3},    {20, 4},    {21, 5},    {22, 7},    {23, 6},
        {24, 13},   {25, 10},   {26, 8},    {27, 12},   {28, 9},    {29, 11},   {30, 27},   {31, 24},
        {32, 22},   {33, 26},   {34, 23},   {35, 25},   {36, 28},   {37, 38},   {38, 36},   {39, 40},
        {40, 37},   {41, 39},   {42, 43},   {43, 51},   {44, 53},   {45, 49},   {46, 50},   {47, 52},
        {48, 15},   {49, 57},   {50, 41},   {51, 14},   {53, 1},
        {54, 97},   // right Command: right Control, as Command acts as Control
        {55, 29},   // Command: Control
        {56, 42},   {57, 58},   {58, 56},   {59, 29},   {60, 54},   {61, 100},  {62, 97},
        {64, 187},  {65, 83},   {67, 55},   {69, 78},   {71, 69},   {72, 115},  {73, 114},  {74, 113},
        {75, 98},   {76, 96},   {78, 74},   {79, 188},  {80, 189},  {81, 117},  {82, 82},   {83, 79},
        {84, 80},   {85, 81},   {86, 75},   {87, 76},   {88, 77},   {89, 71},   {90, 190},  {91, 72},
        {92, 73},   {93, 124},  {94, 89},   {95, 95},   {96, 63},   {97, 64},   {98, 65},   {99, 61},
        {100, 66},  {101, 67},
        {102, 123},  // the language key left of Space: Hanja
        {103, 87},
        {104, 122},  // the language key right of Space: Hangul
        {105, 183}, {106, 186}, {107, 184}, {109, 68},  {110, 127}, {111, 88},  {113, 185},
        {114, 110},  // help: Insert, where PC keyboards have it
        {115, 102}, {116, 104}, {117, 111}, {118, 62},  {119, 107}, {120, 60},  {121, 109}, {122, 59},
        {123, 105}, {124, 106}, {125, 108}, {126, 103},
    };
    for (auto [from, to] : pairs) t[std::size_t(from)] = std::uint16_t(to);
    return t;
}();

}  // namespace

std::optional<int> linuxKey(std::uint16_t virtualKey) {
    if (virtualKey >= table.size() || table[virtualKey] == 0) return std::nullopt;
    return table[virtualKey];
}

unsigned modifiers(std::uint64_t f) {
    unsigned m = 0;
    if (f & shiftFlag) m |= KeyboardInput::shift;
    if (f & (controlFlag | commandFlag)) m |= KeyboardInput::control;
    if (f & optionFlag) m |= KeyboardInput::alt;
    if (f & capsLockFlag) m |= KeyboardInput::capsLock;
    return m;
}

Chord applicationSwitch(std::uint64_t f) {
    return {keyTab, KeyboardInput::alt | ((f & shiftFlag) ? unsigned(KeyboardInput::shift) : 0u)};
}

Chord systemSearch() { return {keyLeftMeta, 0}; }

std::optional<Chord> gesture(std::string_view action) {
    constexpr int keyEqual = 13, keyMinus = 12, keyLeft = 105, keyRight = 106;
    const unsigned control = KeyboardInput::control, alt = KeyboardInput::alt;
    if (action == "zoomIn") return Chord{keyEqual, control};
    if (action == "zoomOut") return Chord{keyMinus, control};
    if (action == "pageBack") return Chord{keyLeft, alt};
    if (action == "pageForward") return Chord{keyRight, alt};
    if (action == "spotlight") return systemSearch();
    if (action == "spaceLeft") return Chord{keyLeft, control | alt};
    if (action == "spaceRight") return Chord{keyRight, control | alt};
    return std::nullopt;
}

}  // namespace quendrift::platform::keychords
