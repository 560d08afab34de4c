#pragma once

#include "platform/Geometry.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstdint>

struct SwsContext;

namespace quendrift::platform {

// Converts 4-byte BGRX pictures (as X servers keep them) into the NV12 pixel buffers the encoder
// takes, scaled with libswscale straight into the buffer's planes: BT.709 coefficients, video range,
// as the encoder tags its stream. One thread at a time; the scaler is kept between pictures of the
// same sizes.
class Nv12Converter {
public:
    Nv12Converter() = default;
    ~Nv12Converter();
    Nv12Converter(const Nv12Converter&) = delete;
    Nv12Converter& operator=(const Nv12Converter&) = delete;

    // Where a picture of `source` size lands in a buffer of `target` size: the whole buffer, or with
    // `preserveAspect` the largest area of the source's shape at the top-left corner (even sizes,
    // within one pixel of the buffer's edge counted as the edge).
    static Rect fit(Size source, Size target, bool preserveAspect);

    // Scales the picture into `area` (from fit) of `target`; the rest of the buffer becomes black, so
    // every byte of the target is written (a recycled buffer's old contents never show).
    // False when the scaler cannot be made for these sizes.
    bool convert(const std::uint8_t* bgrx, int stride, int width, int height, PixelBuffer& target, const Rect& area);

private:
    SwsContext* context_ = nullptr;
};

}  // namespace quendrift::platform
