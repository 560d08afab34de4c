/*
 * Lends out pictures of one size and gets them back through the deleter of the shared pointer that
 * take() returns. One mutex guards the idle list and the allocation count, and a new picture's
 * memory is allocated outside it so that other threads need not wait.
 */
#include "platform/PixelBufferPool.hpp"

#include <stdexcept>

namespace quendrift::platform {

PixelBufferPool::PixelBufferPool(int width, int height, std::size_t maximumIdle)
    : width_(width), height_(height), maximumIdle_(maximumIdle) {}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height, std::size_t maximumIdle) {
    if (width < 1 || height < 1) throw std::invalid_argument("PixelBufferPool: empty picture");
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, maximumIdle));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::take() {
    std::unique_ptr<PixelBuffer> picture;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            picture = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++allocated_;
        }
    }
    if (!picture) picture = std::make_unique<PixelBuffer>(width_, height_, PixelBuffer::Fill::none);
    // The deleter holds the pool weakly, so a lent picture does not keep it alive. This needs a
    // pool owned by a shared_ptr, which make() ensures; otherwise the pointer would be empty and
    // no picture would come back.
    std::weak_ptr<PixelBufferPool> pool = weak_from_this();
    return std::shared_ptr<PixelBuffer>(picture.release(), [pool](PixelBuffer* p) { release(pool, p); });
}

void PixelBufferPool::release(const std::weak_ptr<PixelBufferPool>& weak, PixelBuffer* released) {
    std::unique_ptr<PixelBuffer> picture(released);
    auto pool = weak.lock();
    if (!pool) return;
    std::lock_guard lock(pool->mutex_);
    if (pool->idle_.size() < pool->maximumIdle_) pool->idle_.push_back(std::move(picture));
    // Otherwise the picture is freed on return, after the lock is released.
}

std::size_t PixelBufferPool::idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t PixelBufferPool::allocatedCount() const {
    std::lock_guard lock(mutex_);
    return allocated_;
}

}  // namespace quendrift::platform
