/*
 * Puts single JSON values through each of the wire readers and compares the results side by side,
 * since the readers differ in how strictly they treat the same value. The later tests cover panel
 * numbers and the request for a new display, which build on such values. The tables hold the
 * rules: a row gives one input and the expected answers, and an empty optional means the value is
 * refused.
 */
#include "core/WireFields.hpp"
#include "core/WorkspacePanel.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quendrift {
namespace {

using I64 = std::optional<std::int64_t>;
using B = std::optional<bool>;
constexpr auto none = std::nullopt;
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// One untyped value as a viewer might send it, written as JSON text so that the parser keeps how each
// number was written; nullopt text stands for a missing field.
struct WireCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string name;
    std::optional<std::string> text;
    // Only the JSON words true and false count; 1 and "true" do not.
    B boolean;
    // Also takes a number equal to 1 or 0, even when written 1.0. The number 2 is neither and
    // gives nothing.
    B lenient;
    // Goes by how the number was written: 2 is taken, while 2.0 and 2e0 are not.
    I64 integer;
    // Goes by the value: 2.0 and 2e0 both give 2, and 2.5 gives nothing. Booleans count as 1 and 0
    // here.
    I64 exactInt64;
    std::optional<std::uint32_t> exactUInt32;
    // Takes whole numbers from 1 to 2147483647 in either notation, but no booleans: true gives no
    // panel although the exact readers make it 1.
    I64 panel;
    friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
};

class WireReaders : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireReaders, ApplyTheirRule) {
    const auto& c = GetParam();
    Json message = Json::object();
    // Without text the key is left out altogether, whereas the text "null" stores a null under it.
    // The readers answer both alike, but has() tells them apart.
    if (c.text) message["field"] = Json::parse(*c.text);
    wire::Message m(message);
    EXPECT_EQ(m.boolean("field"), c.boolean);
    EXPECT_EQ(m.lenientBoolean("field"), c.lenient);
    EXPECT_EQ(m.integer("field"), c.integer);
    EXPECT_EQ(m.exactNumber<std::int64_t>("field"), c.exactInt64);
    EXPECT_EQ(m.exactNumber<std::uint32_t>("field"), c.exactUInt32);
    auto panel = WorkspacePanel::fromWireValue(m.field("field"));
    EXPECT_EQ(panel ? I64(panel->rawValue()) : none, c.panel);
    // JSON text starts with a quote only if it is a string, so the row needs no column for this
    // reader.
    EXPECT_EQ(m.string("field").has_value(), c.text && c.text->front() == '"');
}

// The rows around the limits matter most. 9223372036854775807 has no exact double and rounds up to
// 2 to the 63rd, so a range check done in floating point with "at most the maximum" would let
// 9223372036854775808.0 through. The whole number 9223372036854775808 fits an unsigned 64-bit type
// only and must not wrap to a negative one.
INSTANTIATE_TEST_SUITE_P(
    Wire, WireReaders,
    ::testing::Values(
        // name, text; then boolean, lenient Boolean, integer, exact Int64, exact UInt32, panel
        WireCase{"absent", none, none, none, none, none, none, none},
        WireCase{"null", "null", none, none, none, none, none, none},
        WireCase{"true", "true", true, true, none, 1, 1u, none},
        WireCase{"false", "false", false, false, none, 0, 0u, none},
        WireCase{"one", "1", none, true, 1, 1, 1u, 1},
        WireCase{"zero", "0", none, false, 0, 0, 0u, none},
        WireCase{"onePointZero", "1.0", none, true, none, 1, 1u, 1},
        WireCase{"two", "2", none, none, 2, 2, 2u, 2},
        WireCase{"twoPointZero", "2.0", none, none, none, 2, 2u, 2},
        WireCase{"twoPointFive", "2.5", none, none, none, none, none, none},
        WireCase{"exponent", "2e0", none, none, none, 2, 2u, 2},
        WireCase{"minusSeven", "-7", none, none, -7, -7, none, none},
        WireCase{"minusTwoPointZero", "-2.0", none, none, none, -2, none, none},
        WireCase{"digitString", "\"7\"", none, none, none, none, none, none},
        WireCase{"trueString", "\"true\"", none, none, none, none, none, none},
        WireCase{"array", "[1]", none, none, none, none, none, none},
        WireCase{"object", "{\"a\":1}", none, none, none, none, none, none},
        WireCase{"panelMax", "2147483647", none, none, 2147483647, 2147483647, 2147483647u, 2147483647},
        WireCase{"panelMaxPlusOne", "2147483648", none, none, 2147483648, 2147483648, 2147483648u, none},
        WireCase{"uint32Max", "4294967295.0", none, none, none, 4294967295, 4294967295u, none},
        WireCase{"uint32MaxPlusOne", "4294967296", none, none, 4294967296, 4294967296, none, none},
        WireCase{"int64Max", "9223372036854775807", none, none, int64Max, int64Max, none, none},
        WireCase{"int64MaxPlusOne", "9223372036854775808", none, none, none, none, none, none},
        WireCase{"int64Min", "-9223372036854775808", none, none, int64Min, int64Min, none, none},
        WireCase{"twoToThe63AsFloat", "9223372036854775808.0", none, none, none, none, none, none},
        WireCase{"minusTenToThe19", "-1e19", none, none, none, none, none, none},
        WireCase{"beyondUInt64", "18446744073709551616", none, none, none, none, none, none}),
    [](const auto& info) { return info.param.name; });

