/*
 * Carries a 64-bit token with each eligible picture through an H.264 encoder. On `encode` the
 * wrapper files the token under the frame's RTP timestamp; when the base encoder delivers the
 * image, the callback takes that entry out and `adding` writes it into the access unit as an SEI
 * message. `token` is the reverse, reading it from such a unit. The pending entries are shared by
 * the encode call and the callback and guarded by a mutex. A picture whose token cannot be written
 * is still delivered, unchanged.
 */
#include "webrtc/RTCFrameIdentityCodec.hpp"

#include <algorithm>

namespace quendrift {

namespace {

constexpr std::uint8_t seiNalHeader = 0x06;          // nal_ref_idc 0, nal_unit_type 6
constexpr std::uint8_t userDataUnregistered = 0x05;  // payloadType
constexpr std::uint8_t payloadSize = 24;             // 16 bytes of UUID + 8 of token
constexpr std::uint8_t trailingBits = 0x80;
constexpr std::size_t payloadBytes = 27;             // type, size, UUID, token, trailing bits
// The NAL header byte plus the 27 payload bytes, 28 in all; the start code is not counted.
constexpr std::size_t shortestUnit = 1 + payloadBytes;
constexpr std::size_t longestUnit = shortestUnit + 4;  // room for the escapes a token can need

// The low five bits are the NAL type: header 0x65 gives 5, a slice of a key picture, while 0x06
// gives 6, an SEI.
bool isSlice(std::uint8_t header) {
    const int type = header & 0x1f;
    return type >= 1 && type <= 5;
}

// Lays out the message before escaping: type at 0, size at 1, UUID at 2 to 17, token at 18 to 25
// with its most significant byte first, and trailing bits at 26. `token` checks the same
// positions.
std::array<std::uint8_t, payloadBytes> payload(std::uint64_t token) {
    std::array<std::uint8_t, payloadBytes> out{};
    out[0] = userDataUnregistered;
    out[1] = payloadSize;
    std::copy(RTCFrameIdentityCodec::seiUUID.begin(), RTCFrameIdentityCodec::seiUUID.end(), out.begin() + 2);
    for (int i = 0; i < 8; ++i) out[18 + i] = std::uint8_t(token >> (56 - 8 * i));
    out[26] = trailingBits;
    return out;
}

}  // namespace

// The four-byte form is tested at its first zero, so `offset` includes that zero: 00 00 00 01 65
// gives offset 0 and header 4. A start code that ends the data gives a `header` equal to the
// data's size, so callers must check it before reading.
std::optional<RTCFrameIdentityCodec::StartCode> RTCFrameIdentityCodec::start(ByteView data, std::size_t from,
                                                                             std::size_t end) {
    end = std::min(end, data.size());
    for (std::size_t i = from; i + 2 < end; ++i) {
        if (data[i] != 0 || data[i + 1] != 0) continue;
        if (data[i + 2] == 1) return StartCode{i, i + 3};
        if (data[i + 2] == 0 && i + 3 < end && data[i + 3] == 1) return StartCode{i, i + 4};
    }
    return std::nullopt;
}

std::optional<Bytes> RTCFrameIdentityCodec::adding(std::uint64_t token, ByteView unit) {
    if (!isValidToken(token)) return std::nullopt;
    const std::size_t window = std::min(unit.size(), scanWindow);
    auto code = start(unit, 0, window);
    // The unit must open with a start code at its very first byte.
    if (!code || code->offset != 0) return std::nullopt;
    std::size_t insertion;
    for (;;) {
        if (code->header >= unit.size()) return std::nullopt;
        if (isSlice(unit[code->header])) {
            // The start code's offset, not the header's, so the SEI goes between whole NAL units
            // and parameter sets ahead of the slice stay ahead.
            insertion = code->offset;
            break;
        }
        code = start(unit, code->header + 1, window);
        if (!code) return std::nullopt;
    }

    Bytes sei{0, 0, 0, 1, seiNalHeader};
    int zeros = 0;
    for (std::uint8_t byte : payload(token)) {
        // Emulation prevention: after two zeros a byte of 3 or less would look like a start code
        // or an escape, so 03 goes in between. Token 1 is written as 00 00 03 00 00 03 00 00 03 00
        // 01, three escapes, which makes the unit 31 bytes, within `longestUnit`.
        if (zeros == 2 && byte <= 0x03) {
            sei.push_back(0x03);
            zeros = 0;
        }
        sei.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }

    Bytes out;
    out.reserve(unit.size() + sei.size());
    out.insert(out.end(), unit.begin(), unit.begin() + insertion);
    out.insert(out.end(), sei.begin(), sei.end());
    out.insert(out.end(), unit.begin() + insertion, unit.end());
    return out;
}

// Walks the NAL units up to the first slice and returns what it found only once that slice is
// reached. A unit that ends, or a scan window that runs out, before a slice gives nullopt even if
// a token was seen.
std::optional<std::uint64_t> RTCFrameIdentityCodec::token(ByteView unit) {
    const std::size_t window = std::min(unit.size(), scanWindow);
    auto code = start(unit, 0, window);
    if (!code || code->offset != 0) return std::nullopt;
    std::optional<std::uint64_t> found;
    for (;;) {
        if (code->header >= unit.size()) return std::nullopt;
        const std::uint8_t header = unit[code->header];
        if (isSlice(header)) return found;
        auto next = start(unit, code->header + 1, window);
        if (!next) return std::nullopt;
        const std::size_t length = next->offset - code->header;
        // The length runs from the header byte to the next start code, so units that cannot hold
        // the message are skipped without being unescaped.
        if (header == seiNalHeader && length >= shortestUnit && length <= longestUnit) {
            // Undo emulation prevention over the bytes after the header.
            Bytes plain;
            bool valid = true;
            int zeros = 0;
            for (std::size_t i = code->header + 1; i < next->offset && valid; ++i) {
                const std::uint8_t byte = unit[i];
                if (zeros >= 2 && byte <= 0x03) {
                    // After two zeros only an 03 followed by a byte of 3 or less is a proper
                    // escape. Anything else up to 03, or an 03 at the very end, makes this SEI
                    // invalid, and the scan goes on.
                    const bool escape = byte == 0x03 && i + 1 < next->offset && unit[i + 1] <= 0x03;
                    if (!escape) {
                        valid = false;
                        break;
                    }
                    zeros = 0;
                    continue;
                }
                plain.push_back(byte);
                zeros = byte == 0 ? zeros + 1 : 0;
            }
            if (valid && plain.size() == payloadBytes && plain[0] == userDataUnregistered && plain[1] == payloadSize &&
                std::equal(seiUUID.begin(), seiUUID.end(), plain.begin() + 2) && plain[26] == trailingBits) {
                std::uint64_t value = 0;
                for (int i = 0; i < 8; ++i) value = (value << 8) | plain[18 + i];
                if (isValidToken(value)) {
                    // Two identities in one unit contradict or repeat each other, so neither is
                    // trusted.
                    if (found) return std::nullopt;
                    found = value;
                }
            }
        }
        code = next;
    }
}

// ---- pending identities ----------------------------------------------------------------------------

void RTCPendingFrameIdentities::set(std::optional<std::uint64_t> token, std::uint32_t timestamp) {
    std::lock_guard lock(mutex_);
    // Pictures the encoder never delivers leave their entries behind; emptying the map bounds it.
    // Frames still in flight then go out without a token.
    if (frames_.size() >= limit) frames_.clear();
    auto [at, inserted] = frames_.try_emplace(timestamp, token);
    // With two frames under one timestamp, a delivered image could be either, so the entry loses
    // its token rather than risk the wrong one.
    if (!inserted) at->second = std::nullopt;
}

// The outer optional says whether the timestamp was known, the inner one whether it has a token.
// The entry is erased, so a second image with the same timestamp finds nothing.
std::optional<std::optional<std::uint64_t>> RTCPendingFrameIdentities::take(std::uint32_t timestamp) {
    std::lock_guard lock(mutex_);
    auto at = frames_.find(timestamp);
    if (at == frames_.end()) return std::nullopt;
    auto entry = at->second;
    frames_.erase(at);
    return entry;
}

void RTCPendingFrameIdentities::remove(std::uint32_t timestamp) {
    std::lock_guard lock(mutex_);
    frames_.erase(timestamp);
}

void RTCPendingFrameIdentities::clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
}

