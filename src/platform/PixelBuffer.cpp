#include "platform/PixelBuffer.hpp"

#include <cstring>
#include <stdexcept>

namespace quendrift::platform {

namespace {
// Rows are padded to multiples of 64 bytes so that encoders can read them with wide loads.
int aligned(int bytes) { return (bytes + 63) & ~63; }
}  // namespace

PixelBuffer::PixelBuffer(int width, int height, Fill fill) : width_(width), height_(height) {
    if (width < 1 || height < 1) throw std::invalid_argument("PixelBuffer: empty picture");
    lumaStride_ = aligned(width);
    chromaStride_ = aligned(2 * ((width + 1) / 2));
    chromaOffset_ = std::size_t(lumaStride_) * std::size_t(height);
    size_ = chromaOffset_ + std::size_t(chromaStride_) * std::size_t((height + 1) / 2);
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    if (fill == Fill::zero) std::memset(data_.get(), 0, size_);
}

}  // namespace quendrift::platform
