/*
 * Writes the binary packets of the LAN connection: a four-byte big-endian length, a type byte,
 * then the body. The length counts the type byte but not itself. Video packets put sequence,
 * timestamp and a key flag before the access unit, and are built either by copying or inside a
 * buffer the caller has already laid out.
 */
#include "transport/LanPacket.hpp"

#include <limits>

namespace quendrift::LanPacket {

namespace {

// 4 + 8 + 1 bytes.
constexpr std::size_t videoHeaderBytes = 13;  // sequence, timestamp, key
static_assert(headerBytes + videoHeaderBytes == videoPacketHeaderBytes);

template <class T>
void appendBigEndian(Bytes& out, T value) {
    // The highest byte goes first: for a 32-bit value the shifts are 24, 16, 8 and 0.
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

template <class T>
std::uint8_t* writeBigEndian(std::uint8_t* at, T value) {
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(value >> shift);
    return at;
}

// The length field and type byte of a packet whose body will be `bodyBytes` long.
std::optional<Bytes> header(Type type, std::size_t bodyBytes, std::size_t reserve) {
    // The field holds the body plus the type byte, so a body of 0xffffffff bytes would wrap it to
    // 0.
    if (bodyBytes >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    Bytes out;
    out.reserve(headerBytes + reserve);
    appendBigEndian(out, static_cast<std::uint32_t>(bodyBytes + 1));
    out.push_back(static_cast<std::uint8_t>(type));
    return out;
}

}  // namespace

std::optional<Bytes> frame(Type type, ByteView body) {
    auto out = header(type, body.size(), body.size());
    if (out) out->insert(out->end(), body.begin(), body.end());
    return out;
}

std::optional<Bytes> video(std::uint32_t sequence, std::uint64_t timestamp, bool key, ByteView accessUnit) {
    std::size_t bodyBytes = videoHeaderBytes + accessUnit.size();
    // The sum is smaller than one of its parts only if it wrapped around.
    if (bodyBytes < accessUnit.size()) return std::nullopt;
    auto out = header(Type::video, bodyBytes, bodyBytes);
    if (!out) return std::nullopt;
    appendBigEndian(*out, sequence);
    appendBigEndian(*out, timestamp);
    out->push_back(key ? 1 : 0);
    out->insert(out->end(), accessUnit.begin(), accessUnit.end());
    return out;
}

std::optional<Bytes> videoInPlace(std::uint32_t sequence, std::uint64_t timestamp, bool key, Bytes buffer) {
    // The access unit must already start at videoPacketHeaderBytes, as the bytes before it are
    // overwritten. The size test comes first so that the subtraction cannot wrap. A 118-byte
    // buffer gets length 114: type byte, 13 header bytes and 100 of video.
    if (buffer.size() < videoPacketHeaderBytes || buffer.size() - 4 >= std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    std::uint8_t* at = buffer.data();
    at = writeBigEndian(at, static_cast<std::uint32_t>(buffer.size() - 4));
    *at++ = static_cast<std::uint8_t>(Type::video);
    at = writeBigEndian(at, sequence);
    at = writeBigEndian(at, timestamp);
    *at = key ? 1 : 0;
    return buffer;
}

// Needs at least four bytes, which the caller must ensure. 0, 0, 1, 2 reads as 258.
std::uint32_t readLength(ByteView bytes) {
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 |
           std::uint32_t(bytes[3]);
}

}  // namespace quendrift::LanPacket
