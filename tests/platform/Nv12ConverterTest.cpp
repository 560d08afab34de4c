#include "platform/ffmpeg/Nv12Converter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace quendrift {
namespace {

using platform::Nv12Converter;
using platform::PixelBuffer;

// Every byte of both planes inside the picture.
std::vector<std::uint8_t> planes(const PixelBuffer& picture) {
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < picture.height(); ++y) {
        const auto* row = picture.luma() + std::size_t(y) * picture.lumaStride();
        bytes.insert(bytes.end(), row, row + picture.width());
    }
    for (int y = 0; y < picture.chromaHeight(); ++y) {
        const auto* row = picture.chroma() + std::size_t(y) * picture.chromaStride();
        bytes.insert(bytes.end(), row, row + 2 * ((picture.width() + 1) / 2));
    }
    return bytes;
}

// Converting in bands on several threads gives the picture one thread gives, byte for byte, whether
// the picture is scaled or not, and a converter follows a change of sizes.
TEST(Nv12Converter, BandsOnSeveralThreadsGiveThePictureOfOneThread) {
    struct Case {
        const char* name;
        int sourceWidth, sourceHeight, width, height;
        bool preserveAspect;
    };
    const Case cases[] = {
        {"1080p as it is", 1920, 1080, 1920, 1080, false},
        {"odd source into a smaller buffer", 1366, 767, 1280, 720, true},
        {"4K down to 1440p", 3840, 2160, 2560, 1440, false},
        {"small window up", 300, 200, 640, 480, true},
    };
    std::mt19937 random(7);
    Nv12Converter one(1), several(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int stride = c.sourceWidth * 4 + 64;
        std::vector<std::uint8_t> source(std::size_t(stride) * c.sourceHeight);
        for (auto& byte : source) byte = std::uint8_t(random());
        PixelBuffer a(c.width, c.height), b(c.width, c.height);
        std::memset(b.luma(), 0x5a, std::size_t(b.lumaStride()) * b.height());
        const auto area = Nv12Converter::fit({double(c.sourceWidth), double(c.sourceHeight)},
                                             {double(c.width), double(c.height)}, c.preserveAspect);
        ASSERT_TRUE(one.convert(source.data(), stride, c.sourceWidth, c.sourceHeight, a, area));
        ASSERT_TRUE(several.convert(source.data(), stride, c.sourceWidth, c.sourceHeight, b, area));
        EXPECT_TRUE(planes(a) == planes(b));
    }
}

TEST(Nv12Converter, ChoosesThreadsByThePictureSize) {
    EXPECT_EQ(Nv12Converter::threadsFor(640 * 480), 1);
    EXPECT_EQ(Nv12Converter::threadsFor(1920 * 1080), 2);
    EXPECT_EQ(Nv12Converter::threadsFor(2560 * 1440), 3);
    EXPECT_EQ(Nv12Converter::threadsFor(3840 * 2160), 8);
    EXPECT_EQ(Nv12Converter::threadsFor(7680 * 4320), 8);
}

}  // namespace
}  // namespace quendrift
