/*
 * Draws test pictures that carry their own source and frame numbers, and checks pictures against
 * them. The numbers become 32 black or white cells in a strip along the top, with a gradient and a
 * moving white box below. Rendering, reading back and comparing all take their geometry from
 * Layout, so a change there alters all three together.
 */
#include "platform/sim/TestPicture.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quendrift::sim {

namespace {

constexpr int cells = 32;
constexpr std::uint8_t black = 16;
constexpr std::uint8_t white = 235;

// Where everything sits in a picture of one size, for one frame of one source.
struct Layout {
    int width, height;
    int strip;          // rows of the code strip
    std::uint32_t code;  // frame << 16 | source
    int boxX, boxY, boxSize;
    std::uint8_t cb, cr;  // tint of the gradient

    Layout(int w, int h, std::uint32_t source, std::uint32_t frame) : width(w), height(h) {
        strip = std::max(1, h / 8);
        // Only the low 16 bits of each number fit: frame 5 of source 3 gives 0x00050003, and frame
        // 65536 reads back as 0.
        code = (frame & 0xffff) << 16 | (source & 0xffff);
        boxSize = std::max(2, h / 6);
        int travel = std::max(1, w - boxSize);
        int step = std::max(1, w / 120);
        // The box moves right by `step` per frame and wraps before leaving the picture. At
        // 1920x1080 the step is 16 and the travel 1740, so frame 109 puts it at 1744 % 1740 = 4.
        // The 64-bit product cannot overflow.
        boxX = int((std::uint64_t(frame) * std::uint64_t(step)) % std::uint64_t(travel));
        boxY = std::min(h - boxSize, std::max(strip, h / 2 - boxSize / 2));
        cb = std::uint8_t(96 + (source * 37) % 64);
        cr = std::uint8_t(96 + (source * 59) % 64);
    }

    // Rounding down spreads uneven widths without gaps: at width 100 the cells start at 0, 3, 6,
    // 9, 12, and cell 32 would start at exactly 100.
    int cellStart(int i) const { return int(std::int64_t(i) * width / cells); }
    // The highest bit is the leftmost cell; read() shifts bits in using the same order.
    bool bit(int i) const { return (code >> (cells - 1 - i)) & 1; }
    std::uint8_t gradient(int y) const { return std::uint8_t(32 + (y - strip) * 160 / std::max(1, height - strip)); }
    bool inBox(int x, int y) const { return x >= boxX && x < boxX + boxSize && y >= boxY && y < boxY + boxSize; }

    std::uint8_t lumaAt(int x, int y) const {
        if (y < strip) {
            // The division is only a first guess, as cell starts are rounded down: at width 100, x
            // = 3 gives cell 0, though cell 1 starts there.
            int i = std::min(cells - 1, int(std::int64_t(x) * cells / width));
            while (i + 1 < cells && x >= cellStart(i + 1)) ++i;
            while (i > 0 && x < cellStart(i)) --i;
            return bit(i) ? white : black;
        }
        return inBox(x, y) ? white : gradient(y);
    }
};

}  // namespace

void TestPicture::render(platform::PixelBuffer& image, std::uint32_t source, std::uint32_t frame) {
    const Layout l(image.width(), image.height(), source, frame);
    for (int y = 0; y < l.height; ++y) {
        std::uint8_t* row = image.luma() + std::size_t(y) * image.lumaStride();
        if (y < l.strip) {
            for (int i = 0; i < cells; ++i)
                std::memset(row + l.cellStart(i), l.bit(i) ? white : black, l.cellStart(i + 1) - l.cellStart(i));
            continue;
        }
        std::memset(row, l.gradient(y), l.width);
        if (y >= l.boxY && y < l.boxY + l.boxSize) std::memset(row + l.boxX, white, std::min(l.boxSize, l.width - l.boxX));
    }
    // Every chroma row is one of two: neutral in the strip, the source's tint below it.
    const int cw = image.chromaWidth();
    // Points at the first tinted row once it is built, so later rows are plain copies.
    std::uint8_t* tinted = nullptr;
    for (int y = 0; y < image.chromaHeight(); ++y) {
        std::uint8_t* row = image.chroma() + std::size_t(y) * image.chromaStride();
        // One chroma row covers two luma rows, hence the doubling.
        if (2 * y < l.strip) {
            std::memset(row, 128, std::size_t(2 * cw));
        } else if (tinted) {
            std::memcpy(row, tinted, std::size_t(2 * cw));
        } else {
            for (int x = 0; x < cw; ++x) {
                row[2 * x] = l.cb;
                row[2 * x + 1] = l.cr;
            }
            tinted = row;
        }
    }
}

std::optional<TestPicture> TestPicture::read(const std::uint8_t* luma, int stride, int width, int height) {
    // Only the strip's geometry is used here, so the source and frame do not matter.
    const Layout l(width, height, 0, 0);
    std::uint32_t code = 0;
    for (int i = 0; i < cells; ++i) {
        // The middle half of the cell, away from edges that compression smears.
        int x0 = l.cellStart(i), x1 = l.cellStart(i + 1);
        // A 60-pixel cell is sampled from 15 up to 45. The max keeps at least one column, so `n`
        // is never zero.
        int mx0 = x0 + (x1 - x0) / 4, mx1 = std::max(mx0 + 1, x1 - (x1 - x0) / 4);
        int my0 = l.strip / 4, my1 = std::max(my0 + 1, l.strip - l.strip / 4);
        long sum = 0, n = 0;
        for (int y = my0; y < my1; ++y)
            for (int x = mx0; x < mx1; ++x) sum += luma[std::size_t(y) * stride + x], ++n;
        int mean = int(sum / n);
        // One cell that is neither clearly dark nor clearly light rejects the whole picture.
        if (mean > 96 && mean < 160) return std::nullopt;
        code = code << 1 | (mean >= 160 ? 1u : 0u);
    }
    return TestPicture{code & 0xffff, code >> 16};
}

double TestPicture::lumaDifference(const std::uint8_t* luma, int stride, int width, int height, std::uint32_t source,
                                   std::uint32_t frame) {
    // The box position depends on the full frame number, so a value from read() matches only while
    // the frame is below 65536.
    const Layout l(width, height, source, frame);
    double sum = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) sum += std::abs(int(luma[std::size_t(y) * stride + x]) - int(l.lumaAt(x, y)));
    return sum / (double(width) * height);
}

}  // namespace quendrift::sim
