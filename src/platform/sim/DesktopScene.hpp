#pragma once

#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <vector>

namespace quendrift::sim {

// A picture that compresses like a real desktop rather than like a test card, for measuring the video
// path on realistic content: a textured wallpaper with a menu bar and a task bar of labels (static), a
// document window whose text scrolls by two pixels a frame (in one third of the screen), and a video
// window whose detailed picture pans by a few pixels a frame (in another sixth).
//
// Everything is drawn once per picture size; each frame is then assembled row by row from those
// canvases, so that drawing a 1440p frame costs about one copy of it.
class DesktopScene {
public:
    DesktopScene(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }

    // Frame `frame` of the scene into `image`, which must have the scene's size. Every pixel is written.
    void render(platform::PixelBuffer& image, std::uint32_t frame) const;

private:
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    };

    int width_, height_;
    Area text_;   // the document's text area, inside its window (even coordinates)
    Area video_;  // the video picture, inside its window (even coordinates)

    // The still parts: full-size NV12 planes with tight strides.
    std::vector<std::uint8_t> stillLuma_, stillChroma_;
    // The document: text_.width × textRows_ luma, read with wrap-around.
    int textRows_ = 0;
    std::vector<std::uint8_t> textLuma_;
    // The filmed scene: videoSpanX_ × videoSpanY_ luma, half that in interleaved chroma; the video
    // window shows a panning cut-out.
    int videoSpanX_ = 0, videoSpanY_ = 0;
    std::vector<std::uint8_t> videoLuma_, videoChroma_;
};

}  // namespace quendrift::sim
