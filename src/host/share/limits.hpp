#pragma once

#include <cstddef>

// Timings and limits of the control protocol and the share requests, named after what they bound.
namespace quendrift::shareLimits {

// The only protocol version before a session.
inline constexpr int protocolVersion = 1;

// How long a viewer waits for the user's answer to a prompt (a pairing or a share) before its
// connection closes.
inline constexpr double promptDeadline = 55.0;
// How long a viewer waits for a share that starts without a prompt (automatic or pre-approved).
inline constexpr double startDeadline = 15.0;

// Pairing is accepted while at most this many devices are registered, so that there are at most 32.
inline constexpr std::size_t maxDevicesBeforePairing = 31;

// A device token: 32 secure random bytes, sent as 64 hexadecimal characters; only its digest is kept.
inline constexpr std::size_t deviceTokenBytes = 32;
inline constexpr std::size_t deviceTokenLength = 64;

// Within a session every "ping" re-arms the viewer's connection for this long.
inline constexpr double viewerPingDeadline = 10.0;
// A viewer's key-frame requests closer together than this are ignored.
inline constexpr double keyFrameRequestSpacing = 0.25;
// A panel's cached "ready" is sent again at most this often.
inline constexpr double workspaceReadyReplaySpacing = 0.75;
// After a workspace viewer's first confirmed heartbeat, key frames are asked this long afterwards, so
// that a panel it set up late still gets a picture soon.
inline constexpr double confirmedViewerKeyFrames[] = {0.0, 0.6, 1.5, 3.0};

}  // namespace quendrift::shareLimits
