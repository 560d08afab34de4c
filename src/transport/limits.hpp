#pragma once

#include <cstddef>
#include <cstdint>

// Limits and timings of the LAN road: the framed TLS stream between a viewer and the agent.
namespace quendrift::lanLimits {

// The TCP port of the LAN listener; the dashboard shows it and pairing links carry it.
inline constexpr std::uint16_t servicePort = 45873;

// Viewer connections the agent keeps at a time, counted before a new one is admitted.
inline constexpr std::size_t maxPeers = 20;

// A viewer's control packet: the length field counts the type byte and the JSON text, so 3 is the
// smallest ("{}") and 16,384 the largest the agent reads.
inline constexpr std::uint32_t minControlLength = 3;
inline constexpr std::uint32_t maxControlLength = 16'384;
// Arrays and objects nested in one control message, the message itself included. No message of the
// protocol nests more than a few levels; deeper text is refused like text that is not JSON, because
// copying, comparing or writing such a value recurses once per level.
inline constexpr int maxControlNesting = 512;
// Bytes taken per read: the largest accepted packet with its 4-byte length field.
inline constexpr std::size_t readChunk = maxControlLength + 4;
// Control messages handled in one main-queue turn, so that a flooding viewer cannot starve the rest.
inline constexpr int messagesPerTurn = 8;

// A new connection that sends nothing that re-arms its deadline is closed this long after it starts.
inline constexpr double startDeadline = 8.0;
// After its last message a finishing connection closes within this time.
inline constexpr double finishGrace = 0.75;

// Round-trip samples outside this range are measurement noise and are ignored.
inline constexpr double minTransportRTT = 0.0001;
inline constexpr double maxTransportRTT = 10.0;

// One app-audio packet: 20 ms at 48 kHz, 960 frames of interleaved stereo signed 16-bit samples.
inline constexpr std::size_t appAudioPacketBytes = 3840;

}  // namespace quendrift::lanLimits
