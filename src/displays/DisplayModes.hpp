#pragma once

#include "platform/DisplaySystem.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quendrift::displays {

// Reads a display's current and offered modes and puts a mode switch into an open configuration.
// The public mode calls come first; for the agent's own virtual displays (vendor number `vendorID`),
// whose public lists can come back empty, the system's lower-level mode list stands in.
struct DisplayModes {
    // One mode: id, size in points, size in pixels, refresh rate (Hz, 0 when unknown). Two readings
    // are the same mode when all six fields are equal, the rate compared exactly.
    using Reading = platform::DisplaySystem::DisplayMode;

    static constexpr std::uint32_t vendorID = 0x514E;
    static constexpr std::size_t descriptionLength = 212;

    // The mode the display shows; nullopt when it cannot be read (or the lower-level reading does not
    // agree with the display's size).
    static std::optional<Reading> current(const platform::DisplaySystem& system, platform::DisplayID display);
    // Every mode the display offers, in the system's order; empty when none can be read.
    static std::vector<Reading> offered(const platform::DisplaySystem& system, platform::DisplayID display);
    // Adds a switch to the mode equal to `reading` into the open configuration; false when no offered
    // mode matches exactly or the configuration refuses it.
    static bool configure(platform::DisplaySystem::Configuration& configuration, const platform::DisplaySystem& system,
                          platform::DisplayID display, const Reading& reading);

    // One lower-level description: exactly descriptionLength bytes with the mode number (≥ 0) at 0,
    // width and height (320…16384) at 8 and 12, refresh (20…480 Hz, 16 bits) at 190 and the scale
    // (exactly 1 or 2, a float) at 208, all in native byte order; nullopt otherwise.
    static std::optional<Reading> reading(std::span<const std::uint8_t> description);
    // The lower-level list of the display: empty when its count fails or lies outside 1…512;
    // descriptions that fail to read are skipped.
    static std::vector<Reading> privateModes(const platform::DisplaySystem::PrivateModes& server,
                                             platform::DisplayID display);
};

}  // namespace quendrift::displays
