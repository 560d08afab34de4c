#pragma once

#include <cstddef>
#include <cstdint>

// The WebRTC road's timings and limits, named after what they bound. Wire formats (labels, packet
// sizes, the SEI layout) stay with the types that speak them.
namespace quendrift::webrtcLimits {

// ---- The answer ----------------------------------------------------------------------------------

// A direct-only peer's answer leaves this long after its first server-reflexive candidate, so that a
// second one gathered right after it still goes along.
inline constexpr double reflexiveGrace = 0.5;
// The answer leaves with what was gathered by then, or, for a viewer that allows extended gathering
// and when ICE servers were given, waits for a reflexive candidate until the later checkpoint.
inline constexpr double standardAnswerDelay = 7;
inline constexpr double extendedAnswerDelay = 9.5;

// ---- Deadlines of the peer -----------------------------------------------------------------------

// A peer that has not opened this long after it began negotiating closes; a direct probe sooner.
inline constexpr double setupDeadline = 50;
inline constexpr double probeDeadline = 20;
// An opened phone peer's signal deadline, and the longer one while its viewer still has to confirm its
// workspace (also what the coordinator's tick grants such a viewer instead of its usual time-out).
inline constexpr double openedDeadline = 12;
inline constexpr double workspaceViewerSetupTimeout = 18;
// After the last message went on the control channel, the peer closes this much later; after it went
// to the viewer's mailbox instead, this much later.
inline constexpr double lastMessageOnChannel = 0.25;
inline constexpr double lastMessageThroughMailbox = 6;
// A pending first panel may give way to a later resume of the same device this long after its answer
// left without the peer opening.
inline constexpr double pendingPrimaryYieldAfter = 12;

// ---- The direct route ----------------------------------------------------------------------------

// A direct route carries traffic while its latest proof is younger than this.
inline constexpr double routeFreshness = 3.0;
// The held candidate's interface is checked again this often (which renews the proof).
inline constexpr double routeCheckInterval = 1.0;

// ---- Channels ------------------------------------------------------------------------------------

// The largest control message taken from a phone viewer, and from a browser guest or a direct probe.
inline constexpr std::size_t phoneControlMessageBytes = 16384;
inline constexpr std::size_t guestControlMessageBytes = 1024;

// ---- Video and its statistics --------------------------------------------------------------------

// No side of a scaled picture is smaller than this.
inline constexpr int smallestVideoSide = 16;
// The sender's statistics are read on every this many route checks.
inline constexpr int statisticsEveryChecks = 3;
// A sender line whose state did not change (at under 20 frames a second) is written again after this
// many route checks.
inline constexpr int unchangedSenderLogChecks = 30;
inline constexpr double steadySenderLogFramesPerSecond = 20;

// The bitrate floor: lossy samples count together within this window (seconds), this many of them
// lower it; a step down this soon after a climb doubles the calm wait, which never grows beyond the last.
inline constexpr double floorLossWindow = 60.0;
inline constexpr std::size_t floorLossySamplesToStepDown = 3;
inline constexpr double floorFailedRaiseWindow = 60.0;
inline constexpr double floorLongestRetry = 960.0;
// The encoder's limit above the floor, at sixty frames a second and else, and its smallest value (bit/s).
inline constexpr std::int64_t encoderCapAtSixty = 15'000'000;
inline constexpr std::int64_t encoderCap = 12'000'000;
inline constexpr std::int64_t encoderSmallestLimit = 4'000'000;

// The quality policy's thresholds, in bit/s and per mille of packets lost.
inline constexpr std::int64_t idleRate = 40'000;      // below this the viewer receives next to nothing
inline constexpr std::int64_t starvedRate = 500'000;  // a stalled picture below this is starved
inline constexpr std::int64_t lossyRate = 750'000;    // heavy loss at or below this rate is poor
inline constexpr std::int64_t pressureRate = 200'000;
inline constexpr std::int64_t heavyLoss = 250;
inline constexpr std::int64_t someLoss = 100;
inline constexpr std::int64_t lightLoss = 50;
// Its recovery timing, seconds.
inline constexpr double firstRecoveryDelay = 10.0;
inline constexpr double longestRecoveryDelay = 32.0;
inline constexpr double probeLength = 12.0;
// Consecutive samples that decide a move.
inline constexpr int poorToLimit = 2;
inline constexpr int goodToProbe = 3;
inline constexpr int goodInProbe = 2;
inline constexpr int goodToResetDelay = 8;

// ---- Frame identities ----------------------------------------------------------------------------

// Writer and reader of a frame's identity look no further into an access unit than this.
inline constexpr std::size_t identityScanWindow = 65'536;
// The tokens of frames handed to the encoder and not yet delivered: at this many the next frame
// empties them.
inline constexpr std::size_t pendingIdentities = 120;

}  // namespace quendrift::webrtcLimits
