/*
 * Reads display modes through the public calls first and turns to fixed-length binary records from
 * the lower-level list when those give nothing. reading decodes and checks one record, and
 * privateModes gathers the records that pass. current and offered fall back on them for the
 * agent's own displays, while configure consults the lower level only when no public mode could be
 * read.
 */
#include "displays/DisplayModes.hpp"

#include "displays/limits.hpp"

#include <cstring>

namespace quendrift::displays {

namespace {

using platform::DisplaySystem;

// Copies the bytes instead of casting the pointer, because an offset need not be aligned for T.
// There is no bounds check here, so the caller must have checked the length.
template <class T>
T at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);  // native byte order, as the system writes it
    return value;
}

// The lower-level list answers only for the agent's own displays, and only where the system has one.
const DisplaySystem::PrivateModes* fallback(const DisplaySystem& system, const std::optional<DisplaySystem::Display>& shown) {
    if (!shown || shown->vendor != DisplayModes::vendorID) return nullptr;
    return system.privateModes();
}

}  // namespace

std::optional<DisplayModes::Reading> DisplayModes::reading(std::span<const std::uint8_t> description) {
    // The exact length covers the fixed offsets read below: the last field starts at 208 and takes
    // 4 bytes, ending at 212.
    if (description.size() != descriptionLength) return std::nullopt;
    auto number = at<std::int32_t>(description, 0);
    auto width = at<std::uint32_t>(description, 8);
    auto height = at<std::uint32_t>(description, 12);
    auto refresh = at<std::uint16_t>(description, 190);
    auto scale = at<float>(description, 208);
    if (number < 0) return std::nullopt;
    if (width < limits::minModeSide || width > limits::maxModeSide) return std::nullopt;
    if (height < limits::minModeSide || height > limits::maxModeSide) return std::nullopt;
    if (refresh < limits::minModeRefresh || refresh > limits::maxModeRefresh) return std::nullopt;
    // A NaN is refused here too, as it differs from both values. What passes is a whole number, so
    // the conversion below loses nothing.
    if (scale != 1.0f && scale != 2.0f) return std::nullopt;
    // For example, 1920 by 1080 points at scale 2 gives 3840 by 2160 pixels, computed in 64 bits.
    auto factor = std::int64_t(scale);
    return Reading{number, width, height, width * factor, height * factor, double(refresh)};
}

std::vector<DisplayModes::Reading> DisplayModes::privateModes(const DisplaySystem::PrivateModes& server,
                                                              platform::DisplayID display) {
    auto count = server.modeCount(display);
    // Checked before the loop, so a senseless count never decides how many descriptions are
    // requested.
    if (!count || *count < 1 || *count > limits::maxPrivateModes) return {};
    std::vector<Reading> result;
    for (std::int32_t index = 0; index < *count; ++index) {
        auto description = server.modeDescription(display, index, descriptionLength);
        if (!description) continue;
        // Skipped records leave no gap, so a position in the result may differ from the system's
        // index; identify a mode by its id.
        if (auto mode = reading(*description)) result.push_back(*mode);
    }
    return result;
}

std::optional<DisplayModes::Reading> DisplayModes::current(const DisplaySystem& system, platform::DisplayID display) {
    auto shown = system.display(display);
    if (shown && shown->currentMode) return shown->currentMode;
    const auto* server = fallback(system, shown);
    // A non-null server also means that shown has a value, which the size comparison at the end
    // relies on.
    if (!server) return std::nullopt;
    auto number = server->currentModeNumber(display);
    if (!number || *number < 0) return std::nullopt;
    std::optional<Reading> found;
    // The mode number is first tried as an index, and the record counts only if it carries that
    // same number. If number 7 leads to a record with id 9, the whole list is searched for id 7
    // instead.
    if (auto description = server->modeDescription(display, *number, descriptionLength))
        if (auto mode = reading(*description); mode && mode->id == *number) found = mode;
    if (!found)
        for (const auto& mode : privateModes(*server, display))
            if (mode.id == *number) {
                found = mode;
                break;
            }
    // The reading must agree with the size the display shows.
    if (!found || double(found->width) != shown->bounds.size.width || double(found->height) != shown->bounds.size.height)
        return std::nullopt;
    return found;
}

std::vector<DisplayModes::Reading> DisplayModes::offered(const DisplaySystem& system, platform::DisplayID display) {
    auto modes = system.modes(display);
    if (!modes.empty()) return modes;
    auto shown = system.display(display);
    const auto* server = fallback(system, shown);
    return server ? privateModes(*server, display) : std::vector<Reading>{};
}

bool DisplayModes::configure(DisplaySystem::Configuration& configuration, const DisplaySystem& system,
                             platform::DisplayID display, const Reading& wanted) {
    auto shown = system.display(display);
    std::vector<Reading> candidates;
    if (shown && shown->currentMode) candidates.push_back(*shown->currentMode);
    auto all = system.modes(display);
    candidates.insert(candidates.end(), all.begin(), all.end());
    if (!candidates.empty()) {
        for (const auto& candidate : candidates)
            if (candidate == wanted) return configuration.setMode(display, candidate.id);
        return false;  // a public list that lacks the mode is the answer; the lower level is not asked
    }
    if (!fallback(system, shown)) return false;
    return configuration.setPrivateMode(display, wanted.id);
}

}  // namespace quendrift::displays
