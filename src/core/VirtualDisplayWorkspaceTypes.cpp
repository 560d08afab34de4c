/*
 * Describes the workspace's display modes through one constant table and compares published
 * displays. Mode holds just its enumerator; sizes, rate, scale, name and presets are looked up
 * through `row`, and the parsers compare against the same rows, so reading and writing a mode's
 * text agree. The Display checks compare two displays field by field and change nothing.
 */
#include "core/VirtualDisplayWorkspaceTypes.hpp"

#include "core/Texts.hpp"

namespace quendrift {

namespace {

using Mode = VirtualDisplayWorkspaceTypes::Mode;

// A preset text also classifies its mode: isWide() is true exactly when `widePreset` is not null.
struct ModeRow {
    Mode mode;
    const char* rawValue;
    std::uint32_t width, height, scale;
    double refreshRate;
    const char* widePreset;      // nullptr when absent
    const char* portraitPreset;  // nullptr when absent
};

// In declaration order: row i describes the mode whose value is i.
constexpr std::array<ModeRow, 9> modeTable{{
    {Mode::standard, "standard", 1920, 1080, 1, 60, nullptr, nullptr},
    {Mode::standard30, "standard30", 1920, 1080, 1, 30, nullptr, nullptr},
    {Mode::widescreen, "widescreen", 1920, 1200, 1, 60, nullptr, nullptr},
    {Mode::hiDPI, "hiDPI", 1920, 1080, 2, 60, nullptr, nullptr},
    {Mode::portrait, "portrait", 1080, 1920, 1, 60, nullptr, "1080x1920"},
    {Mode::wide2560x1080, "wide2560x1080", 2560, 1080, 1, 60, "2560x1080", nullptr},
    {Mode::wide3440x1440, "wide3440x1440", 3440, 1440, 1, 60, "3440x1440", nullptr},
    {Mode::wide3840x1080, "wide3840x1080", 3840, 1080, 1, 60, "3840x1080", nullptr},
    {Mode::wide5120x1440, "wide5120x1440", 5120, 1440, 1, 60, "5120x1440", nullptr},
}};

constexpr std::array<Mode, 9> allModes{Mode::standard,      Mode::standard30,    Mode::widescreen,
                                       Mode::hiDPI,         Mode::portrait,      Mode::wide2560x1080,
                                       Mode::wide3440x1440, Mode::wide3840x1080, Mode::wide5120x1440};
// Each mode here needs a row with a non-null `widePreset`, because fromWidePreset compares against
// it without a check.
constexpr std::array<Mode, 4> wideModes{Mode::wide2560x1080, Mode::wide3440x1440, Mode::wide3840x1080,
                                        Mode::wide5120x1440};

// Indexes by the enumerator with no bounds check, so a new mode needs its row at the matching
// position: Mode::portrait is 4 and reads the fifth row.
const ModeRow& row(Mode mode) { return modeTable[static_cast<std::size_t>(Mode::Value(mode))]; }

}  // namespace

std::span<const Mode> Mode::allCases() { return allModes; }
std::span<const Mode> Mode::widePresets() { return wideModes; }

std::optional<Mode> Mode::fromRawValue(std::string_view text) {
    for (const auto& r : modeTable)
        if (text == r.rawValue) return r.mode;
    return std::nullopt;
}

std::optional<Mode> Mode::fromWidePreset(std::string_view text) {
    for (Mode mode : wideModes)
        if (text == row(mode).widePreset) return mode;
    return std::nullopt;
}

std::optional<Mode> Mode::fromPortraitPreset(std::string_view text) {
    if (text == row(portrait).portraitPreset) return Mode(portrait);
    return std::nullopt;
}

std::string_view Mode::rawValue() const { return row(*this).rawValue; }
std::uint32_t Mode::width() const { return row(*this).width; }
std::uint32_t Mode::height() const { return row(*this).height; }
std::uint32_t Mode::scale() const { return row(*this).scale; }
double Mode::refreshRate() const { return row(*this).refreshRate; }

std::optional<std::string> Mode::widePreset() const {
    if (const char* text = row(*this).widePreset) return text;
    return std::nullopt;
}

std::optional<std::string> Mode::portraitPreset() const {
    if (const char* text = row(*this).portraitPreset) return text;
    return std::nullopt;
}

// Shows the logical size, so hiDPI reads 1920 by 1080 although it has 3840 by 2160 pixels. The
// cast would drop a fraction of the rate; the table's rates, 30 and 60, are whole.
std::string Mode::label() const {
    std::string text = value_ == portrait ? texts::modePortraitPrefix : "";
    text += std::to_string(width()) + texts::modeTimes + std::to_string(height()) + texts::modeDot;
    text += std::to_string(static_cast<int>(refreshRate())) + texts::modeHertz;
    if (value_ == hiDPI) text += texts::modeHiDPI;
    return text;
}

Mode Mode::fromJson(const Json& value, const std::string& path) {
    // A wrong JSON type and an unknown name are told apart: the first is reported as a mismatch,
    // the second as corrupted data, both with `path`.
    if (!value.is_string()) throw JsonObjectReader::mismatch(path, "String", value);
    auto text = value.get<std::string>();
    if (auto mode = fromRawValue(text)) return *mode;
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Cannot initialize Mode from invalid String value " + text);
}

std::string VirtualDisplayWorkspaceTypes::Display::name() const {
    return displayNamePrefix + std::to_string(slot);
}

// Slot, id, availability, mirroring and the origin of the bounds are left out, so a display that
// just moves on the desktop keeps its format.
bool VirtualDisplayWorkspaceTypes::Display::hasSameShareFormat(const Display& other) const {
    return mode == other.mode && displayID == other.displayID && bounds.size == other.bounds.size &&
           pixelWidth == other.pixelWidth && pixelHeight == other.pixelHeight && refreshRate == other.refreshRate;
}

// Identity and epoch are not fields of Display, so the caller passes both sides' values. With the
// other conditions met, a change from wide2560x1080 to wide3440x1440 passes; one from standard
// fails, as does a new epoch in the same mode.
bool VirtualDisplayWorkspaceTypes::Display::isAuthorizedWideResize(const Display& previous,
                                                                  const std::string& previousIdentity,
                                                                  const Uuid& previousEpoch,
                                                                  const std::string& identity,
                                                                  const Uuid& epoch) const {
    return available && previous.available && id == previous.id && displayID == previous.displayID &&
           previous.mode.isWide() && mode.isWide() && mode != previous.mode && identity == previousIdentity &&
           epoch != previousEpoch;
}

}  // namespace quendrift
