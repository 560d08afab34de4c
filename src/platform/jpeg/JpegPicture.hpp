#pragma once

#include "platform/Bytes.hpp"
#include "platform/PixelBuffer.hpp"

#include <optional>

namespace quendrift::platform::jpeg {

// An NV12 picture scaled (area average, any ratio) to `width` x `height` and written as a baseline
// JPEG with 4:2:0 chroma at `quality` (1…100) by libjpeg-turbo. nullopt when a size is not positive or
// the library fails.
std::optional<Bytes> encode(const PixelBuffer& picture, int width, int height, int quality);

// The width and height of a JPEG that decodes in full; nullopt for anything else.
struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};
std::optional<Size> decodedSize(ByteView jpeg);

}  // namespace quendrift::platform::jpeg
