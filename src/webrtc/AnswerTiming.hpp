#pragma once

// When a WebRTC peer's one answer leaves. Candidates are not trickled, so the answer carries what was
// gathered by the time it leaves: at once when gathering completes; for a direct-only peer shortly
// after its first server-reflexive candidate; otherwise at the standard checkpoint, which a viewer
// allowing extended gathering (with ICE servers given) stretches to the extended one while no
// reflexive candidate came, leaving at once when one does. Main queue only; holds no clock, the peer
// schedules the checkpoints it is told of.

#include "webrtc/limits.hpp"

#include <optional>

namespace quendrift {

class AnswerTiming {
public:
    enum class Checkpoint { gatheringUpdate, reflexiveGraceElapsed, standardDeadline, extendedDeadline };

    explicit AnswerTiming(bool directOnly) : directOnly_(directOnly) {}

    // The local description is set; `canExtend`: the viewer allows extended gathering and ICE servers
    // were given, so the extended checkpoint is to be scheduled as well.
    void described(bool canExtend) {
        described_ = true;
        canExtend_ = canExtend;
    }
    bool canExtend() const { return canExtend_; }

    // Whether the answer may leave now at `checkpoint`, given the gathering's state and whether the
    // local description holds a direct reflexive candidate. True at most once: the answer is then
    // taken as composed.
    bool mayLeave(Checkpoint checkpoint, bool gatheringComplete, bool reflexive);

    // A reflexive candidate was gathered: true once for a direct-only peer, which then schedules the
    // grace checkpoint.
    bool startsReflexiveGrace();
    // A reflexive candidate is now the answer's last wait (past the standard checkpoint).
    bool waitingForReflexive() const { return waitingForReflexive_; }

    bool composed() const { return composed_; }
    // The answer reached the viewer's signaling.
    void posted(double now) { postedAt_ = now; }
    std::optional<double> postedAt() const { return postedAt_; }

private:
    bool directOnly_ = true;
    bool described_ = false;
    bool canExtend_ = false;
    bool waitingForReflexive_ = false;
    bool graceStarted_ = false;
    bool composed_ = false;
    std::optional<double> postedAt_;
};

}  // namespace quendrift
