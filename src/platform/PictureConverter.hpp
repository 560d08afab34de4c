#pragma once

#include "platform/Geometry.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace quendrift::platform {

// Turns a captured 4-byte BGRX picture (as X servers keep them) into the encoder's NV12 pixel buffer.
// Implemented with libswscale (ffmpeg/Nv12Converter), which the agent loads only when a capture starts.
class PictureConverter {
public:
    virtual ~PictureConverter() = default;

    // Scales the picture into `area` (from fitPicture) of `target`; the rest of the buffer becomes
    // black, so every byte of the target is written. False when the sizes cannot be converted.
    virtual bool convert(const std::uint8_t* bgrx, int stride, int width, int height, PixelBuffer& target,
                         const Rect& area) = 0;
};

// Makes a converter for one stream; throws std::runtime_error when the converter's library cannot be
// loaded.
using PictureConverterMaker = std::function<std::unique_ptr<PictureConverter>()>;

// Where a picture of `source` size lands in a buffer of `target` size: the whole buffer, or with
// `preserveAspect` the largest area of the source's shape at the top-left corner (even sizes, within
// one pixel of the buffer's edge counted as the edge).
Rect fitPicture(Size source, Size target, bool preserveAspect);

}  // namespace quendrift::platform
