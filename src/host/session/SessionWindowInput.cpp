// The books of where a shared window's input lands.

#include "host/session/SessionWindowInput.hpp"

namespace quendrift {

void SessionWindowInput::newCapture(bool window, bool formatChange) {
    if (window) {
        frames_ = WindowInputFrames();
        snapshot_.reset();
        if (formatChange) positionChanged_ = true;
    }
    // Both readers start over for every kind of source, while the frames and snapshot are cleared
    // only for a window.
    frameReader_ = {};
    inputReader_ = {};
}

bool SessionWindowInput::readForFrames(const ScreenCapture& capture) {
    auto state = capture.windowGeometryState(frameReader_);
    snapshot_ = state.snapshot;
    // Only ever set here, so a later read without a change does not take back an earlier move.
    if (state.changed) positionChanged_ = true;
    return state.changed;
}

std::optional<std::uint64_t> SessionWindowInput::rtcFrameToken(std::uint64_t revision) const {
    std::uint64_t value = 0;
    // A wrapped sum could equal another frame's token, so overflow yields none.
    if (__builtin_add_overflow(rtcFrameBase_, revision, &value)) return std::nullopt;
    return value;
}

}  // namespace quendrift
