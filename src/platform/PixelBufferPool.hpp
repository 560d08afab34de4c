#pragma once

#include "platform/PixelBuffer.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quendrift::platform {

// Recycled pictures of one size, for a capture stream: a picture goes back to its pool when its last
// reference is released (by the encoder, a sink, the stream itself), so that a stream at 60 frames a
// second reuses a handful of buffers instead of allocating (and the system clearing) megabytes a frame.
//
// Any thread may take and release. At most `maximumIdle` released pictures are kept; more are freed,
// so a burst of pictures held downstream does not stay allocated. Pictures outlive their pool safely:
// released after it is gone, they are simply freed.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // Enough for a stream's queue of delivered pictures, the encoder's pictures in flight and the one
    // being drawn, without keeping more than a few megabytes idle per stream.
    static constexpr std::size_t defaultMaximumIdle = 8;

    static std::shared_ptr<PixelBufferPool> make(int width, int height, std::size_t maximumIdle = defaultMaximumIdle);

    int width() const { return width_; }
    int height() const { return height_; }

    // A picture of the pool's size. Its contents are unspecified (what its previous user left): the
    // caller writes every row it hands on.
    std::shared_ptr<PixelBuffer> take();

    // Released pictures waiting to be taken again.
    std::size_t idleCount() const;
    // Pictures this pool allocated, over its whole life (recycled ones are not counted again).
    std::size_t allocatedCount() const;

private:
    PixelBufferPool(int width, int height, std::size_t maximumIdle);
    static void release(const std::weak_ptr<PixelBufferPool>& pool, PixelBuffer* picture);

    const int width_;
    const int height_;
    const std::size_t maximumIdle_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<PixelBuffer>> idle_;
    std::size_t allocated_ = 0;
};

}  // namespace quendrift::platform
