/*
 * Produces the frames of a made-up desktop: wallpaper, two bars, a window of scrolling text and a
 * window of panning video. The constructor does all the drawing once, into a still picture, a tall
 * strip of text and a video field larger than its window. render() then copies the still picture
 * row by row and lays the moving parts over it, at offsets worked out from the frame number alone.
 * It changes nothing in the scene, so frames can be asked for in any order. Pictures are a luma
 * plane plus a half-size plane of interleaved chroma pairs.
 */
#include "platform/sim/DesktopScene.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace quendrift::sim {

namespace {

// Cuts the fraction, then clears the lowest bit: 45.9 gives 44, and negative values give 0. Even
// edges fall on chroma sample borders, as one sample covers 2 × 2 pixels.
int even(double value) { return std::max(0, int(value) & ~1); }

// Clamped before the cast, so 300 becomes 235 instead of wrapping round to 44.
std::uint8_t clamp8(double value) { return std::uint8_t(std::clamp(value, 16.0, 235.0)); }

// A fixed pseudo-random texture value for a position: the same scene on every run.
std::uint32_t grain(std::uint32_t x, std::uint32_t y) {
    // Unsigned overflow wraps by definition, so the products give the same value on every
    // platform.
    std::uint32_t h = x * 73856093u ^ y * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return h ^ (h >> 15);
}

// Pixels per step of the panning video and the scrolling text, per frame.
constexpr int textScroll = 2;
constexpr int videoPanX = 4;
constexpr int videoPanY = 2;

// 5 × 7 glyph shapes: rows of 5 bits, drawn from a fixed seed so that "words" look like text.
struct Font {
    std::uint8_t rows[64][7];
    Font() {
        // The raw output of mt19937 is fixed by the C++ standard, unlike that of the library's
        // distributions, so the glyphs are the same everywhere.
        std::mt19937 random(7);
        for (auto& glyph : rows)
            for (auto& row : glyph) row = std::uint8_t(random() & 0x1f);
    }
};

// Writes a line of made-up words into a luma plane, starting at (x, y), in glyph cells of
// `cell` × `line` pixels; ends at `right`.
void writeWords(std::uint8_t* plane, int stride, int x, int y, int right, int cell, int line, std::uint8_t ink,
                std::mt19937& random, const Font& font) {
    // A cell leaves two pixels between letters, and a glyph takes six tenths of the line, centred:
    // with a cell of 9 and a line of 20 it is 7 × 12 pixels, starting 4 rows down. Only the right
    // edge is checked below, so the caller must leave room for the rows.
    const int glyphWidth = std::max(1, cell - 2);
    const int glyphHeight = std::max(1, line * 6 / 10);
    const int top = y + (line - glyphHeight) / 2;
    while (x + cell <= right) {
        int letters = 1 + int(random() % 9);
        for (int i = 0; i < letters && x + cell <= right; ++i, x += cell) {
            const auto& glyph = font.rows[random() % 64];
            for (int gy = 0; gy < glyphHeight; ++gy) {
                // Scales the 7 rows to the glyph's height by nearest row: of 12 rows, the last
                // gives 11 * 7 / 12 = 6. Columns work alike, with bit 4 leftmost.
                const std::uint8_t bits = glyph[gy * 7 / glyphHeight];
                for (int gx = 0; gx < glyphWidth; ++gx)
                    if (bits >> (4 - gx * 5 / glyphWidth) & 1) plane[std::size_t(top + gy) * stride + x + gx] = ink;
            }
        }
        x += cell;  // the space between words
        if (random() % 7 == 0) break;  // a short line
    }
}

}  // namespace

