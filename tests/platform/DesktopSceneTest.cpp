#include "platform/sim/DesktopScene.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace quendrift::sim {
namespace {

using platform::PixelBuffer;

// Every pixel of every frame is drawn (nothing of a recycled buffer's old picture shows through), the
// still parts stay still, and only the document and the video window move.
TEST(DesktopScene, DrawsEveryPixelAndMovesOnlyTheTextAndTheVideo) {
    struct Case {
        int width, height;
    };
    for (Case c : {Case{1920, 1080}, Case{2560, 1440}, Case{333, 201}, Case{16, 16}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        DesktopScene scene(c.width, c.height);
        PixelBuffer first(c.width, c.height), second(c.width, c.height);
        // Zero is outside the video range the scene draws in: any zero left is a pixel not drawn.
        scene.render(first, 10);
        scene.render(second, 11);
        for (const PixelBuffer* p : {&first, &second}) {
            bool undrawn = false;
            for (int y = 0; y < c.height; ++y)
                undrawn = undrawn || std::memchr(p->luma() + std::size_t(y) * p->lumaStride(), 0, std::size_t(c.width));
            for (int y = 0; y < p->chromaHeight(); ++y)
                undrawn = undrawn ||
                          std::memchr(p->chroma() + std::size_t(y) * p->chromaStride(), 0, std::size_t(2 * p->chromaWidth()));
            EXPECT_FALSE(undrawn);
        }
        if (c.width < 64) continue;
        // The top (menu bar) and bottom (task bar) rows never change; the middle rows do.
        int changedRows = 0;
        for (int y = 0; y < c.height; ++y) {
            const bool changed = std::memcmp(first.luma() + std::size_t(y) * first.lumaStride(),
                                             second.luma() + std::size_t(y) * second.lumaStride(),
                                             std::size_t(c.width)) != 0;
            if (y < c.height / 45 || y >= c.height - c.height / 27) {
                EXPECT_FALSE(changed) << "row " << y;
            }
            changedRows += changed;
        }
        EXPECT_GT(changedRows, c.height / 2);
        // The same frame twice is the same picture.
        PixelBuffer again(c.width, c.height);
        scene.render(again, 11);
        EXPECT_EQ(std::memcmp(again.data(), second.data(), again.size()), 0);
    }
}

TEST(DesktopScene, RefusesPicturesOfAnotherSize) {
    DesktopScene scene(640, 360);
    PixelBuffer other(640, 362);
    EXPECT_THROW(scene.render(other, 0), std::invalid_argument);
}

}  // namespace
}  // namespace quendrift::sim
