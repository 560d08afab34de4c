#include "platform/PixelBuffer.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

namespace quendrift::platform {

namespace {
// Rows start on 64-byte boundaries (the memory is aligned and strides are padded to multiples of 64)
// so that encoders read them with aligned wide loads: a row that straddles cache lines makes every
// load of the encoder's input copy touch two.
constexpr std::size_t rowAlignment = 64;
int aligned(int bytes) { return (bytes + 63) & ~63; }
}  // namespace

void PixelBuffer::Release::operator()(std::uint8_t* p) const {
    ::operator delete[](p, std::align_val_t(rowAlignment));
}

PixelBuffer::PixelBuffer(int width, int height, Fill fill) : width_(width), height_(height) {
    if (width < 1 || height < 1) throw std::invalid_argument("PixelBuffer: empty picture");
    lumaStride_ = aligned(width);
    chromaStride_ = aligned(2 * ((width + 1) / 2));
    chromaOffset_ = std::size_t(lumaStride_) * std::size_t(height);
    size_ = chromaOffset_ + std::size_t(chromaStride_) * std::size_t((height + 1) / 2);
    data_.reset(static_cast<std::uint8_t*>(::operator new[](size_, std::align_val_t(rowAlignment))));
    if (fill == Fill::zero) std::memset(data_.get(), 0, size_);
}

}  // namespace quendrift::platform
