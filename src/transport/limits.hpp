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

// Bytes the agent may have queued for one viewer and not yet handed to the network. Video waits for
// acknowledgements (at most 6 frames in flight) and audio packets are small, so only a viewer that
// stopped reading gets near this; it is then closed as a dead viewer instead of holding memory
// without end.
inline constexpr std::size_t maxSendBacklog = 16 * 1024 * 1024;

// A connection that has not finished its TLS handshake this long after it started is reset: holding
// one of the maxPeers places costs nothing but a TCP connection until then. A TLS 1.3 handshake takes
// one round trip, milliseconds on a LAN.
inline constexpr double handshakeDeadline = 4.0;
// Places one remote address may hold before a connection from it has proved a pairing code or a device
// token. Further connections from that address take the place of its oldest unproven one, so that a
// flood of idle connections from one address can never lock out a viewer that proves itself.
inline constexpr std::size_t maxUnprovenPerAddress = 4;
// A connection that has not proved itself makes room for a newcomer only once it had this long to do
// so: a TLS handshake and the first message take milliseconds on a LAN, and a viewer that reconnects
// quickly is not pushed out by a flood before its own connection could prove the token it holds.
inline constexpr double provingChance = 1.0;
// New connections from one remote address that take another connection's place: admissionBurst at
// once, then admissionsPerSecond (a bucket of admissionBurst tokens that refills at that rate); the
// rest are refused before any byte is read. Connections that find a free place are not counted. A
// flood that reconnects as fast as it can thus replaces connections more slowly than they reach their
// provingChance, and a viewer from elsewhere finds one that can make room.
inline constexpr double admissionBurst = 8;
inline constexpr double admissionsPerSecond = 1.0;
// A newcomer from an address where a viewer proved a device's token may, on a full table, take the place
// of a younger unproven connection from an address that is not trusted so: trustedAdmissionBurst at once,
// then trustedAdmissionsPerSecond. A flood from many addresses can keep every place younger than its
// provingChance; a paired viewer that asks a few times a second still gets a place each time, and a
// flood from a trusted address (taken over or shared) still cannot churn the places without limit.
inline constexpr double trustedAdmissionBurst = 8;
inline constexpr double trustedAdmissionsPerSecond = 4.0;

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

// Limits and timings of the signaling client: every request to the signaling server.
namespace quendrift::signalLimits {

// No byte moved for this long ends a request; nothing outlives the total. They keep a dead server from
// stalling the relay host's mailbox poll (a pass every 0.95 s) for long.
inline constexpr double idleTimeout = 4.0;
inline constexpr double totalTimeout = 7.0;
// Concurrent requests to one server: the relay host fetches every device's mailbox at once.
inline constexpr std::size_t connectionsPerHost = 12;
// A reply body is read up to this many bytes; one byte more, declared or received, is refused.
inline constexpr std::size_t maxReplyBytes = 140'000;
// Arrays and objects nested in a reply or a sealed message, the value itself included: the protocol's
// values nest a few levels, and copying a value recurses once per level.
inline constexpr int maxMessageNesting = 512;
// An identifier from a server's reply (a room or a call) that enters a request path: 1 to this many
// characters of A-Z, a-z, 0-9, "-" and "_".
inline constexpr std::size_t maxPathIdentifier = 128;

}  // namespace quendrift::signalLimits
