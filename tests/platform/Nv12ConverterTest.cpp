/*
 * Checks the conversion of four-byte pixels into a luma plane and a plane of interleaved chroma
 * pairs. One test compares a single-threaded converter with a six-threaded one on random pictures,
 * which shows that the bands join without a seam but not that the colours are right. The next
 * covers that with flat colours of known result, and the last pins down how many threads a picture
 * size gets.
 */
#include "platform/ffmpeg/Nv12Converter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <random>
#include <vector>

namespace quendrift {
namespace {

using platform::Nv12Converter;
using platform::PixelBuffer;

// Every byte of both planes inside the picture.
std::vector<std::uint8_t> planes(const PixelBuffer& picture) {
    // Copies row by row because a stride may be larger than the row, and the bytes beyond the
    // picture may differ between two equal pictures.
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < picture.height(); ++y) {
        const auto* row = picture.luma() + std::size_t(y) * picture.lumaStride();
        bytes.insert(bytes.end(), row, row + picture.width());
    }
    for (int y = 0; y < picture.chromaHeight(); ++y) {
        const auto* row = picture.chroma() + std::size_t(y) * picture.chromaStride();
        // One Cb and Cr pair serves two columns, rounded up: a width of 33 gives 17 pairs, or 34
        // bytes.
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
    // Both converters live through all the cases, so whatever they keep for one size has to be
    // replaced at the next.
    Nv12Converter one(1), several(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 64 extra bytes make the stride differ from width * 4, so a converter that ignored
        // the stride would read shifted rows.
        const int stride = c.sourceWidth * 4 + 64;
        std::vector<std::uint8_t> source(std::size_t(stride) * c.sourceHeight);
        for (auto& byte : source) byte = std::uint8_t(random());
        PixelBuffer a(c.width, c.height), b(c.width, c.height);
        // Marks the luma of the second picture beforehand, so that a row no band writes shows up
        // as a difference. The comparison takes in the whole picture, including what lies outside
        // the area.
        std::memset(b.luma(), 0x5a, std::size_t(b.lumaStride()) * b.height());
        const auto area = Nv12Converter::fit({double(c.sourceWidth), double(c.sourceHeight)},
                                             {double(c.width), double(c.height)}, c.preserveAspect);
        ASSERT_TRUE(one.convert(source.data(), stride, c.sourceWidth, c.sourceHeight, a, area));
        ASSERT_TRUE(several.convert(source.data(), stride, c.sourceWidth, c.sourceHeight, b, area));
        EXPECT_TRUE(planes(a) == planes(b));
    }
}

// The colours a viewer decodes: BT.709 video-range values, the same whether the picture is converted
// as it is (odd sizes included) or scaled on the way.
TEST(Nv12Converter, ColoursGetTheirVideoRangeValuesWithAndWithoutScaling) {
    struct Colour {
        const char* name;
        std::uint8_t r, g, b;
        int y, cb, cr;
    };
    // For example, red has luma 16 + 219 * 0.2126, about 63, and the highest Cr, 240. Greys keep
    // both chroma values at 128.
    const Colour colours[] = {
        {"black", 0, 0, 0, 16, 128, 128},   {"white", 255, 255, 255, 235, 128, 128},
        {"red", 255, 0, 0, 63, 102, 240},   {"green", 0, 255, 0, 173, 42, 26},
        {"blue", 0, 0, 255, 32, 240, 118}, {"grey", 128, 128, 128, 126, 128, 128},
    };
    struct Size {
        int sourceWidth, sourceHeight, width, height;
    };
    // An odd size and an even size without scaling, then an exact halving onto the same odd size.
    for (const Size size : {Size{33, 17, 33, 17}, Size{64, 32, 64, 32}, Size{66, 34, 33, 17}}) {
        for (const auto& c : colours) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size.sourceWidth) + "x" +
                         std::to_string(size.sourceHeight) + " into " + std::to_string(size.width));
            const int stride = size.sourceWidth * 4;
            std::vector<std::uint8_t> source(std::size_t(stride) * size.sourceHeight);
            // Bytes lie in the order blue, green, red. The fourth stays 0 from the vector, so it
            // must not influence the colours.
            for (std::size_t i = 0; i < source.size(); i += 4) {
                source[i] = c.b;
                source[i + 1] = c.g;
                source[i + 2] = c.r;
            }
            PixelBuffer picture(size.width, size.height);
            Nv12Converter converter(2);
            ASSERT_TRUE(converter.convert(source.data(), stride, size.sourceWidth, size.sourceHeight, picture,
                                          {{0, 0}, {double(size.width), double(size.height)}}));
            // The source has one flat colour, so neither scaling nor averaging for chroma may
            // change it, and the same value is expected up to the last odd row and column. The
            // tolerance of 1 leaves room for rounding.
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x)
                    ASSERT_NEAR(picture.luma()[y * picture.lumaStride() + x], c.y, 1) << x << "," << y;
            for (int y = 0; y < picture.chromaHeight(); ++y)
                for (int x = 0; x < picture.chromaWidth(); ++x) {
                    ASSERT_NEAR(picture.chroma()[y * picture.chromaStride() + 2 * x], c.cb, 1) << x << "," << y;
                    ASSERT_NEAR(picture.chroma()[y * picture.chromaStride() + 2 * x + 1], c.cr, 1) << x << "," << y;
                }
        }
    }
}

// The argument is a pixel count. The numbers are exact, so they must not depend on the cores of
// the machine running the test. 8 is the ceiling here: 7680 x 4320 has four times the pixels of
// 3840 x 2160 and gets no more threads.
TEST(Nv12Converter, ChoosesThreadsByThePictureSize) {
    EXPECT_EQ(Nv12Converter::threadsFor(640 * 480), 1);
    EXPECT_EQ(Nv12Converter::threadsFor(1920 * 1080), 2);
    EXPECT_EQ(Nv12Converter::threadsFor(2560 * 1440), 3);
    EXPECT_EQ(Nv12Converter::threadsFor(3840 * 2160), 8);
    EXPECT_EQ(Nv12Converter::threadsFor(7680 * 4320), 8);
}

}  // namespace
}  // namespace quendrift