DesktopScene::DesktopScene(int width, int height) : width_(width), height_(height) {
    if (width < 16 || height < 16) throw std::invalid_argument("DesktopScene: picture too small");
    const Font font;
    // One generator serves all the text in turn, so adding, removing or reordering a writeWords()
    // call changes the words drawn after it.
    std::mt19937 random(11);
    // Two bytes for each pair of pixels, rounded up: a width of 1921 has 961 samples, or 1922
    // bytes.
    const int chromaBytes = 2 * ((width + 1) / 2);
    const int chromaRows = (height + 1) / 2;
    stillLuma_.resize(std::size_t(width) * height);
    stillChroma_.resize(std::size_t(chromaBytes) * chromaRows);

    // Wallpaper: a tinted gradient with a fine still grain.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            stillLuma_[std::size_t(y) * width + x] = clamp8(70 + 70.0 * y / height + double(grain(x, y) % 9) - 4);
    for (int y = 0; y < chromaRows; ++y)
        for (int x = 0; x < chromaBytes / 2; ++x) {
            stillChroma_[std::size_t(y) * chromaBytes + 2 * x] = std::uint8_t(150 - 20 * x / std::max(1, chromaBytes / 2));
            stillChroma_[std::size_t(y) * chromaBytes + 2 * x + 1] = std::uint8_t(110 + 20 * y / std::max(1, chromaRows));
        }

    // Fills a rectangle in both planes, cut to the picture. The origin is clamped before the size,
    // so that the size is measured from the clamped corner. Chroma is rounded outwards: a sample
    // that the rectangle covers only in part takes its colour too.
    auto fill = [&](int x0, int y0, int w, int h, std::uint8_t luma, std::uint8_t cb, std::uint8_t cr) {
        x0 = std::clamp(x0, 0, width), y0 = std::clamp(y0, 0, height);
        w = std::clamp(w, 0, width - x0), h = std::clamp(h, 0, height - y0);
        for (int y = y0; y < y0 + h; ++y) std::memset(&stillLuma_[std::size_t(y) * width + x0], luma, std::size_t(w));
        for (int y = y0 / 2; y < (y0 + h + 1) / 2; ++y)
            for (int x = x0 / 2; x < (x0 + w + 1) / 2; ++x) {
                stillChroma_[std::size_t(y) * chromaBytes + 2 * x] = cb;
                stillChroma_[std::size_t(y) * chromaBytes + 2 * x + 1] = cr;
            }
    };
    // At a height of 1080 a line is 20 pixels and a cell 9; the lower bounds keep glyphs drawable
    // in small pictures.
    const int line = std::max(8, height / 54);
    const int cell = std::max(4, line * 9 / 20);

    // Menu bar and task bar with their labels.
    const int menu = std::max(2, even(height / 45.0));
    const int task = std::max(2, even(height / 27.0));
    fill(0, 0, width, menu, 225, 128, 128);
    fill(0, height - task, width, task, 50, 136, 124);
    // Labels start every 14 cells and take at most 10, so neighbours never touch.
    for (int x = cell; x + 12 * cell < width; x += 14 * cell) {
        writeWords(stillLuma_.data(), width, x, std::max(0, menu / 2 - line / 2), x + 10 * cell, cell,
                   std::min(line, menu), 40, random, font);
        writeWords(stillLuma_.data(), width, x, height - task + std::max(0, task / 2 - line / 2), x + 8 * cell, cell,
                   std::min(line, task), 210, random, font);
    }

    // Two windows: a frame, a title bar with its title, and the content area.
    const int titleBar = std::max(4, even(height / 38.0));
    // Takes the content area; the title bar and a 2-pixel frame lie outside it. The frame is
    // painted first, as one block that the title bar and content then cover.
    auto window = [&](int x, int y, int w, int h, std::uint8_t content) {
        fill(x - 2, y - titleBar - 2, w + 4, h + titleBar + 4, 150, 128, 128);
        fill(x, y - titleBar, w, titleBar, 205, 128, 128);
        writeWords(stillLuma_.data(), width, x + 2 * cell, y - titleBar + std::max(0, titleBar / 2 - line / 2),
                   x + w / 2, cell, std::min(line, titleBar), 60, random, font);
        fill(x, y, w, h, content, 128, 128);
    };
    // Leaves room above the content for the menu bar, the title bar and the frame: 24 + 28 + 4 =
    // 56 at a height of 1080.
    const int top = menu + titleBar + 4;
    text_ = {even(width * 0.04), even(top + height * 0.04), even(width * 0.46), 0};
    // Needs text_.y, so it is set in a second step: the window reaches down to 8 pixels above the
    // task bar, or has no height in a picture too low for it.
    text_.height = std::max(0, even(height - task - 8 - text_.y));
    video_ = {even(width * 0.54), even(top + height * 0.08), even(width * 0.40), even(height * 0.40)};
    window(text_.x, text_.y, text_.width, text_.height, 245);
    window(video_.x, video_.y, video_.width, video_.height, 16);

    // The document: paragraphs of made-up words, three windows tall, read with wrap-around.
    textRows_ = std::max(2 * line, (3 * text_.height / line) * line);
    textLuma_.assign(std::size_t(text_.width) * textRows_, 245);
    // The first and last lines of the strip stay empty, which leaves a gap where its end meets its
    // start.
    for (int y = line; y + 2 * line <= textRows_; y += line) {
        if (random() % 6 == 0) continue;  // a blank line between paragraphs
        writeWords(textLuma_.data(), text_.width, 2 * cell, y, text_.width - 2 * cell, cell, line, 30, random, font);
    }

    // The filmed scene: waves and fine detail in colour, large enough to pan across.
    videoSpanX_ = even(video_.width + 2.0 * std::max(64, video_.width / 2));
    videoSpanY_ = even(video_.height + 2.0 * std::max(32, video_.height / 3));
    videoLuma_.resize(std::size_t(videoSpanX_) * videoSpanY_);
    // A row of chroma has as many bytes as a row of luma has pixels, because half as many samples
    // take two bytes each; only the rows are halved.
    videoChroma_.resize(std::size_t(videoSpanX_) * (videoSpanY_ / 2));
    for (int y = 0; y < videoSpanY_; ++y)
        for (int x = 0; x < videoSpanX_; ++x)
            videoLuma_[std::size_t(y) * videoSpanX_ + x] =
                clamp8(115 + 50 * std::sin(x / 23.0 + 2 * std::sin(y / 41.0)) + 30 * std::cos(y / 17.0 - x / 53.0) +
                       double(grain(x + 7, y + 3) % 41) - 20);
    for (int y = 0; y < videoSpanY_ / 2; ++y)
        for (int x = 0; x < videoSpanX_ / 2; ++x) {
            videoChroma_[std::size_t(y) * videoSpanX_ + 2 * x] = clamp8(128 + 40 * std::sin(x / 37.0 + y / 61.0));
            videoChroma_[std::size_t(y) * videoSpanX_ + 2 * x + 1] = clamp8(128 + 40 * std::cos(y / 29.0 - x / 47.0));
        }
}

