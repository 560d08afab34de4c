#include "capture/WorkspaceCadence.hpp"

namespace quendrift {

using FrameGate = WorkspaceCadence::FrameGate;

std::optional<std::uint64_t> FrameGate::nextFrameTime() const {
    if (!previousFrame) return std::nullopt;
    return *previousFrame + interval;
}

void FrameGate::setLimit(std::optional<int> limit) {
    if (!limit) {
        if (active()) previousFrame.reset();
        interval = 0;
        return;
    }
    if (*limit <= 0) return;
    const std::uint64_t next = 1'000'000'000ULL / std::uint64_t(*limit);
    if (next != interval) previousFrame.reset();
    interval = next;
}

bool FrameGate::shouldForward(std::uint64_t now, bool requested) {
    if (!active()) return true;
    if (!requested && previousFrame && (now < *previousFrame || now - *previousFrame < interval)) return false;
    previousFrame = now;
    return true;
}

}  // namespace quendrift
