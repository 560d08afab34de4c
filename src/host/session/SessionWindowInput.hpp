#pragma once

#include "capture/ScreenCapture.hpp"
#include "capture/WindowGeometry.hpp"
#include "capture/WindowInputFrames.hpp"
#include "core/JsonCoding.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace quendrift {

// Where a shared window's input lands: the geometry of the frames sent lately, the window's geometry
// as last read, whether its layout moved since the capture began, the two readers of the capture's
// geometry (the frame path and the check of an input event, so that one never hides a change from the
// other), the base of the WebRTC frame tokens, and the position of a viewer's last legacy "position"
// event that a later "scroll" is anchored at. Main queue only.
class SessionWindowInput {
public:
    // A new capture starts its window geometry from nothing, and so do both readers. A window's frames
    // are forgotten; a format change counts as a moved layout for the events still aimed at the old one.
    void newCapture(bool window, bool formatChange);

    // ---- The geometry ------------------------------------------------------------------------------
    // The frame path reads the capture's geometry and keeps it as the current one. Returns whether the
    // layout changed since its last read (it then counts as moved).
    bool readForFrames(const ScreenCapture& capture);
    // The check of an input event reads the capture's geometry with its own reader.
    ScreenCapture::WindowGeometryState readForInput(const ScreenCapture& capture) {
        return capture.windowGeometryState(inputReader_);
    }
    const std::optional<WindowGeometrySnapshot>& snapshot() const { return snapshot_; }
    bool positionChanged() const { return positionChanged_; }

    // ---- The frames sent ---------------------------------------------------------------------------
    const WindowInputFrames& frames() const { return frames_; }
    void frameSent(std::uint64_t frameID, const WindowGeometrySnapshot& geometry) { frames_.sent(frameID, geometry); }
    // Whether an input event aimed at `frameID` (nullptr: none named) may be applied to the window as it
    // is now.
    bool permits(const Json* frameID, WindowInputFrames::IdentityPolicy policy,
                 const WindowGeometrySnapshot& current) const {
        return frames_.permits(frameID, policy, current, positionChanged_);
    }

    // ---- WebRTC frame tokens -----------------------------------------------------------------------
    std::uint64_t rtcFrameBase() const { return rtcFrameBase_; }
    void baseRTCFramesAt(std::uint64_t base) { rtcFrameBase_ = base; }
    // The token of a frame showing geometry `revision`; none when it cannot be named.
    std::optional<std::uint64_t> rtcFrameToken(std::uint64_t revision) const;

    // ---- A legacy "position" event -----------------------------------------------------------------
    // The raw "x" and "y" (a discarded value for one that was absent).
    const std::optional<std::pair<Json, Json>>& legacyPosition() const { return legacyPosition_; }
    void noteLegacyPosition(Json x, Json y) { legacyPosition_ = std::pair(std::move(x), std::move(y)); }
    void forgetLegacyPosition() { legacyPosition_.reset(); }

private:
    WindowInputFrames frames_;
    std::optional<WindowGeometrySnapshot> snapshot_;
    bool positionChanged_ = false;
    ScreenCapture::WindowGeometryReader frameReader_;
    ScreenCapture::WindowGeometryReader inputReader_;
    std::uint64_t rtcFrameBase_ = 0;
    std::optional<std::pair<Json, Json>> legacyPosition_;
};

}  // namespace quendrift