std::size_t RTCPendingFrameIdentities::size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

// ---- the encoder wrapper ---------------------------------------------------------------------------

namespace {

using platform::webrtc::EncodedImage;
using platform::webrtc::FrameEncoder;

// Sits between the engine and one base encoder, filing tokens on the way in and tagging images on
// the way out; rates and name go straight through.
class RTCFrameIdentityEncoder final : public FrameEncoder {
public:
    explicit RTCFrameIdentityEncoder(std::unique_ptr<FrameEncoder> base) : base_(std::move(base)) {}

    void setCallback(Callback callback) override {
        // An empty callback is handed on as empty; wrapped, it would look callable to the base and
        // fail when called.
        if (!callback) return base_->setCallback({});
        // The lambda holds its own reference to the pending map, so the map lives as long as the
        // base keeps the callback.
        base_->setCallback([pending = pending_, callback = std::move(callback)](EncodedImage& image) {
            auto entry = pending->take(image.rtpTimestamp);
            if (entry && *entry) {
                if (auto tagged = RTCFrameIdentityCodec::adding(**entry, image.data)) image.data = std::move(*tagged);
            }
            return callback(image);
        });
    }

    int startEncode(const platform::webrtc::FrameEncoderSettings& settings, int cores) override {
        // Entries from before a restart must not tag a new picture that happens to have the same
        // timestamp.
        pending_->clear();
        return base_->startEncode(settings, cores);
    }

