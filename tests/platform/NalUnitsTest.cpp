#include "platform/NalUnits.hpp"

#include <gtest/gtest.h>

namespace quendrift::platform {
namespace {

std::vector<Bytes> split(const Bytes& stream) {
    std::vector<Bytes> out;
    for (ByteView unit : nal::splitAnnexB(stream)) out.emplace_back(unit.begin(), unit.end());
    return out;
}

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
        {"no start code", {1, 2, 3}, {}},
        {"empty", {}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.stream), c.units);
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
    EXPECT_EQ(nal::unitType(VideoCodec::h264, {}), -1);
}

}  // namespace
}  // namespace quendrift::platform
