/*
 * Gates the single answer: a checkpoint either holds it back or lets it go, and the first to let
 * it go sets composed_, so later checkpoints are refused.
 */
#include "webrtc/AnswerTiming.hpp"

namespace quendrift {

bool AnswerTiming::mayLeave(Checkpoint checkpoint, bool gatheringComplete, bool reflexive) {
    if (composed_ || !described_) return false;
    if (!gatheringComplete) {
        switch (checkpoint) {
            case Checkpoint::gatheringUpdate:
                if (!(waitingForReflexive_ && reflexive)) return false;
                break;
            case Checkpoint::reflexiveGraceElapsed:
                if (!(directOnly_ && reflexive)) return false;
                break;
            case Checkpoint::standardDeadline:
                // Holding back here only arms waitingForReflexive_; the next gatheringUpdate that
                // finds a reflexive candidate then passes, or else the extended deadline does.
                if (canExtend_ && !reflexive) {
                    waitingForReflexive_ = true;
                    return false;
                }
                break;
            case Checkpoint::extendedDeadline:
                break;
        }
    }
    composed_ = true;
    return true;
}

bool AnswerTiming::startsReflexiveGrace() {
    if (!directOnly_ || graceStarted_) return false;
    graceStarted_ = true;
    return true;
}

}  // namespace quendrift
