// The books of one session's LAN video.

#include "host/session/SessionVideoFlow.hpp"

#include "host/limits.hpp"
#include "host/share/limits.hpp"

#include <algorithm>

namespace quendrift {

bool SessionVideoFlow::congested() const { return writing_ > hostLimits::maxWritesBeforeDrop; }

void SessionVideoFlow::dropForCongestion() {
    forceKeyFrame_ = true;
    dropped_ = true;
}

std::uint32_t SessionVideoFlow::send(double now) {
    // Lifts the hold on ordinary frames, so the caller must have asked holdsBack() before: nothing
    // here checks that this frame is a key frame.
    forceKeyFrame_ = false;
    // Incremented before use: a stream begun with lastSequence 0 sends 1 first, and 4294967295 is
    // followed by 0.
    ++sequence_;  // wraps modulo 2^32
    ++writing_;
    inFlight_.push_back({sequence_, now});
    return sequence_;
}

// Stops at 0, since a negative count would keep drained() false and let congested() allow extra
// writes.
void SessionVideoFlow::writeCompleted() { writing_ = std::max<std::int64_t>(writing_ - 1, 0); }

std::optional<SessionVideoFlow::Pending> SessionVideoFlow::pending(std::uint32_t sequence) const {
    // Matches by equality, not order, so a wrapped sequence number is still found.
    auto found = std::find_if(inFlight_.begin(), inFlight_.end(),
                              [sequence](const InFlightFrame& frame) { return frame.sequence == sequence; });
    if (found == inFlight_.end()) return std::nullopt;
    return Pending{std::size_t(found - inFlight_.begin()), found->sentAt};
}

int SessionVideoFlow::acknowledge(const Pending& frame, double now) {
    // Position 2 with five in flight removes three and leaves two. A Pending holds a position, not
    // a sequence number, so it must be used before inFlight_ changes again.
    const auto count = std::min(frame.position + 1, inFlight_.size());
    inFlight_.erase(inFlight_.begin(), inFlight_.begin() + std::ptrdiff_t(count));
    lastAcknowledgement_ = now;
    watchdog_.acknowledge();
    return int(count);
}

std::optional<double> SessionVideoFlow::oldestSentAt() const {
    if (inFlight_.empty()) return std::nullopt;
    return inFlight_.front().sentAt;
}

std::vector<std::uint32_t> SessionVideoFlow::inFlightSequences() const {
    std::vector<std::uint32_t> out;
    out.reserve(inFlight_.size());
    for (const auto& frame : inFlight_) out.push_back(frame.sequence);
    return out;
}

std::uint64_t SessionVideoFlow::restartAtKeyFrame() {
    // Ending the drop alone would let ordinary frames out; the forced key frame keeps holdsBack()
    // refusing them until send() runs.
    dropped_ = false;
    forceKeyFrame_ = true;
    return ++generation_;
}

int SessionVideoFlow::giveUpInFlight() {
    const int count = int(inFlight_.size());
    // Pending writes stay counted, so drained() can still be false afterwards.
    inFlight_.clear();
    return count;
}

bool SessionVideoFlow::takeKeyFrameRequest(double now) {
    // A refused request does not move lastKeyRequest_, so a viewer that keeps asking cannot
    // postpone its next key frame.
    if (now - lastKeyRequest_ <= shareLimits::keyFrameRequestSpacing) return false;
    lastKeyRequest_ = now;
    return true;
}

void SessionVideoFlow::noteDesktopLatency(double latency) {
    // Starts from 0.15, so a first latency of 0.2 changes nothing while 0.08 replaces it.
    bestDesktopLatency_ = std::min(bestDesktopLatency_, latency);
}

bool SessionVideoFlow::takeDesktopReport(double now) {
    if (now - lastDesktopReport_ < hostLimits::desktopAckReportInterval) return false;
    lastDesktopReport_ = now;
    return true;
}

std::optional<double> SessionVideoFlow::blockedSince(bool waitingForFormat, std::size_t creditLimit) const {
    const bool full = inFlight_.size() == creditLimit;
    // An acknowledgement counts as progress: with the oldest frame sent at 10 and the last
    // acknowledgement at 12, the stall dates from 12.
    if ((dropped_ || waitingForFormat || full) && !inFlight_.empty())
        return std::max(inFlight_.front().sentAt, lastAcknowledgement_);
    return std::nullopt;
}

}  // namespace quendrift
