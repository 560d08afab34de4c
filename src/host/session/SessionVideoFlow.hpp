#pragma once

#include "capture/WorkspaceCadence.hpp"
#include "host/video/BitrateLadder.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace quendrift {

// The books of one session's LAN video: the frames written and not yet acknowledged, the writes not
// yet completed, the generation a frame must carry to go out, the recovery after a dropped frame with
// a new key frame, and the rate ladder the acknowledgements steer. It decides; the Host acts on the
// capture and the peer with what it answers. Main queue only.
class SessionVideoFlow {
public:
    static constexpr double never = -std::numeric_limits<double>::infinity();

    // `now` is the system uptime at the session's start, which counts as the ladder's last step. The
    // first frame sent is numbered one after `lastSequence`.
    explicit SessionVideoFlow(double now, std::uint32_t lastSequence = 0) : sequence_(lastSequence), bitrate_(now) {}

    // ---- The LAN send ------------------------------------------------------------------------------
    // The generation a frame must carry to go out; a new one begins with every resynchronisation.
    std::uint64_t generation() const { return generation_; }
    // Whether a frame is held back while the stream resynchronises: after a drop nothing goes out
    // until the recovery, and then only a key frame.
    bool holdsBack(bool keyFrame) const { return dropped_ || (forceKeyFrame_ && !keyFrame); }
    // Whether the connection is too far behind with its writes for another frame.
    bool congested() const;
    // A frame was dropped for congestion: the stream waits for the writes to drain, then restarts at
    // a key frame.
    void dropForCongestion();
    // A frame goes out now: its sequence number (wrapping modulo 2^32), now in flight and writing.
    std::uint32_t send(double now);
    void writeCompleted();

    // ---- Acknowledgements --------------------------------------------------------------------------
    // A frame in flight: how many were sent before it that are still in flight, and when it went out.
    struct Pending {
        std::size_t position;
        double sentAt;
    };
    std::optional<Pending> pending(std::uint32_t sequence) const;
    // The viewer acknowledged `frame`: it and every frame sent before it leave the flight. Returns
    // how many did (their encode credit returns).
    int acknowledge(const Pending& frame, double now);

    std::size_t inFlight() const { return inFlight_.size(); }
    std::int64_t writing() const { return writing_; }
    // Nothing is in flight and nothing is being written: a new capture may start.
    bool drained() const { return inFlight_.empty() && writing_ == 0; }
    std::optional<double> oldestSentAt() const;
    double lastAcknowledgement() const { return lastAcknowledgement_; }
    // The sequence numbers in flight, oldest first.
    std::vector<std::uint32_t> inFlightSequences() const;

    // ---- Key-frame recovery ------------------------------------------------------------------------
    bool droppedFrame() const { return dropped_; }
    bool forcingKeyFrame() const { return forceKeyFrame_; }
    // A dropped frame may be recovered once nothing is in flight and at most the last write pends.
    bool mayRecover() const { return dropped_ && inFlight_.empty() && writing_ <= 1; }
    // Resynchronises at a new generation, whose first frame must be a key frame. Returns it.
    std::uint64_t restartAtKeyFrame();
    // Gives up every frame in flight (they will never be acknowledged); returns how many.
    int giveUpInFlight();
    // Whether a viewer's key-frame request at `now` is honoured: not closer than the spacing to the last.
    bool takeKeyFrameRequest(double now);

    // ---- Rate and stalls ---------------------------------------------------------------------------
    BitrateLadder& bitrate() { return bitrate_; }
    const BitrateLadder& bitrate() const { return bitrate_; }
    // A desktop viewer's decode latency: the best yet stands in for the round trip while the stream
    // does not know its own.
    void noteDesktopLatency(double latency);
    double bestDesktopLatency() const { return bestDesktopLatency_; }
    // Whether the periodic desktop acknowledgement report is due at `now`; it then counts as given.
    bool takeDesktopReport(double now);
    // Since when the stream has been stuck: frames are in flight while it waits for a drop's recovery,
    // a format change (`waitingForFormat`) or full credit. None when it is not stuck.
    std::optional<double> blockedSince(bool waitingForFormat, std::size_t creditLimit) const;
    WorkspaceCadence::VideoWatchdog& watchdog() { return watchdog_; }

private:
    struct InFlightFrame {
        std::uint32_t sequence;
        double sentAt;
    };

    bool forceKeyFrame_ = true;
    bool dropped_ = false;
    std::uint64_t generation_ = 0;
    std::uint32_t sequence_ = 0;
    std::int64_t writing_ = 0;
    std::vector<InFlightFrame> inFlight_;
    double lastAcknowledgement_ = never;
    double lastKeyRequest_ = never;
    double lastDesktopReport_ = 0;
    double bestDesktopLatency_ = 0.15;
    BitrateLadder bitrate_;
    WorkspaceCadence::VideoWatchdog watchdog_;
};

}  // namespace quendrift
