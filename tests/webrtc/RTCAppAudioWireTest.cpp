/*
 * Checks the binary frame that carries app audio: 16 bytes of epoch, 8 bytes of big-endian
 * sequence, then 3840 bytes of PCM, 3864 in all. encode and decode are held to the same rules, so
 * a wrong length, an empty epoch or sequence 0 gives no value on either side. Whole frames go
 * through both functions and must come back equal, and a separate test fixes the byte positions,
 * which a round trip alone could not show.
 */
#include "webrtc/RTCAppAudioWire.hpp"

#include "transport/RTCWorkspaceOffer.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Wire = RTCAppAudioWire;

const Uuid epoch = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");

// Each byte is the low eight bits of i * 7, so neighbours differ and a payload shifted by one byte
// is noticed; index 37 gives 259, stored as 3.
Bytes pcm(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(i * 7);
    return out;
}

TEST(RTCAppAudioWireTest, EncodesOnlyWholePacketsOfALiveEpoch) {
    struct Case {
        const char* name;
        std::size_t size;
        Uuid epoch;
        std::uint64_t sequence;
        bool encodes;
    };
    const std::vector<Case> cases{
        {"one packet", 3840, epoch, 1, true},
        {"3839 bytes", 3839, epoch, 1, false},
        {"3841 bytes", 3841, epoch, 1, false},
        {"empty", 0, epoch, 1, false},
        {"empty epoch", 3840, Uuid(), 1, false},
        {"sequence 0", 3840, epoch, 0, false},
        {"largest sequence", 3840, epoch, ~std::uint64_t(0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = Wire::encode(pcm(c.size), c.epoch, c.sequence);
        ASSERT_EQ(frame.has_value(), c.encodes);
        if (!frame) continue;
        ASSERT_EQ(frame->size(), Wire::frameByteCount);
        auto decoded = Wire::decode(*frame);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->epoch, c.epoch);
        EXPECT_EQ(decoded->sequence, c.sequence);
        EXPECT_EQ(decoded->pcm, pcm(c.size));
    }
}

TEST(RTCAppAudioWireTest, LayoutIsEpochThenBigEndianSequenceThenPcm) {
    auto frame = *Wire::encode(pcm(3840), epoch, 1);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 16), Bytes(epoch.bytes().begin(), epoch.bytes().end()));
    EXPECT_EQ(Bytes(frame.begin() + 16, frame.begin() + 24), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(Bytes(frame.begin() + 24, frame.end()), pcm(3840));
    // With sequence 1, seven of the eight bytes are zero; here each byte has its own value, so any
    // swapped pair shows.
    auto big = *Wire::encode(pcm(3840), epoch, 0x0102030405060708);
    EXPECT_EQ(Bytes(big.begin() + 16, big.begin() + 24), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RTCAppAudioWireTest, DecodesOnlyExactFramesOfALiveEpoch) {
    const auto frame = *Wire::encode(pcm(3840), epoch, 9);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes zeroEpoch = frame;
    // Bytes 0 to 15 are the epoch and 16 to 23 the sequence; clearing one while the length stays
    // 3864 shows that content is checked as well as size.
    std::fill(zeroEpoch.begin(), zeroEpoch.begin() + 16, 0);
    Bytes zeroSequence = frame;
    std::fill(zeroSequence.begin() + 16, zeroSequence.begin() + 24, 0);
    const std::vector<Case> cases{
        {"3863 bytes", Bytes(frame.begin(), frame.end() - 1)},
        {"3865 bytes", [&] {
             Bytes b = frame;
             b.push_back(0);
             return b;
         }()},
        {"empty", Bytes{}},
        {"empty epoch", zeroEpoch},
        {"sequence 0", zeroSequence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Wire::decode(c.bytes));
    }
}

TEST(RTCAppAudioWireTest, ChannelIdentifiers) {
    EXPECT_STREQ(Wire::label, "quendrift-app-audio-v1");
    EXPECT_EQ(Wire::lifeTimeMilliseconds, 60);
    EXPECT_EQ(Wire::frameByteCount, 3864u);
    // The offer names the mode as text and parse must recognise it, so the constant and the parser
    // have to change together.
    EXPECT_TRUE(RTCWorkspaceOffer::parse({{"appAudio", Wire::mode}}, true)->supportsAppAudio);
}

}  // namespace
}  // namespace quendrift
