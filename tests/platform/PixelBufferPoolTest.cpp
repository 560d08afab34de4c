/*
 * Checks the memory layout of a PixelBuffer and the way a PixelBufferPool reuses buffers. The pool
 * tests take pictures, drop the references and then compare two counts: idleCount, the pictures
 * waiting for reuse, and allocatedCount, which grows with each new picture and does not fall when
 * one is freed.
 */
#include "platform/PixelBufferPool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace quendrift::platform {
namespace {

// Encoders read the rows with aligned wide loads; a row that straddles cache lines makes each load
// touch two, and the odd sizes are where padding arithmetic goes wrong.
TEST(PixelBuffer, EveryRowOfBothPlanesStartsOnA64ByteBoundaryInsideThePicture) {
    const struct {
        int width, height;
    } sizes[] = {{1, 1}, {3, 5}, {63, 2}, {65, 7}, {1366, 768}, {1920, 1080}, {2559, 1439}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        PixelBuffer picture(size.width, size.height, PixelBuffer::Fill::none);
        const auto address = [](const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p); };
        EXPECT_EQ(address(picture.luma()) % 64, 0u);
        EXPECT_EQ(address(picture.chroma()) % 64, 0u);
        EXPECT_EQ(picture.lumaStride() % 64, 0);
        EXPECT_EQ(picture.chromaStride() % 64, 0);
        EXPECT_GE(picture.lumaStride(), size.width);
        EXPECT_GE(picture.chromaStride(), 2 * picture.chromaWidth());
        // The luma rows must end before the chroma plane starts. At 65x7 the stride is at least
        // 128, so chroma begins 896 bytes or more after luma.
        EXPECT_GE(picture.chroma(), picture.luma() + std::size_t(picture.lumaStride()) * std::size_t(size.height));
        EXPECT_LE(picture.chroma() + std::size_t(picture.chromaStride()) * std::size_t(picture.chromaHeight()),
                  picture.data() + picture.size());
    }
}

TEST(PixelBufferPool, RecyclesReleasedPicturesAndNeverHandsOutOneStillHeld) {
    auto pool = PixelBufferPool::make(64, 48, 4);
    std::vector<std::shared_ptr<PixelBuffer>> held;
    std::set<const PixelBuffer*> seen;
    for (int i = 0; i < 3; ++i) {
        held.push_back(pool->take());
        seen.insert(held.back().get());
        held.back()->luma()[0] = std::uint8_t(i);  // each holder's own mark
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(pool->allocatedCount(), 3u);

    // A picture referenced downstream (as the encoder holds one) stays out of the pool.
    PixelBufferRef downstream = held[1];
    // This drops the test's three references, but downstream still shares the second picture, so
    // only two become idle.
    held.clear();
    EXPECT_EQ(pool->idleCount(), 2u);
    for (int i = 0; i < 2; ++i) {
        // Each picture goes back at the end of its round, so an idle one is there for the next
        // take and the allocation count stays at 3.
        auto again = pool->take();
        EXPECT_TRUE(seen.count(again.get()));
        EXPECT_NE(again.get(), downstream.get());
        EXPECT_EQ(again->width(), 64);
        EXPECT_EQ(again->height(), 48);
    }
    EXPECT_EQ(downstream->luma()[0], 1);
    EXPECT_EQ(pool->allocatedCount(), 3u);
}

TEST(PixelBufferPool, KeepsAtMostItsIdleBoundAndFreesTheRest) {
    auto pool = PixelBufferPool::make(32, 32, 2);
    {
        std::vector<std::shared_ptr<PixelBuffer>> burst;
        for (int i = 0; i < 6; ++i) burst.push_back(pool->take());
    }
    // All six were out at once, so none could be reused and six were allocated. On release two are
    // kept and four are freed.
    EXPECT_EQ(pool->idleCount(), 2u);
    EXPECT_EQ(pool->allocatedCount(), 6u);
}

TEST(PixelBufferPool, PicturesReleasedAfterThePoolOrOnOtherThreadsAreSafe) {
    auto pool = PixelBufferPool::make(32, 32);
    std::vector<PixelBufferRef> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(pool->take());
    std::vector<std::thread> releasers;
    // Moving the reference into the closure leaves the thread as its holder, so the release
    // happens there and not in the test's thread. The lambda is mutable because it changes its own
    // capture.
    for (auto& picture : taken) releasers.emplace_back([picture = std::move(picture)]() mutable { picture = nullptr; });
    for (auto& t : releasers) t.join();
    EXPECT_EQ(pool->idleCount(), 4u);
    EXPECT_EQ(pool->allocatedCount(), 4u);

    auto survivor = pool->take();
    pool.reset();
    survivor->luma()[0] = 7;  // still valid; freed by its last holder
    survivor.reset();
}

}  // namespace
}  // namespace quendrift::platform
