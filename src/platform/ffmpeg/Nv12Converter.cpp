#include "platform/ffmpeg/Nv12Converter.hpp"

#include "platform/ffmpeg/FfmpegHolders.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quendrift::platform {

namespace {

struct BufferDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using BufferPtr = std::unique_ptr<AVBufferRef, BufferDeleter>;

// A reference to memory the caller owns, so that the scaler takes a frame over it as it is instead of
// copying it into one of its own.
BufferPtr borrowed(const std::uint8_t* data, std::size_t size) {
    return BufferPtr(av_buffer_create(const_cast<std::uint8_t*>(data), size, [](void*, std::uint8_t*) {}, nullptr,
                                      AV_BUFFER_FLAG_READONLY));
}

}  // namespace

// The scaler for one pair of sizes, with its slice threads.
struct Nv12Converter::Scaler {
    int sourceWidth = 0, sourceHeight = 0, width = 0, height = 0;
    ffmpeg::ScaleContextPtr context;
    ffmpeg::FramePtr source{av_frame_alloc()};
    ffmpeg::FramePtr target{av_frame_alloc()};

    static std::unique_ptr<Scaler> make(int sourceWidth, int sourceHeight, int width, int height, int threads) {
        auto scaler = std::make_unique<Scaler>();
        scaler->sourceWidth = sourceWidth;
        scaler->sourceHeight = sourceHeight;
        scaler->width = width;
        scaler->height = height;
        scaler->context.reset(sws_alloc_context());
        SwsContext* c = scaler->context.get();
        if (!c || !scaler->source || !scaler->target) return nullptr;
        av_opt_set_int(c, "srcw", sourceWidth, 0);
        av_opt_set_int(c, "srch", sourceHeight, 0);
        av_opt_set_int(c, "src_format", AV_PIX_FMT_BGR0, 0);
        av_opt_set_int(c, "dstw", width, 0);
        av_opt_set_int(c, "dsth", height, 0);
        av_opt_set_int(c, "dst_format", AV_PIX_FMT_NV12, 0);
        av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0);
        av_opt_set_int(c, "threads", threads, 0);
        if (sws_init_context(c, nullptr, nullptr) < 0) return nullptr;
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        return scaler;
    }
};

Nv12Converter::Nv12Converter(int threads) : threads_(threads) {}

Nv12Converter::~Nv12Converter() = default;

int Nv12Converter::threadsFor(std::int64_t pixels) {
    return int(std::clamp<std::int64_t>(pixels / 1'000'000, 1, 8));
}

bool Nv12Converter::convert(const std::uint8_t* bgrx, int stride, int width, int height, PixelBuffer& target,
                            const Rect& area) {
    int w = int(area.width()), h = int(area.height());
    if (width < 1 || height < 1 || w < 1 || h < 1 || w > target.width() || h > target.height()) return false;
    if (!scaler_ || scaler_->sourceWidth != width || scaler_->sourceHeight != height || scaler_->width != w ||
        scaler_->height != h) {
        scaler_.reset();
        const int threads = threads_ > 0 ? threads_ : threadsFor(std::int64_t(std::max(width, w)) * std::max(height, h));
        scaler_ = Scaler::make(width, height, w, h, threads);
        if (!scaler_) return false;
    }
    if (w < target.width() || h < target.height()) {
        std::memset(target.luma(), 16, std::size_t(target.lumaStride()) * target.height());
        std::memset(target.chroma(), 128, std::size_t(target.chromaStride()) * target.chromaHeight());
    }

    AVFrame* source = scaler_->source.get();
    AVFrame* out = scaler_->target.get();
    source->format = AV_PIX_FMT_BGR0;
    source->width = width;
    source->height = height;
    source->data[0] = const_cast<std::uint8_t*>(bgrx);
    source->linesize[0] = stride;
    source->buf[0] = borrowed(bgrx, std::size_t(stride) * height).release();
    out->format = AV_PIX_FMT_NV12;
    out->width = w;
    out->height = h;
    out->data[0] = target.luma();
    out->data[1] = target.chroma();
    out->linesize[0] = target.lumaStride();
    out->linesize[1] = target.chromaStride();
    out->buf[0] = borrowed(target.luma(), std::size_t(target.lumaStride()) * target.height()).release();
    out->buf[1] = borrowed(target.chroma(), std::size_t(target.chromaStride()) * target.chromaHeight()).release();
    bool ok = source->buf[0] && out->buf[0] && out->buf[1] &&
              sws_scale_frame(scaler_->context.get(), out, source) >= 0;
    // Only the references go; the pictures stay with their owners.
    av_frame_unref(source);
    av_frame_unref(out);
    return ok;
}

}  // namespace quendrift::platform
