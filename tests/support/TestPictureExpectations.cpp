// The check that a decoded frame shows the simulated source's test picture.

#include "support/VideoDecoder.hpp"

#include "platform/sim/TestPicture.hpp"

#include <gtest/gtest.h>

namespace quendrift::testing {

void expectTestPicture(VideoDecoder& decoder, ByteView accessUnit, int width, int height, std::uint32_t source,
                       std::uint32_t frame) {
    auto pictures = decoder.decode(accessUnit);
    ASSERT_EQ(pictures.size(), 1u);
    const auto& p = pictures[0];
    ASSERT_EQ(p.width, width);
    ASSERT_EQ(p.height, height);
    auto seen = sim::TestPicture::read(p.luma.data(), p.stride, p.width, p.height);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->source, source);
    EXPECT_EQ(seen->frame, frame);
    // Mean luma error: a few levels of compression noise; a wrong or shifted picture is far above.
    EXPECT_LT(sim::TestPicture::lumaDifference(p.luma.data(), p.stride, p.width, p.height, source, frame), 4.0);
}

}  // namespace quendrift::testing
