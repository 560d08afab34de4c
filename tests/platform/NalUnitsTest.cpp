/*
 * Checks how an Annex B byte stream is cut into NAL units and how a unit's first byte is read for
 * each codec. The splitter is tried on hand-written streams and then against a slow reference scan
 * on random ones. The classification test needs no stream and feeds in two-byte units directly.
 */
#include "platform/NalUnits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace quendrift::platform {
namespace {

// Copies each unit into its own Bytes, so that results compare by content.
std::vector<Bytes> split(const Bytes& stream) {
    std::vector<Bytes> out;
    for (ByteView unit : nal::splitAnnexB(stream)) out.emplace_back(unit.begin(), unit.end());
    return out;
}

// The extra zero of a four-byte start code counts as a trailing zero of the unit before it, so
// both code lengths follow one rule. In the trailing zero case five zeros stand between 9 and 1:
// the last two belong to the start code and the other three are dropped.
TEST(NalUnits, SplitsOnThreeAndFourByteStartCodesAndDropsTrailingZeros) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> units;
    } cases[] = {
        {"four-byte start codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
        {"three-byte start codes", {0, 0, 1, 0x65, 9, 0, 0, 1, 0x41}, {{0x65, 9}, {0x41}}},
        {"trailing zero bytes", {0, 0, 1, 0x65, 9, 0, 0, 0, 0, 0, 1, 0x41, 0, 0}, {{0x65, 9}, {0x41}}},
        {"garbage before the first start code", {7, 7, 0, 0, 1, 0x06, 5}, {{0x06, 5}}},
        {"empty units are skipped", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
        {"zeros inside a unit", {0, 0, 1, 0x41, 0, 2, 0, 0, 2, 0, 0, 0, 3, 5}, {{0x41, 0, 2, 0, 0, 2, 0, 0, 0, 3, 5}}},
        {"start code as the last bytes", {0, 0, 1, 0x41, 7, 0, 0, 1}, {{0x41, 7}}},
        {"no start code", {1, 2, 3}, {}},
        {"zeros but no start code", {0, 0, 2, 0, 0}, {}},
        {"empty", {}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.stream), c.units);
    }
}

// Against the plainest reading of the rule (every position checked for 00 00 01), on short streams
// dense with zeros and start codes, where a fast scan's boundaries would slip.
TEST(NalUnits, SplitsAsAByteByByteScanWouldOnStreamsFullOfZeros) {
    // start stays empty until the first start code, so bytes before it belong to no unit. For 0 0
    // 1 0 0 1 41 the second code ends a unit of no length, which is dropped, and 41 is the only
    // unit.
    auto reference = [](const Bytes& stream) {
        std::vector<Bytes> units;
        std::optional<std::size_t> start;
        auto finish = [&](std::size_t end) {
            if (!start) return;
            while (end > *start && stream[end - 1] == 0) --end;
            if (end > *start) units.emplace_back(stream.begin() + std::ptrdiff_t(*start), stream.begin() + std::ptrdiff_t(end));
        };
        // Written as i + 2 < size because size - 2 would wrap around for streams shorter than two
        // bytes.
        for (std::size_t i = 0; i + 2 < stream.size();) {
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
                finish(i);
                i += 3;
                start = i;
            } else {
                ++i;
            }
        }
        // No start code ends the last unit, so the end of the stream does.
        finish(stream.size());
        return units;
    };
    // A fixed seed, with plain remainders instead of a library distribution, gives the same
    // streams on every platform, so a failure can be repeated.
    std::mt19937 random(7);
    // Zero fills three of the six places, so about half of all bytes are zero and start codes come
    // up often.
    const std::uint8_t alphabet[] = {0, 0, 0, 1, 3, 0x41};
    for (int round = 0; round < 2000; ++round) {
        Bytes stream(random() % 40);
        for (auto& b : stream) b = alphabet[random() % std::size(alphabet)];
        ASSERT_EQ(split(stream), reference(stream)) << ::testing::PrintToString(stream);
    }
}

TEST(NalUnits, TellsParameterSetsAndRandomAccessPointsPerCodec) {
    struct Case {
        VideoCodec codec;
        std::uint8_t firstByte;
        int type;
        bool parameterSet;
        bool randomAccess;
    } cases[] = {
        {VideoCodec::h264, 0x67, 7, true, false},   // SPS
        {VideoCodec::h264, 0x68, 8, true, false},   // PPS
        {VideoCodec::h264, 0x65, 5, false, true},   // IDR slice
        {VideoCodec::h264, 0x41, 1, false, false},  // other slice
        {VideoCodec::hevc, 0x40, 32, true, false},  // VPS
        {VideoCodec::hevc, 0x42, 33, true, false},  // SPS
        {VideoCodec::hevc, 0x44, 34, true, false},  // PPS
        {VideoCodec::hevc, 0x26, 19, false, true},  // IDR_W_RADL
        {VideoCodec::hevc, 0x02, 1, false, false},  // trailing picture
    };
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.firstByte));
        const Bytes unit{c.firstByte, 0x01};
        EXPECT_EQ(nal::unitType(c.codec, unit), c.type);
        EXPECT_EQ(nal::isParameterSet(c.codec, unit), c.parameterSet);
        EXPECT_EQ(nal::isRandomAccessPoint(c.codec, unit), c.randomAccess);
    }
    // An empty unit has no header byte to read, and -1 is no valid type.
    EXPECT_EQ(nal::unitType(VideoCodec::h264, {}), -1);
}

}  // namespace
}  // namespace quendrift::platform
