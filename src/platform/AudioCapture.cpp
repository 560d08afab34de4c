/*
 * Packs raw stereo float samples into a self-contained buffer that owns a copy of them.
 */
#include "platform/AudioCapture.hpp"

#include <cstring>

namespace quendrift::platform {

AudioSampleBuffer AudioSampleBuffer::interleavedFloat(const float* samples, std::size_t frames) {
    AudioSampleBuffer buffer;
    buffer.sampleCount = std::int64_t(frames);
    buffer.format = Format{};
    Buffer data;
    data.channels = 2;
    // 3 frames take 3 * 2 * 4 = 24 bytes; with 0 frames the samples pointer is not read.
    data.data.resize(frames * 2 * sizeof(float));
    if (frames) std::memcpy(data.data.data(), samples, data.data.size());
    buffer.buffers = std::vector<Buffer>{std::move(data)};
    return buffer;
}

}  // namespace quendrift::platform
