#pragma once

#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <optional>

namespace quendrift::sim {

// The picture the simulated capture source shows: recognisable after lossy encoding, and moving.
//
//   - a code strip across the top eighth: 32 black or white cells, the 16 bits of the frame number and
//     then the low 16 bits of the source number, most significant bit first;
//   - below it a vertical grey gradient tinted by the source number;
//   - a bright box, one sixth of the height, that moves right by 1/120 of the width per frame.
//
// A test decodes a frame, reads the code strip to learn which frame of which source it shows, and
// compares the whole picture with what render() draws for that frame.
struct TestPicture {
    std::uint32_t source = 0;
    std::uint32_t frame = 0;  // only the low 16 bits survive the code strip

    static void render(platform::PixelBuffer& image, std::uint32_t source, std::uint32_t frame);

    // Reads the code strip of a luma plane; nothing when the strip's cells are not clearly black or white.
    static std::optional<TestPicture> read(const std::uint8_t* luma, int stride, int width, int height);

    // The mean absolute difference (0 to 255) between a luma plane and the picture's own luma.
    static double lumaDifference(const std::uint8_t* luma, int stride, int width, int height, std::uint32_t source,
                                 std::uint32_t frame);
};

}  // namespace quendrift::sim
