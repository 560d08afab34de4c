#include "platform/ffmpeg/Nv12Converter.hpp"

#include "platform/ffmpeg/FfmpegHolders.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quendrift::platform {

namespace {

// ---- BGRX → NV12 at the same size ------------------------------------------------------------------
//
// A picture captured at the size it is sent (the usual case) needs no scaling, only the colour
// conversion, which libswscale does through its general scaling path (about 4 ns a pixel here): the
// direct conversion below does the same arithmetic in one pass at a fraction of that. BT.709, video
// range, 15-bit fixed point; chroma is the mean of each 2 × 2 block.
constexpr int lumaR = 5983, lumaG = 20127, lumaB = 2032;     // 0.2126, 0.7152, 0.0722 × 219/255 × 2^15
constexpr int cbR = -3299, cbG = -11093, cbB = 14392;        // -0.1146, -0.3854, 0.5 × 224/255 × 2^15
constexpr int crR = 14392, crG = -13073, crB = -1318;        // 0.5, -0.4542, -0.0458 × 224/255 × 2^15
constexpr int lumaOffset = (16 << 15) + (1 << 14);           // video range black, and rounding
constexpr int chromaOffset = (128 << 17) + (1 << 16);        // for sums of four pixels

inline std::uint8_t lumaOf(std::uint32_t pixel) {
    const int b = int(pixel & 0xff), g = int((pixel >> 8) & 0xff), r = int((pixel >> 16) & 0xff);
    return std::uint8_t((lumaR * r + lumaG * g + lumaB * b + lumaOffset) >> 15);
}

// The compiler vectorises these loops; on x86-64 a second copy for AVX2 is chosen at load time where
// the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define QUENDRIFT_VECTOR_CLONES __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define QUENDRIFT_VECTOR_CLONES
#endif

QUENDRIFT_VECTOR_CLONES
void lumaRow(const std::uint32_t* __restrict in, std::uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x) out[x] = lumaOf(in[x]);
}

// One row of Cb/Cr pairs from two rows of pixels (the same row twice at an odd picture's last row);
// `pairs` whole 2-pixel columns, then a last single column when the width is odd.
QUENDRIFT_VECTOR_CLONES
void chromaRow(const std::uint32_t* __restrict top, const std::uint32_t* __restrict bottom,
               std::uint8_t* __restrict out, int width) {
    const int pairs = width / 2;
    for (int x = 0; x < pairs; ++x) {
        const std::uint32_t a = top[2 * x], b = top[2 * x + 1], c = bottom[2 * x], d = bottom[2 * x + 1];
        const int blue = int(a & 0xff) + int(b & 0xff) + int(c & 0xff) + int(d & 0xff);
        const int green = int((a >> 8) & 0xff) + int((b >> 8) & 0xff) + int((c >> 8) & 0xff) + int((d >> 8) & 0xff);
        const int red = int((a >> 16) & 0xff) + int((b >> 16) & 0xff) + int((c >> 16) & 0xff) + int((d >> 16) & 0xff);
        out[2 * x] = std::uint8_t((cbR * red + cbG * green + cbB * blue + chromaOffset) >> 17);
        out[2 * x + 1] = std::uint8_t((crR * red + crG * green + crB * blue + chromaOffset) >> 17);
    }
    if (width % 2) {
        const std::uint32_t a = top[width - 1], c = bottom[width - 1];
        const int blue = 2 * (int(a & 0xff) + int(c & 0xff));
        const int green = 2 * (int((a >> 8) & 0xff) + int((c >> 8) & 0xff));
        const int red = 2 * (int((a >> 16) & 0xff) + int((c >> 16) & 0xff));
        out[2 * pairs] = std::uint8_t((cbR * red + cbG * green + cbB * blue + chromaOffset) >> 17);
        out[2 * pairs + 1] = std::uint8_t((crR * red + crG * green + crB * blue + chromaOffset) >> 17);
    }
}

// Rows [begin, end) of the picture (begin even) into the target's planes.
void convertRows(const std::uint8_t* bgrx, int stride, int width, int height, int begin, int end, PixelBuffer& target) {
    for (int y = begin; y < end; y += 2) {
        const auto* top = reinterpret_cast<const std::uint32_t*>(bgrx + std::size_t(y) * stride);
        const auto* bottom = y + 1 < height ? reinterpret_cast<const std::uint32_t*>(bgrx + std::size_t(y + 1) * stride) : top;
        lumaRow(top, target.luma() + std::size_t(y) * target.lumaStride(), width);
        if (y + 1 < height) lumaRow(bottom, target.luma() + std::size_t(y + 1) * target.lumaStride(), width);
        chromaRow(top, bottom, target.chroma() + std::size_t(y / 2) * target.chromaStride(), width);
    }
}

}  // namespace

// Threads that each take bands of one job at a time, the caller's thread among them.
class Nv12Converter::Bands {
public:
    explicit Bands(int threads) {
        for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~Bands() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& worker : workers_) worker.join();
    }
    int threads() const { return int(workers_.size()) + 1; }

    // Runs job(0) … job(count - 1), spread over the threads; returns when all are done.
    void run(int count, const std::function<void(int)>& job) {
        {
            std::lock_guard lock(mutex_);
            job_ = &job;
            count_ = count;
            next_ = 0;
            finished_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        takeBands();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return finished_ == count_; });
        job_ = nullptr;
    }

private:
    // Does bands of the current job until none is left.
    void takeBands() {
        for (;;) {
            const std::function<void(int)>* job;
            int band;
            {
                std::lock_guard lock(mutex_);
                if (!job_ || next_ >= count_) return;
                job = job_;
                band = next_++;
            }
            (*job)(band);
            bool last;
            {
                std::lock_guard lock(mutex_);
                last = ++finished_ == count_;
            }
            if (last) done_.notify_one();
        }
    }

    void work() {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
            }
            takeBands();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int)>* job_ = nullptr;
    int count_ = 0, next_ = 0, finished_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

namespace {

using BufferPtr = Owned<AVBufferRef, av_buffer_unref>;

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
    if (w < target.width() || h < target.height()) {
        std::memset(target.luma(), 16, std::size_t(target.lumaStride()) * target.height());
        std::memset(target.chroma(), 128, std::size_t(target.chromaStride()) * target.chromaHeight());
    }

    if (w == width && h == height) {
        // Nothing to scale: the colour conversion alone, in bands of whole row pairs.
        const int threads = threads_ > 0 ? threads_ : threadsFor(std::int64_t(width) * height);
        if (!bands_ || bands_->threads() != threads) bands_ = std::make_unique<Bands>(threads);
        // Several bands a thread, taken in turn: on a busy computer a thread that is not running yet
        // leaves its share to the others instead of holding the picture back.
        const int pairs = (height + 1) / 2;
        const int count = std::min(bands_->threads() * 4, pairs);
        bands_->run(count, [&](int band) {
            const int begin = 2 * (pairs * band / count), end = std::min(height, 2 * (pairs * (band + 1) / count));
            convertRows(bgrx, stride, width, height, begin, end, target);
        });
        return true;
    }
    if (!scaler_ || scaler_->sourceWidth != width || scaler_->sourceHeight != height || scaler_->width != w ||
        scaler_->height != h) {
        scaler_.reset();
        const int threads = threads_ > 0 ? threads_ : threadsFor(std::int64_t(std::max(width, w)) * std::max(height, h));
        scaler_ = Scaler::make(width, height, w, h, threads);
        if (!scaler_) return false;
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
