#pragma once

#include "platform/Bytes.hpp"
#include "platform/VideoEncoder.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace quendrift::testing {

// FFmpeg's decoder, as a viewer would run it: Annex-B access units in, pictures out, with no delay.
class VideoDecoder {
public:
    explicit VideoDecoder(platform::VideoCodec codec);
    ~VideoDecoder();

    struct Picture {
        int width = 0;
        int height = 0;
        int stride = 0;
        std::vector<std::uint8_t> luma;
        // Planar 4:2:0 chroma, (width + 1) / 2 bytes a row, when the decoder gives that format.
        std::vector<std::uint8_t> cb, cr;
    };

    // The pictures one access unit yields. Throws std::runtime_error when the decoder rejects it.
    std::vector<Picture> decode(ByteView accessUnit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Decodes one access unit and checks that it yields exactly one picture of the given size showing
// frame `frame` of the simulated source `source` (sim::TestPicture), within compression noise.
void expectTestPicture(VideoDecoder& decoder, ByteView accessUnit, int width, int height, std::uint32_t source,
                       std::uint32_t frame);

}  // namespace quendrift::testing
