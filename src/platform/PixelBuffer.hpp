#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quendrift::platform {

// One captured picture in the capture's pixel format: bi-planar 4:2:0 Y'CbCr with video-range values
// (NV12): a full-size luma plane, then a half-size plane of interleaved Cb/Cr pairs. Pictures travel
// by reference (`PixelBufferRef`) from the capture source to the encoder and the sinks, never copied.
class PixelBuffer {
public:
    // Whether a new picture's memory is cleared first. Capture layers that write every row themselves
    // skip it: clearing a 1440p picture costs about as much as drawing it.
    enum class Fill { zero, none };

    // Width and height in pixels, at least 1; the chroma plane covers odd sizes by rounding up.
    PixelBuffer(int width, int height, Fill fill = Fill::zero);

    int width() const { return width_; }
    int height() const { return height_; }

    std::uint8_t* luma() { return data_.get(); }
    const std::uint8_t* luma() const { return data_.get(); }
    int lumaStride() const { return lumaStride_; }

    // Interleaved Cb, Cr; chromaHeight() rows of chromaStride() bytes.
    std::uint8_t* chroma() { return data_.get() + chromaOffset_; }
    const std::uint8_t* chroma() const { return data_.get() + chromaOffset_; }
    int chromaStride() const { return chromaStride_; }
    int chromaWidth() const { return (width_ + 1) / 2; }
    int chromaHeight() const { return (height_ + 1) / 2; }

    // The whole picture memory (both planes), for layers that hand it on by reference. Both planes
    // start on a 64-byte boundary.
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    int width_;
    int height_;
    int lumaStride_;
    int chromaStride_;
    std::size_t chromaOffset_;
    std::size_t size_;
    struct Release {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t[], Release> data_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace quendrift::platform
