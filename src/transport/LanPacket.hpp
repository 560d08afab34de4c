#pragma once

#include "platform/Bytes.hpp"

#include <cstdint>
#include <optional>

namespace quendrift {

// The framing of the LAN stream, both directions: a 32-bit big-endian length (the bytes that follow
// it: type and body), a type byte, then the body.
namespace LanPacket {

enum class Type : std::uint8_t {
    control = 1,   // UTF-8 JSON text of one object
    video = 2,     // agent to viewer: sequence, timestamp, key flag, access unit
    appAudio = 3,  // agent to viewer: one PCM packet
};

inline constexpr std::size_t headerBytes = 5;  // length field and type byte

// The whole packet; nullopt when the body is too large for the length field.
std::optional<Bytes> frame(Type type, ByteView body);

// A video packet: sequence (32-bit), timestamp in microseconds (64-bit), key flag (1 or 0), then the
// access unit in Annex-B form; all big-endian. nullopt when too large for the length field.
std::optional<Bytes> video(std::uint32_t sequence, std::uint64_t timestamp, bool key, ByteView accessUnit);

// The bytes of a video packet's header: length field, type byte, sequence, timestamp, key flag.
inline constexpr std::size_t videoPacketHeaderBytes = headerBytes + 13;

// The same video packet made in place: `buffer` holds videoPacketHeaderBytes free bytes and then the
// access unit; the header is written into the free bytes and the buffer returned as the packet, so a
// frame of any size is not copied. nullopt when the buffer is shorter than the header or too large.
std::optional<Bytes> videoInPlace(std::uint32_t sequence, std::uint64_t timestamp, bool key, Bytes buffer);

// The length field at the front of `bytes` (at least 4 of them).
std::uint32_t readLength(ByteView bytes);

}  // namespace LanPacket

}  // namespace quendrift
