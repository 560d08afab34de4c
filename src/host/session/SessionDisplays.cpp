// The books of the displays a session's share made or bound.

#include "host/session/SessionDisplays.hpp"

#include "host/limits.hpp"

namespace quendrift {

void SessionDisplays::forgetWideDisplay(DisplayID display, std::optional<Uuid> epoch) {
    if (!wideAffinity_ || wideAffinity_->displayID != display) return;
    // A given epoch must match as well, so a notice for another epoch of the same display ID
    // leaves the current binding alone.
    if (epoch && wideAffinity_->epoch != *epoch) return;
    wideAffinity_.reset();
}

void SessionDisplays::forgetWidePanel(WorkspacePanel panel) {
    if (wideAffinity_ && wideAffinity_->panel == panel) wideAffinity_.reset();
}

std::optional<SessionDisplays::Display> SessionDisplays::showFirstPicture() {
    auto allocation = std::exchange(unsharedAllocation_, std::nullopt);
    // A wide allocation is returned without being remembered here. A second call finds nothing
    // waiting, returns nothing and keeps the display remembered earlier.
    if (allocation && !allocation->mode.isWide()) temporaryStandardDisplay_ = allocation;
    return allocation;
}

bool SessionDisplays::mayRecheckUnknownMode() const {
    return unknownModeRechecks_ < hostLimits::unknownModeRecheckLimit;
}

void SessionDisplays::forgetRestartsBefore(double now) {
    // Measured from the last restart, not the first, so closely spaced restarts keep adding up.
    // Before any restart the difference is infinite and the count stays 0.
    if (now - lastCaptureRestart_ > hostLimits::captureRestartBurst) captureRestarts_ = 0;
}

bool SessionDisplays::mayRestartCapture() const {
    return captureRestarts_ <= hostLimits::maxCaptureRestartCount;
}

std::int64_t SessionDisplays::noteCaptureRestart(double now) {
    lastCaptureRestart_ = now;
    return ++captureRestarts_;
}

}  // namespace quendrift
