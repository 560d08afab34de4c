#pragma once

#include "platform/PixelBuffer.hpp"
#include "platform/webrtc/FrameEncoder.hpp"

namespace quendrift::platform::webrtc {

// Nearest-neighbour scaling of an NV12 picture, the way the engines' video sources adapt their output
// to the size the sender asked for.
PixelBufferRef scaledPicture(const PixelBuffer& from, int width, int height);

// The frame at the size the sender asked for (`width` x `height`, both positive): a picture of another
// size is scaled to it and the frame marked cropped. Unchanged when no size was asked for.
void fitToRequestedSize(VideoFrame& frame, int width, int height);

}  // namespace quendrift::platform::webrtc
