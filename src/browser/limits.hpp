#pragma once

#include <cstddef>

// Limits and timings of a browser guest's share.
namespace quendrift::browserLimits {

// The shared picture's width and height, in pixels, that a guest share accepts (both ends included).
inline constexpr int minSourceSide = 16;
inline constexpr int maxSourceSide = 4096;

// Pause between the end of one room poll and the start of the next: how soon a guest's join request
// shows and how often the room is read while nobody has been approved.
inline constexpr double pollPause = 0.4;
// Period of the deadline check, so that an expired invitation or lease ends the share within this.
inline constexpr double leaseCheckPeriod = 0.15;
// The approved guest stays admitted this long after the send time of the last accepted heartbeat (or
// of the approval).
inline constexpr double lease = 10;
// The earliest next heartbeat, counted from the previous one's (or the approval's) send time.
inline constexpr double heartbeatInterval = 1.4;
// The invitation lasts what the server grants, never longer than this from the room's creation.
inline constexpr double maxInvitation = 120;
// An approved guest whose direct connection has not opened this long after the approval is given up:
// heartbeats alone would keep a share that never goes live waiting for ever. The same time as the
// guest peer's own start deadline.
inline constexpr double connectDeadline = 50;

// A guest's offer and the agent's answer, in UTF-8 bytes: a description of one video stream and one
// data channel stays far below.
inline constexpr std::size_t maxDescriptionBytes = 49'152;
// A guest's name, in UTF-8 bytes.
inline constexpr std::size_t maxGuestNameBytes = 256;
// A frame identifier, in bytes.
inline constexpr std::size_t maxFrameIDBytes = 64;

// The picture a "freeze" carries, in base64 characters: a JPEG of at most 36,000 bytes.
inline constexpr std::size_t maxFreezeJpegCharacters = 48'000;
// The earliest next guest pointer and mark after an accepted one, in seconds.
inline constexpr double guestPointerInterval = 1.0 / 60;
inline constexpr double guestMarkInterval = 0.08;
// A voice call's links hold what the server grants, never longer than this from the request.
inline constexpr double maxCallInvite = 120;

// Lengths of the server's identifiers and tokens, in lower-case hexadecimal characters.
inline constexpr std::size_t roomIDLength = 32;
inline constexpr std::size_t attemptLength = 32;
inline constexpr std::size_t callIDLength = 32;
inline constexpr std::size_t tokenLength = 64;

}  // namespace quendrift::browserLimits