void DesktopScene::render(platform::PixelBuffer& image, std::uint32_t frame) const {
    if (image.width() != width_ || image.height() != height_)
        throw std::invalid_argument("DesktopScene: picture of another size");
    const int chromaBytes = 2 * ((width_ + 1) / 2);
    // Multiplied in 64 bits, so a large frame number cannot overflow. With 2800 rows, frame 1500
    // gives 3000 % 2800 = 200.
    const int textOffset = textRows_ > 0 ? int(std::uint64_t(frame) * textScroll % std::uint64_t(textRows_)) : 0;
    // The pan goes back and forth, so the picture never jumps.
    auto bounce = [](std::uint64_t travelled, int range) {
        // Without room to pan the period would be 0, and the modulo below would divide by it.
        if (range <= 0) return 0;
        const auto period = std::uint64_t(2 * range);
        const int at = int(travelled % period);
        // With a range of 768, a distance of 1000 is on the way back and gives 1536 - 1000 = 536.
        // The result is made even, so that luma and chroma shift together.
        return (at <= range ? at : 2 * range - at) & ~1;
    };
    const int panX = bounce(std::uint64_t(frame) * videoPanX, videoSpanX_ - video_.width);
    const int panY = bounce(std::uint64_t(frame) * videoPanY, videoSpanY_ - video_.height);

    for (int y = 0; y < height_; ++y) {
        std::uint8_t* row = image.luma() + std::size_t(y) * image.lumaStride();
        // The still row goes first because the text and video rows overwrite parts of it. The
        // picture's rows are found by its own stride, while the stored planes are packed without
        // padding.
        std::memcpy(row, &stillLuma_[std::size_t(y) * width_], std::size_t(width_));
        if (y >= text_.y && y < text_.y + text_.height)
            std::memcpy(row + text_.x, &textLuma_[std::size_t((y - text_.y + textOffset) % textRows_) * text_.width],
                        std::size_t(text_.width));
        if (y >= video_.y && y < video_.y + video_.height)
            std::memcpy(row + video_.x, &videoLuma_[std::size_t(y - video_.y + panY) * videoSpanX_ + panX],
                        std::size_t(video_.width));
    }
    for (int y = 0; y < image.chromaHeight(); ++y) {
        std::uint8_t* row = image.chroma() + std::size_t(y) * image.chromaStride();
        std::memcpy(row, &stillChroma_[std::size_t(y) * chromaBytes], std::size_t(chromaBytes));
        // Only the video needs moving chroma; the text is grey, and the still plane already holds
        // neutral colour there. Pixel offsets serve as byte offsets here, which holds only while
        // video_.x and panX are even: an odd one would swap the two chroma components.
        if (2 * y >= video_.y && 2 * y < video_.y + video_.height)
            std::memcpy(row + video_.x,
                        &videoChroma_[std::size_t((2 * y - video_.y + panY) / 2) * videoSpanX_ + panX],
                        std::size_t(video_.width));
    }
}

}  // namespace quendrift::sim
