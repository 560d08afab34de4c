#pragma once

#include <cstddef>
#include <cstdint>

// The coordinator's timings and limits, named after what they bound.
namespace quendrift::hostLimits {

// The period of the coordinator's tick: address, discovery, permissions and viewer liveness.
inline constexpr double tickInterval = 2.0;

// A publishing viewer that sent no ping for longer than this is gone.
inline constexpr double viewerSignalTimeout = 10.0;

// How long the two listing lookups wait for the system's list of displays and windows.
inline constexpr double sourceLookupTimeout = 5.0;
// How long the share start waits for the list of physical displays before it goes without.
inline constexpr double physicalDisplayLookupTimeout = 0.4;
// A deadline timer on the uptime clock wakes at least this often to compare the continuous clock, so
// that a deadline passed while the computer slept is noticed within this long after waking.
inline constexpr double sleepAwareRecheck = 1.0;

// A pairing code is 16 secure random bytes (32 hexadecimal digits) and lapses 120 s after it was made.
inline constexpr std::size_t pairingCodeBytes = 16;
inline constexpr double ticketLifetime = 120.0;
// A device name, in the pairing link and from a viewer's "pair", is cut to 48 user-perceived characters.
inline constexpr std::size_t pairingNameCharacters = 48;

// Windows smaller than this (points) are not offered for sharing.
inline constexpr double minimumWindowWidth = 120;
inline constexpr double minimumWindowHeight = 80;

// ---- Share start and capture ----------------------------------------------------------------------

// A display whose mode cannot be read yet (a virtual display just made) is checked again this often, at
// most this many times, before its share is given up.
inline constexpr double unknownModeRecheckDelay = 0.5;
inline constexpr int unknownModeRecheckLimit = 10;

// A LAN viewer's connection closes when the capture has not announced itself within this long of its
// preparation (the viewer's pings re-arm it once video flows).
inline constexpr double lanCapturePreparationDeadline = 12.0;

// LAN video on a profile that is not desktop: a frame is dropped rather than queued behind more than one
// write still in progress, and, while two or more panels publish, when it is older than this (µs).
inline constexpr std::int64_t maxWritesBeforeDrop = 1;
inline constexpr std::uint64_t laggingFrameAge = 250'000;

// Lost capture of an additional panel's own virtual display: restarts after this pause, at most this
// many in a burst (counts 0, 1 and 2 restart), a burst ending this long after its latest restart.
inline constexpr double captureRestartDelay = 0.3;
inline constexpr int maxCaptureRestartCount = 2;
inline constexpr double captureRestartBurst = 10.0;

// A WebRTC workspace viewer that confirmed its panel gets key frames this long after the confirmation,
// so that it shows a picture even when the first one was lost on the way.
inline constexpr double replayKeyFrameDelays[] = {0, 0.6, 1.5, 3.0};

// ---- Video acknowledgements -------------------------------------------------------------------------

// The bitrate ladder of every profile that is not desktop (bits per second), lowest first; sessions
// start at index 2.
inline constexpr std::int64_t mobileRates[] = {1'200'000, 2'500'000, 5'000'000, 12'000'000};
inline constexpr std::size_t initialRateIndex = 2;
// A step down needs more than this since the last step, a step up more than the second.
inline constexpr double rateStepDownSpacing = 1.5;
inline constexpr double rateStepUpSpacing = 12.0;
// Acknowledgement latency (seconds) that steps a mobile stream up (below) or down (above).
inline constexpr double mobileStepUpLatency = 0.07;
inline constexpr double mobileStepDownLatency = 0.22;
// Desktop streams compare the latency with the network round trip plus a margin, at least the floor.
inline constexpr double desktopStepDownMargin = 0.1;
inline constexpr double desktopStepDownFloor = 0.14;
inline constexpr double desktopStepUpMargin = 0.04;
inline constexpr double desktopStepUpFloor = 0.1;
// While several panels publish on the LAN, an acknowledgement faster than this only releases credit.
inline constexpr double lightAcknowledgementLatency = 0.05;
// At most one desktop acknowledgement log line this often (seconds).
inline constexpr double desktopAckReportInterval = 2.0;

}  // namespace quendrift::hostLimits
