/*
 * Takes a snapshot of one display and compares two snapshots to recognise a display that was only
 * moved. A snapshot is either complete in identity and geometry or absent, while its mode may stay
 * unknown. The comparison relies on that distinction.
 */
#include "core/RemoteInputTypes.hpp"

#include <cmath>

namespace quendrift {

using DisplayMapping = RemoteInputTypes::DisplayMapping;

std::optional<DisplayMapping> DisplayMapping::read(platform::DisplayID display, const platform::DisplaySystem& system,
                                                   const DisplayMirroring::OwnedMirrorSource& ownedMirror) {
    auto state = system.display(display);
    if (!state || !state->active) return std::nullopt;
    if (!state->uuid) return std::nullopt;
    auto mirroring = DisplayMirroring::current(display, system, ownedMirror);
    if (!mirroring) return std::nullopt;
    if (!(state->bounds.width() > 1 && state->bounds.height() > 1)) return std::nullopt;

    DisplayMapping mapping;
    mapping.uuid = *state->uuid;
    mapping.bounds = state->bounds;
    mapping.pixelWidth = state->pixelWidth;
    mapping.pixelHeight = state->pixelHeight;
    mapping.mirroring = std::move(*mirroring);
    mapping.rotation = state->rotation;
    if (state->currentMode) {
        mapping.modeID = state->currentMode->id;
        double rate = state->currentMode->refreshRate;
        // The mode's id is kept even when its rate is zero or not finite; modeIsKnown is then
        // false, so such a mapping never passes isVerifiedOriginTranslation.
        if (std::isfinite(rate) && rate > 0) mapping.refreshRate = rate;
    }
    return mapping;
}

bool DisplayMapping::isOriginTranslation(const DisplayMapping& other) const {
    using Role = DisplayMirroring::Role;
    // Equal origins give false, so an unchanged display is not a move. Two unknown modes compare
    // equal here, which is why the verified variant asks for a known one.
    return uuid == other.uuid && mirroring.role() == Role::independent && other.mirroring.role() == Role::independent &&
           bounds.size == other.bounds.size && bounds.origin != other.bounds.origin && pixelWidth == other.pixelWidth &&
           pixelHeight == other.pixelHeight && rotation == other.rotation && modeID == other.modeID &&
           refreshRate == other.refreshRate;
}

bool DisplayMapping::isVerifiedOriginTranslation(const DisplayMapping& other) const {
    // Checking this side is enough, since isOriginTranslation requires the other mapping to have
    // the same mode, rate and pixel size.
    return modeIsKnown() && pixelWidth >= 2 && pixelHeight >= 2 && isOriginTranslation(other);
}

}  // namespace quendrift
