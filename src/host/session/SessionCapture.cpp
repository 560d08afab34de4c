// The books of a session's capture and the format it sends.

#include "host/session/SessionCapture.hpp"

namespace quendrift {

std::optional<int> SessionCapture::adaptDesktopQuality(double latency, double networkRTT, double now) {
    if (!desktopQuality_) return std::nullopt;
    auto height = desktopQuality_->update(latency, networkRTT, now);
    // No new decision leaves an already waiting height in place.
    if (height) pendingHeight_ = *height;
    return height;
}

std::optional<std::int64_t> SessionCapture::switchToPendingHeight(const VideoProfile& requested) {
    // Taking the height out makes a second call return nothing instead of switching again.
    auto height = std::exchange(pendingHeight_, std::nullopt);
    if (!height) return std::nullopt;
    changingFormat_ = true;
    // The new revision makes isCurrent() false for callbacks still carrying the old one.
    captureRevision_ = Uuid::random();
    profile_ = requested.atHeight(int(*height));
    return height;
}

}  // namespace quendrift
