#include "platform/ffmpeg/Nv12Converter.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quendrift::platform {

Nv12Converter::~Nv12Converter() { sws_freeContext(context_); }

Rect Nv12Converter::fit(Size source, Size target, bool preserveAspect) {
    Rect whole{{0, 0}, target};
    if (!preserveAspect || source.width < 1 || source.height < 1) return whole;
    double scale = std::min(target.width / source.width, target.height / source.height);
    auto side = [](double wanted, double limit) {
        double v = std::floor(wanted);
        if (v >= limit - 1) return limit;  // a sliver of less than a pixel is not worth a border
        v = std::floor(v / 2) * 2;
        return std::max(2.0, v);
    };
    return Rect{{0, 0}, {side(source.width * scale, target.width), side(source.height * scale, target.height)}};
}

bool Nv12Converter::convert(const std::uint8_t* bgrx, int stride, int width, int height, PixelBuffer& target,
                            const Rect& area) {
    int w = int(area.width()), h = int(area.height());
    if (width < 1 || height < 1 || w < 1 || h < 1 || w > target.width() || h > target.height()) return false;
    context_ = sws_getCachedContext(context_, width, height, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                    nullptr, nullptr, nullptr);
    if (!context_) return false;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    if (w < target.width() || h < target.height()) {
        std::memset(target.luma(), 16, std::size_t(target.lumaStride()) * target.height());
        std::memset(target.chroma(), 128, std::size_t(target.chromaStride()) * target.chromaHeight());
    }
    const std::uint8_t* source[4] = {bgrx, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {stride, 0, 0, 0};
    std::uint8_t* planes[4] = {target.luma(), target.chroma(), nullptr, nullptr};
    const int strides[4] = {target.lumaStride(), target.chromaStride(), 0, 0};
    return sws_scale(context_, source, sourceStride, 0, height, planes, strides) == h;
}

}  // namespace quendrift::platform
