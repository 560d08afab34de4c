/*
 * Resizes pictures by copying, for each target position, the source sample at the proportional
 * place, luma and chroma separately. The source buffer is only read: a resized frame is pointed at
 * a new one.
 */
#include "platform/webrtc/ScaledPicture.hpp"

#include <algorithm>
#include <memory>

namespace quendrift::platform::webrtc {

PixelBufferRef scaledPicture(const PixelBuffer& from, int width, int height) {
    auto to = std::make_shared<PixelBuffer>(width, height);
    for (int y = 0; y < height; ++y) {
        // Rounding down keeps the row inside the source: from 1080 to 720 rows, row 719 reads row
        // 1078.
        const int sy = y * from.height() / height;
        for (int x = 0; x < width; ++x) {
            to->luma()[y * to->lumaStride() + x] = from.luma()[sy * from.lumaStride() + x * from.width() / width];
        }
    }
    for (int y = 0; y < to->chromaHeight(); ++y) {
        const int sy = std::min(y * from.chromaHeight() / to->chromaHeight(), from.chromaHeight() - 1);
        for (int x = 0; x < to->chromaWidth(); ++x) {
            // Counts chroma pairs, not bytes, hence the factor 2 in the offsets below.
            const int sx = std::min(x * from.chromaWidth() / to->chromaWidth(), from.chromaWidth() - 1);
            to->chroma()[y * to->chromaStride() + 2 * x] = from.chroma()[sy * from.chromaStride() + 2 * sx];
            to->chroma()[y * to->chromaStride() + 2 * x + 1] = from.chroma()[sy * from.chromaStride() + 2 * sx + 1];
        }
    }
    return to;
}

void fitToRequestedSize(VideoFrame& frame, int width, int height) {
    if (width > 0 && height > 0 && (width != frame.pixels->width() || height != frame.pixels->height())) {
        frame.pixels = scaledPicture(*frame.pixels, width, height);
        frame.cropped = true;
    }
}

}  // namespace quendrift::platform::webrtc