TEST(WireMessage, AMessageThatIsNoObjectHasNoFields) {
    // The array has an element at index 0, so asking for "0" shows that a field name is not taken
    // for an index.
    for (const Json& notObject : {Json::array({1}), Json("x"), Json(nullptr)}) {
        wire::Message m(notObject);
        EXPECT_FALSE(m.has("0"));
        EXPECT_FALSE(m.boolean("x"));
    }
    Json withNull = {{"x", nullptr}};
    EXPECT_TRUE(wire::Message(withNull).has("x"));  // sent, though it fails every value rule
    EXPECT_FALSE(wire::Message(withNull).object("x"));
}

TEST(WorkspacePanel, NumbersAndLabels) {
    // Just below the range, negative, and one above the largest 32-bit signed number.
    for (std::int64_t bad : {std::int64_t(0), std::int64_t(-1), std::int64_t(2147483648)})
        EXPECT_FALSE(WorkspacePanel::make(bad)) << bad;
    EXPECT_EQ(WorkspacePanel::make(1), WorkspacePanel::primary);
    EXPECT_EQ(WorkspacePanel::make(2147483647)->rawValue(), 2147483647);

    EXPECT_EQ(WorkspacePanel::primary.label(), "첫 화면");
    EXPECT_EQ(WorkspacePanel::second.label(), "두 번째 화면");
    EXPECT_EQ(WorkspacePanel::third.label(), "세 번째 화면");
    EXPECT_EQ(WorkspacePanel::fourth.label(), "네 번째 화면");
    // The first four panels have their ordinal written out; from 5 on the label is built from the
    // number.
    EXPECT_EQ(WorkspacePanel::make(5)->label(), "5번 화면");
    EXPECT_EQ(WorkspacePanel::make(12)->label(), "12번 화면");
}

TEST(WorkspacePanel, WantsDynamicOnlyForTrue) {
    EXPECT_TRUE(WorkspacePanel::wantsDynamic({{"workspaceDynamic", true}}));
    // Stricter than the lenient reader: the number 1 does not count as true here.
    for (const Json& value : {Json(1), Json("true"), Json(false), Json(nullptr)})
        EXPECT_FALSE(WorkspacePanel::wantsDynamic({{"workspaceDynamic", value}})) << value.dump();
    EXPECT_FALSE(WorkspacePanel::wantsDynamic(Json::object()));
}

// The defaults describe a request that meets the conditions on connection, panel and freshness.
struct CreationCase {
    std::string name;
    Json message;
    bool direct = true;
    std::int64_t panel = 2;
    bool fresh = true;
    // Empty means refused, which is not the same as notRequested, the answer when none of the keys
    // was sent.
    std::optional<WorkspacePanel::DisplayCreation> expected;
    friend void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }
};

class DisplayCreationRequest : public ::testing::TestWithParam<CreationCase> {};

TEST_P(DisplayCreationRequest, ParsesTheConnectKeys) {
    const auto& c = GetParam();
    // The panel is dereferenced unchecked, so a row must use a number that make() accepts.
    auto result = WorkspacePanel::displayCreationRequest(c.message, c.direct, *WorkspacePanel::make(c.panel), c.fresh);
    EXPECT_EQ(result, c.expected);
}

using Creation = WorkspacePanel::DisplayCreation;
using Mode = VirtualDisplayWorkspaceTypes::Mode;
const Json create = {{"workspaceCreateDisplay", true}};
// Works on its own copy, so the shared base message stays as it is for the other rows.
Json with(Json message, const char* key, Json value) {
    message[key] = std::move(value);
    return message;
}

// The presence of a key counts, not only its value: a portrait mode without the create key is
// refused even when null, and so is any wide mode. A create key that is not exactly true is
// refused too, not read as nothing asked. A message with none of the keys gives notRequested even
// on an indirect or resumed connection, where a real request would fail.
INSTANTIATE_TEST_SUITE_P(
    WorkspacePanel, DisplayCreationRequest,
    ::testing::Values(
        CreationCase{"nothingAsked", Json::object(), true, 1, true, Creation::notRequested()},
        CreationCase{"nothingAskedEvenIndirect", Json::object(), false, 2, false, Creation::notRequested()},
        CreationCase{"portraitWithoutCreate", {{"workspacePortraitMode", "1080x1920"}}, true, 2, true, none},
        CreationCase{"portraitNullWithoutCreate", {{"workspacePortraitMode", nullptr}}, true, 2, true, none},
        CreationCase{"standard", create, true, 2, true, Creation::createDisplay(Mode::standard)},
        CreationCase{"portrait", with(create, "workspacePortraitMode", "1080x1920"), true, 3, true,
                     Creation::createDisplay(Mode::portrait)},
        CreationCase{"portraitOtherText", with(create, "workspacePortraitMode", "1920x1080"), true, 2, true, none},
        CreationCase{"portraitUpperX", with(create, "workspacePortraitMode", "1080X1920"), true, 2, true, none},
        CreationCase{"portraitNumber", with(create, "workspacePortraitMode", 1080), true, 2, true, none},
        CreationCase{"firstPanel", create, true, 1, true, none},
        CreationCase{"indirect", create, false, 2, true, none},
        CreationCase{"resume", create, true, 2, false, none},
        CreationCase{"wideModeAnyValue", with(create, "workspaceWideMode", nullptr), true, 2, true, none},
        CreationCase{"createFalse", {{"workspaceCreateDisplay", false}}, true, 2, true, none},
        CreationCase{"createOne", {{"workspaceCreateDisplay", 1}}, true, 2, true, none},
        CreationCase{"createNull", {{"workspaceCreateDisplay", nullptr}}, true, 2, true, none}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quendrift
