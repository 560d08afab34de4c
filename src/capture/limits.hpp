#pragma once

// Limits and timings of screen capture and video encoding, named after the behaviour they bound.

#include <array>
#include <cstdint>

namespace quendrift::capture::limits {

// Encoded frames handed out and not yet released by the coordinator (sent, dropped or acknowledged).
// Six keeps a LAN viewer's decoder busy without letting latency build up behind a slow link.
inline constexpr int encodeCreditLimit = 6;

// A capture out of credit says so at most this often (nanoseconds), and only for non-desktop
// profiles: desktop streams are paced by acknowledgements instead.
inline constexpr std::uint64_t backpressureReportInterval = 250'000'000;

// Largest encoded payload accepted from the encoder, before parameter sets are added: a frame above
// it is discarded rather than sent (desktop streams run at up to 60 Mb/s and 2160 lines).
inline constexpr int maximumDesktopFrameBytes = 8'000'000;
inline constexpr int maximumMobileFrameBytes = 2'000'000;

// Longest time between key frames, in seconds of presentation time, so a viewer that lost a frame
// recovers within two seconds even without asking.
inline constexpr double maxKeyFrameInterval = 2;

// Frames the capture stream may queue ahead of us: fewer for desktop streams, whose latency matters
// more than smoothness.
inline constexpr int desktopQueueDepth = 2;
inline constexpr int mobileQueueDepth = 3;

// Sound captured with a stream: 48 kHz stereo.
inline constexpr int audioSampleRate = 48000;
inline constexpr int audioChannelCount = 2;

// A new display's first picture: attempts after these pauses (seconds), each counted from the end of
// the previous attempt, so a viewer gets a picture within about 6 s even when the screen never changes.
inline constexpr std::array<double, 5> firstPictureAttemptDelays = {0.35, 0.65, 1.0, 1.5, 2.5};

// Window geometries of the frames recently sent, remembered for window-position input.
inline constexpr std::size_t windowInputFramesRemembered = 240;

// Capture sizes are at least this many pixels each way (the encoders' smallest picture).
inline constexpr int minimumCaptureDimension = 16;

}  // namespace quendrift::capture::limits