    int release() override {
        pending_->clear();
        return base_->release();
    }

    int encode(const platform::webrtc::VideoFrame& frame, bool keyFrameRequested) override {
        // Only the picture as captured carries its token: a scaled, cropped or rotated one does not.
        std::optional<std::uint64_t> token;
        if (!frame.cropped && frame.rotation == 0 && frame.frameToken &&
            RTCFrameIdentityCodec::isValidToken(*frame.frameToken))
            token = frame.frameToken;
        // Filed before encoding, because the base may deliver the image before its `encode`
        // returns.
        pending_->set(token, frame.rtpTimestamp);
        const int result = base_->encode(frame, keyFrameRequested);
        // A refused frame is not expected to be delivered, so its entry is withdrawn.
        if (result != 0) pending_->remove(frame.rtpTimestamp);
        return result;
    }

    int setRates(std::int64_t bitrateBps, double framerate) override { return base_->setRates(bitrateBps, framerate); }
    std::string implementationName() const override { return base_->implementationName(); }

private:
    std::unique_ptr<FrameEncoder> base_;
    std::shared_ptr<RTCPendingFrameIdentities> pending_ = std::make_shared<RTCPendingFrameIdentities>();
};

}  // namespace

RTCFrameIdentityEncoderFactory::RTCFrameIdentityEncoderFactory(std::shared_ptr<platform::webrtc::FrameEncoderFactory> base)
    : base_(std::move(base)) {}

std::vector<platform::webrtc::CodecInfo> RTCFrameIdentityEncoderFactory::supportedCodecs() const {
    // Without a base factory no codecs are offered and `createEncoder` returns null.
    return base_ ? base_->supportedCodecs() : std::vector<platform::webrtc::CodecInfo>{};
}

std::unique_ptr<FrameEncoder> RTCFrameIdentityEncoderFactory::createEncoder(const platform::webrtc::CodecInfo& info) {
    if (!base_) return nullptr;
    auto encoder = base_->createEncoder(info);
    // `adding` understands only H.264 NAL units, so other encoders, and a null one, are returned
    // as they came.
    if (!encoder || info.name != "H264") return encoder;
    return std::make_unique<RTCFrameIdentityEncoder>(std::move(encoder));
}

}  // namespace quendrift
