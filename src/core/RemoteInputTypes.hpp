#pragma once

#include "core/DisplayMirroring.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quendrift {

// The value types of remote input that the coordinator shares. The remote-input class derives from this,
// so they read as RemoteInput::DisplayMapping without the core depending on remote input.
struct RemoteInputTypes {
    // The identity and geometry of one display at one moment. Remote input maps viewer coordinates (0…1)
    // onto its rectangle; the coordinator keeps it with approvals and compares it with a fresh reading to
    // tell a display that changed from one that was only moved.
    struct DisplayMapping {
        std::string uuid;
        Rect bounds;  // global points
        std::int64_t pixelWidth = 0, pixelHeight = 0;
        DisplayMirroring mirroring = DisplayMirroring::independent();
        double rotation = 0;                    // degrees
        std::optional<std::int32_t> modeID;     // the current display mode's id
        std::optional<double> refreshRate;      // of the current mode; only a finite number above 0

        // The display as the system shows it now; nullopt unless it is active, has a UUID and a readable
        // mirroring role, and a rectangle wider and taller than one point.
        static std::optional<DisplayMapping> read(platform::DisplayID display, const platform::DisplaySystem& system,
                                                  const DisplayMirroring::OwnedMirrorSource& ownedMirror);

        bool modeIsKnown() const { return modeID && refreshRate; }

        // Whether this mapping shows the same display as `other`, only moved: same UUID, both independent,
        // same size, pixels, rotation, mode and refresh rate, and a different origin.
        bool isOriginTranslation(const DisplayMapping& other) const;
        // isOriginTranslation, and this mapping's mode is known and it has at least 2 × 2 pixels. Asked of a
        // fresh mapping with the stored one: when it holds, the fresh one replaces the stored one.
        bool isVerifiedOriginTranslation(const DisplayMapping& other) const;

        bool operator==(const DisplayMapping&) const = default;
    };
};

}  // namespace quendrift
