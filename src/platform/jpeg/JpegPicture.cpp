/*
 * Turns an NV12 pixel buffer into a JPEG of a requested size, and checks that JPEG bytes really
 * decode. Encoding resamples luma, Cb and Cr separately into planar 4:2:0 and hands those planes
 * to TurboJPEG, so no RGB conversion takes place. The two entry points share no state: each call
 * makes its own TurboJPEG handle, and failures come back as an empty optional.
 */
#include "platform/jpeg/JpegPicture.hpp"

#include "platform/Owned.hpp"

#include <turbojpeg.h>

#include <memory>
#include <vector>

namespace quendrift::platform::jpeg {

namespace {

using Handle = Owned<void, tjDestroy>;

// One plane's samples averaged over the source area each target sample covers. `step` is the distance
// between samples of this plane in a row (1 for luma, 2 for one of NV12's interleaved chroma values).
void averagePlane(const std::uint8_t* from, int fromWidth, int fromHeight, int fromStride, int step,
                  std::uint8_t* to, int toWidth, int toHeight) {
    for (int y = 0; y < toHeight; ++y) {
        const int y0 = int(std::int64_t(y) * fromHeight / toHeight);
        // At least one source row is read even when enlarging: from 2 rows to 4, target row 0
        // would otherwise cover 0 to 0 and divide by zero below. When shrinking, neighbouring
        // ranges meet without overlap: 5 rows to 2 gives 0–2 and 2–5.
        const int y1 = std::max(y0 + 1, int(std::int64_t(y + 1) * fromHeight / toHeight));
        for (int x = 0; x < toWidth; ++x) {
            const int x0 = int(std::int64_t(x) * fromWidth / toWidth);
            const int x1 = std::max(x0 + 1, int(std::int64_t(x + 1) * fromWidth / toWidth));
            std::uint32_t sum = 0;
            for (int sy = y0; sy < y1; ++sy) {
                const std::uint8_t* row = from + std::size_t(sy) * std::size_t(fromStride);
                for (int sx = x0; sx < x1; ++sx) sum += row[sx * step];
            }
            const std::uint32_t count = std::uint32_t((y1 - y0) * (x1 - x0));
            // Adding half the count rounds to nearest: a sum of 10 over 4 samples gives 3, not 2.
            to[std::size_t(y) * std::size_t(toWidth) + std::size_t(x)] = std::uint8_t((sum + count / 2) / count);
        }
    }
}

}  // namespace

std::optional<Bytes> encode(const PixelBuffer& picture, int width, int height, int quality) {
    if (width <= 0 || height <= 0 || quality < 1 || quality > 100) return std::nullopt;
    // Rounded up so that an odd last column or row still has chroma: a width of 5 needs 3 samples.
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    std::vector<std::uint8_t> y(std::size_t(width) * std::size_t(height));
    std::vector<std::uint8_t> u(std::size_t(chromaWidth) * std::size_t(chromaHeight));
    std::vector<std::uint8_t> v(u.size());
    averagePlane(picture.luma(), picture.width(), picture.height(), picture.lumaStride(), 1, y.data(), width, height);
    averagePlane(picture.chroma(), picture.chromaWidth(), picture.chromaHeight(), picture.chromaStride(), 2, u.data(),
                 chromaWidth, chromaHeight);
    // Cr sits one byte after Cb in each interleaved pair, hence the offset start with the same
    // step of 2.
    averagePlane(picture.chroma() + 1, picture.chromaWidth(), picture.chromaHeight(), picture.chromaStride(), 2,
                 v.data(), chromaWidth, chromaHeight);

    Handle handle(tjInitCompress());
    if (!handle) return std::nullopt;
    const unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    int strides[3] = {width, chromaWidth, chromaWidth};
    Owned<unsigned char, tjFree> out;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(handle.get(), planes, width, strides, height, TJSAMP_420, outParam(out), &size,
                                quality, 0) != 0)
        return std::nullopt;
    // The bytes are copied out because TurboJPEG's buffer is freed when `out` goes.
    return Bytes(out.get(), out.get() + size);
}

std::optional<Size> decodedSize(ByteView jpeg) {
    if (jpeg.empty()) return std::nullopt;
    Handle handle(tjInitDecompress());
    if (!handle) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    auto* data = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(jpeg.data()));
    if (tjDecompressHeader3(handle.get(), data, (unsigned long)jpeg.size(), &width, &height, &subsampling,
                            &colorspace) != 0 ||
        width <= 0 || height <= 0)
        return std::nullopt;
    // The header alone would accept a picture cut short, so everything is decoded and the pixels
    // are thrown away; stopping on warnings makes damaged data fail too.
    std::vector<unsigned char> pixels(std::size_t(width) * std::size_t(height) * 3);
    if (tjDecompress2(handle.get(), data, (unsigned long)jpeg.size(), pixels.data(), width, 0, height, TJPF_RGB,
                      TJFLAG_STOPONWARNING) != 0)
        return std::nullopt;
    return Size{width, height};
}

}  // namespace quendrift::platform::jpeg
