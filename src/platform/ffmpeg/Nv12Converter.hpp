#pragma once

#include "platform/PictureConverter.hpp"

#include <cstdint>
#include <memory>

struct SwsContext;

namespace quendrift::platform {

// Converts 4-byte BGRX pictures (as X servers keep them) into the NV12 pixel buffers the encoder
// takes, straight into the buffer's planes: BT.709 coefficients, video range, as the encoder tags its
// stream. A picture of the size it is sent is converted directly; one to be scaled goes through
// libswscale. Either way horizontal bands of the picture are converted on several threads (`threads`,
// the caller's among them; 0 chooses by the picture's size), since one core converts a 4K picture
// through libswscale no faster than 20 times a second. One caller thread at a time; the threads and the
// scaler are kept between pictures of the same sizes.
class Nv12Converter final : public PictureConverter {
public:
    explicit Nv12Converter(int threads = 0);
    ~Nv12Converter() override;
    Nv12Converter(const Nv12Converter&) = delete;
    Nv12Converter& operator=(const Nv12Converter&) = delete;

    static Rect fit(Size source, Size target, bool preserveAspect) { return fitPicture(source, target, preserveAspect); }

    // The threads a conversion of a picture with this many pixels uses when none are set: about one per
    // million pixels (1080p: 2, 1440p: 3, 4K: 8), at most 8.
    static int threadsFor(std::int64_t pixels);

    // False when the scaler cannot be made for these sizes. A recycled buffer's old contents never show.
    bool convert(const std::uint8_t* bgrx, int stride, int width, int height, PixelBuffer& target,
                 const Rect& area) override;

private:
    struct Scaler;
    class Bands;
    const int threads_;
    std::unique_ptr<Scaler> scaler_;
    std::unique_ptr<Bands> bands_;
};

}  // namespace quendrift::platform
