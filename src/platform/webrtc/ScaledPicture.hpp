#pragma once

#include "platform/PixelBuffer.hpp"

namespace quendrift::platform::webrtc {

// Nearest-neighbour scaling of an NV12 picture, the way the engines' video sources adapt their output
// to the size the sender asked for.
PixelBufferRef scaledPicture(const PixelBuffer& from, int width, int height);

}  // namespace quendrift::platform::webrtc
