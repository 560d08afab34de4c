#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"

#include "platform/NalUnits.hpp"
#include "platform/ffmpeg/FfmpegHolders.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace quendrift::platform {

namespace {

using namespace ffmpeg;
using Codec = VideoCodec;

// Submissions after invalidate() and property changes the session no longer takes.
const int statusInvalidated = AVERROR(EPIPE);
const int statusBusy = AVERROR(EBUSY);
const int statusBadValue = AVERROR(EINVAL);

// Speed presets: the fastest one for desktop streams (up to 2160 lines at 60 frames a second on a
// processor), one step better for the smaller interactive streams. See bench/README.md for what
// they reach on this machine.
constexpr const char* desktopPreset = "ultrafast";
constexpr const char* interactivePreset = "superfast";

// libx265's worker pool: by default one thread per core of the computer, however small the picture.
// Its wavefront keeps at most about half the rows of coding blocks (32 lines each at these presets)
// busy at once, so more workers than that only wait; and never more than the cores.
int hevcWorkers(int height) {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int rows = (height + 31) / 32;
    return std::clamp((rows + 1) / 2, 1, cores);
}

// A desktop stream (high throughput, paced by its viewer's acknowledgements rather than by low-latency
// rate control) wants the newest picture, never a queue of older ones. Low-latency sessions (the
// phone's stream, the WebRTC engine's encoder, whose callers keep their own queues short and may tie
// something to each picture) get every picture encoded in turn.
bool newestOnly(const VideoEncoder::Specification& specification) {
    return specification.requireHighThroughput && !specification.enableLowLatencyRateControl;
}

const char* libraryEncoder(Codec codec) { return codec == Codec::hevc ? "libx265" : "libx264"; }

// Everything set before the session is prepared.
struct Settings {
    VideoEncoder::Specification specification;
    bool allowFrameReordering = true;
    std::optional<VideoEncoder::ProfileLevel> profileLevel;
    double framesPerSecond = 0;  // 0: not said
    double maxKeyFrameInterval = 0;  // seconds; 0: no bound
    std::int64_t bitrate = 0;        // 0: the encoder's own choice
    int referenceBuffers = 0;        // 0: the encoder's own choice
};

// The average bit rate, held within one second's worth of video: without that window the codecs'
// average drifts for seconds after a change, and a live stream must follow its new rate at once.
void setRateControl(AVCodecContext& context, std::int64_t bitrate) {
    context.bit_rate = bitrate;
    context.rc_max_rate = bitrate;
    context.rc_buffer_size = int(std::min<std::int64_t>(bitrate, INT32_MAX));
}

int setOption(AVCodecContext* context, const char* name, const std::string& value) {
    return av_opt_set(context->priv_data, name, value.c_str(), 0);
}

// Builds and opens a codec context for the settings; the status of the first step that fails.
int openContext(const Settings& s, CodecContextPtr& out) {
    const Codec codec = s.specification.codec;
    const AVCodec* encoder = avcodec_find_encoder_by_name(libraryEncoder(codec));
    if (!encoder) return AVERROR_ENCODER_NOT_FOUND;
    CodecContextPtr context(avcodec_alloc_context3(encoder));
    if (!context) return AVERROR(ENOMEM);

    const double fps = s.framesPerSecond > 0 ? s.framesPerSecond : 30;
    context->width = s.specification.width;
    context->height = s.specification.height;
    context->time_base = {1, 1'000'000};  // presentation times are microseconds
    context->framerate = {int(std::lround(fps)), 1};
    context->pix_fmt = codec == Codec::hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    context->color_range = AVCOL_RANGE_MPEG;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    if (s.bitrate > 0) setRateControl(*context, s.bitrate);
    if (!s.allowFrameReordering) context->max_b_frames = 0;
    if (s.referenceBuffers > 0) context->refs = s.referenceBuffers;
    // Key frames come from the interval in seconds (see encodeOne) and from requests, never from a
    // count of frames.
    context->gop_size = -1;

    const char* preset = s.specification.requireHighThroughput ? desktopPreset : interactivePreset;
    int status = 0;
    auto option = [&](const char* name, const std::string& value) {
        if (status == 0) status = setOption(context.get(), name, value);
    };
    option("preset", preset);
    option("tune", "zerolatency");
    option("forced-idr", "1");
    if (codec == Codec::hevc) {
        // One frame thread: a picture leaves before the next one enters; the wavefront pool still
        // spreads each picture over the cores.
        context->thread_count = 1;
        if (s.profileLevel) option("profile", "main");
        std::string params = "log-level=error:repeat-headers=1:open-gop=0:keyint=-1:info=0";
        params += ":frame-threads=1:pools=" + std::to_string(hevcWorkers(s.specification.height));
        if (s.referenceBuffers > 0) params += ":ref=" + std::to_string(s.referenceBuffers);
        option("x265-params", params);
    } else {
        // Slice threads, about one per 270 lines: more threads than that cost more in hand-offs than
        // they gain (see bench/README.md); the automatic count is two to three times slower.
        context->thread_type = FF_THREAD_SLICE;
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        context->thread_count = std::clamp(s.specification.height / 270, 1, std::min(8, cores));
        if (s.profileLevel)
            option("profile", *s.profileLevel == VideoEncoder::ProfileLevel::h264HighAuto ? "high" : "baseline");
        option("sc_threshold", "0");
        // Constant-rate input: with variable-rate input x264 holds each picture back until the next
        // one arrives, to learn its duration.
        option("x264-params", "keyint=infinite");
    }
    if (status != 0) return status;

    status = avcodec_open2(context.get(), encoder, nullptr);
    if (status < 0) return status;
    out = std::move(context);
    return 0;
}

struct Job {
    PixelBufferRef image;
    std::uint64_t pts = 0;
    bool forceKey = false;
    VideoEncoder::OutputHandler handler;
};

struct InFlight {
    std::uint64_t pts;
    VideoEncoder::OutputHandler handler;
};

// The session's state. Shared between the session object and its encoding thread, so that a session
// released on its own thread (by an output handler) stays valid until the thread has finished.
struct Core {
    // Guarded by mutex.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::optional<std::int64_t> newBitrate;

    // Owned by the encoding thread once it runs.
    Settings settings;
    CodecContextPtr context;
    FramePtr planar;  // reused picture for encoders that take planar 4:2:0
    ScaleContextPtr toPlanar;  // NV12 → planar 4:2:0 at the same size: a vectorised plane split
    PacketPtr packet;
    std::deque<InFlight> inFlight;
    std::vector<Bytes> parameterSets;
    std::optional<std::uint64_t> lastKeyPts;
    bool reopenBeforeNextFrame = false;
};

// A picture the codec can take: the NV12 buffer itself, by reference (libx264), or a planar copy
// (libx265, which has no NV12 input).
int makeFrame(Core& core, const PixelBufferRef& image, AVFrame*& out, FramePtr& owned) {
    if (core.settings.specification.codec == Codec::h264) {
        owned.reset(av_frame_alloc());
        if (!owned) return AVERROR(ENOMEM);
        auto keep = std::make_unique<PixelBufferRef>(image);
        AVBufferRef* buffer = av_buffer_create(
            const_cast<std::uint8_t*>(image->data()), image->size(),
            [](void* opaque, std::uint8_t*) { delete static_cast<PixelBufferRef*>(opaque); }, keep.get(),
            AV_BUFFER_FLAG_READONLY);
        if (!buffer) return AVERROR(ENOMEM);
        keep.release();  // the buffer's release deletes it
        AVFrame* f = owned.get();
        f->buf[0] = buffer;
        f->data[0] = const_cast<std::uint8_t*>(image->luma());
        f->data[1] = const_cast<std::uint8_t*>(image->chroma());
        f->linesize[0] = image->lumaStride();
        f->linesize[1] = image->chromaStride();
        f->format = AV_PIX_FMT_NV12;
        f->width = image->width();
        f->height = image->height();
        out = f;
        return 0;
    }
    if (!core.planar) {
        core.planar.reset(av_frame_alloc());
        if (!core.planar) return AVERROR(ENOMEM);
        core.planar->format = AV_PIX_FMT_YUV420P;
        core.planar->width = image->width();
        core.planar->height = image->height();
        if (int status = av_frame_get_buffer(core.planar.get(), 0); status < 0) {
            core.planar.reset();
            return status;
        }
    }
    if (!core.toPlanar) {
        core.toPlanar.reset(sws_getContext(image->width(), image->height(), AV_PIX_FMT_NV12, image->width(),
                                           image->height(), AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr));
        if (!core.toPlanar) return AVERROR(ENOMEM);
    }
    AVFrame* f = core.planar.get();
    if (int status = av_frame_make_writable(f); status < 0) return status;
    const std::uint8_t* const in[2] = {image->luma(), image->chroma()};
    const int inStride[2] = {image->lumaStride(), image->chromaStride()};
    if (int status = sws_scale(core.toPlanar.get(), in, inStride, 0, image->height(), f->data, f->linesize); status < 0)
        return status;
    out = f;
    return 0;
}

void appendLengthPrefixed(Bytes& out, ByteView unit) {
    const auto n = std::uint32_t(unit.size());
    out.push_back(std::uint8_t(n >> 24));
    out.push_back(std::uint8_t(n >> 16));
    out.push_back(std::uint8_t(n >> 8));
    out.push_back(std::uint8_t(n));
    out.insert(out.end(), unit.begin(), unit.end());
}

void appendStartCoded(Bytes& out, ByteView unit) {
    static constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(startCode), std::end(startCode));
    out.insert(out.end(), unit.begin(), unit.end());
}

// Turns one Annex-B packet into the encoder's sample form and hands it to the handler of its picture;
// pictures before it that produced no packet were dropped by the codec. The packet's bytes are copied
// once, straight into the form the session asked for: length-prefixed, or Annex-B with 4-byte start
// codes behind the caller's headroom, the parameter sets first on key frames.
void deliverPacket(Core& core, const AVPacket& packet) {
    const Codec codec = core.settings.specification.codec;
    const auto headroom = core.settings.specification.annexBHeadroom;
    const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    VideoEncoder::EncodedSample sample;
    std::vector<ByteView> units = nal::splitAnnexB(ByteView(packet.data, std::size_t(packet.size)));
    std::vector<Bytes> parameterSets;
    std::size_t total = 0;
    for (ByteView unit : units) {
        total += 4 + unit.size();
        if (nal::isParameterSet(codec, unit)) parameterSets.emplace_back(unit.begin(), unit.end());
    }
    if (!parameterSets.empty()) core.parameterSets = std::move(parameterSets);
    Bytes data;
    if (headroom) {
        std::size_t sets = 0;
        if (key)
            for (const Bytes& set : core.parameterSets) sets += 4 + set.size();
        data.reserve(*headroom + total + sets);
        data.resize(*headroom);
        if (key)
            for (const Bytes& set : core.parameterSets) appendStartCoded(data, set);
    } else {
        data.reserve(total);
    }
    for (ByteView unit : units) {
        if (nal::isParameterSet(codec, unit)) continue;
        if (headroom)
            appendStartCoded(data, unit);
        else
            appendLengthPrefixed(data, unit);
    }
    if (headroom)
        sample.annexB = std::move(data);
    else
        sample.data = std::move(data);
    sample.format = VideoEncoder::FormatDescription{codec, core.parameterSets, 4};
    sample.notSync = !key;

    const auto pts = std::uint64_t(packet.pts);
    if (key) core.lastKeyPts = pts;
    while (!core.inFlight.empty() && core.inFlight.front().pts < pts) {
        auto dropped = std::move(core.inFlight.front());
        core.inFlight.pop_front();
        dropped.handler(0, true, std::nullopt);
    }
    if (!core.inFlight.empty() && core.inFlight.front().pts == pts) {
        auto done = std::move(core.inFlight.front());
        core.inFlight.pop_front();
        done.handler(0, false, std::move(sample));
    }
}

void failInFlight(Core& core, int status) {
    auto failed = std::move(core.inFlight);
    core.inFlight.clear();
    for (auto& f : failed) f.handler(status, false, std::nullopt);
}

void drain(Core& core) {
    for (;;) {
        int status = avcodec_receive_packet(core.context.get(), core.packet.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
        if (status < 0) {
            failInFlight(core, status);
            return;
        }
        deliverPacket(core, *core.packet);
        av_packet_unref(core.packet.get());
    }
}

// A codec whose bit rate cannot change in place (libx265) is opened again with the new rate; its
// next picture is then a key frame with fresh parameter sets.
void applyBitrate(Core& core, std::int64_t bitrate) {
    core.settings.bitrate = bitrate;
    if (core.settings.specification.codec == Codec::h264)
        setRateControl(*core.context, bitrate);  // libx264 reconfigures itself on the next picture
    else
        core.reopenBeforeNextFrame = true;
}

void encodeOne(Core& core, Job job) {
    if (core.reopenBeforeNextFrame) {
        core.reopenBeforeNextFrame = false;
        CodecContextPtr fresh;
        if (int status = openContext(core.settings, fresh); status != 0) {
            job.handler(status, false, std::nullopt);
            return;
        }
        for (auto& f : core.inFlight) f.handler(0, true, std::nullopt);
        core.inFlight.clear();
        core.context = std::move(fresh);
        core.planar.reset();
        core.toPlanar.reset();
        core.lastKeyPts.reset();
    }
    AVFrame* frame = nullptr;
    FramePtr owned;
    if (int status = makeFrame(core, job.image, frame, owned); status != 0) {
        job.handler(status, false, std::nullopt);
        return;
    }
    const double interval = core.settings.maxKeyFrameInterval;
    const bool due = !core.lastKeyPts ||
                     (interval > 0 && double(job.pts - std::min(job.pts, *core.lastKeyPts)) >= interval * 1e6);
    frame->pts = std::int64_t(job.pts);
    frame->pict_type = job.forceKey || due ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    core.inFlight.push_back({job.pts, std::move(job.handler)});
    int status = avcodec_send_frame(core.context.get(), frame);
    if (status < 0) {
        auto failed = std::move(core.inFlight.back());
        core.inFlight.pop_back();
        failed.handler(status, false, std::nullopt);
        return;
    }
    drain(core);
}

void run(std::shared_ptr<Core> core) {
    std::vector<VideoEncoder::OutputHandler> skipped;
    for (;;) {
        Job job;
        std::optional<std::int64_t> bitrate;
        {
            std::unique_lock lock(core->mutex);
            core->wake.wait(lock, [&] { return core->stopping || !core->jobs.empty(); });
            if (core->stopping) return;
            // A desktop stream's encoder takes only the newest picture: the ones that queued while it
            // was busy are dropped (a key frame asked of one is asked of the newest), so a picture waits
            // for at most one encode and an encoder that cannot keep up sends fewer, fresh frames
            // instead of ever later ones.
            while (newestOnly(core->settings.specification) && core->jobs.size() > 1) {
                Job older = std::move(core->jobs.front());
                core->jobs.pop_front();
                core->jobs.front().forceKey = core->jobs.front().forceKey || older.forceKey;
                skipped.push_back(std::move(older.handler));
            }
            job = std::move(core->jobs.front());
            core->jobs.pop_front();
            bitrate = std::exchange(core->newBitrate, std::nullopt);
        }
        if (!skipped.empty()) {
            for (auto& handler : skipped) handler(0, true, std::nullopt);
            skipped.clear();
            // One of those handlers may have ended the session.
            std::lock_guard lock(core->mutex);
            if (core->stopping) return;
        }
        if (bitrate) applyBitrate(*core, *bitrate);
        encodeOne(*core, std::move(job));
    }
}

class FfmpegVideoEncoder final : public VideoEncoder {
public:
    explicit FfmpegVideoEncoder(const Specification& specification) : core_(std::make_shared<Core>()) {
        core_->settings.specification = specification;
    }
    ~FfmpegVideoEncoder() override { invalidate(); }

    int setRealTime(bool) override { return prepared() ? statusBusy : 0; }

    int setAllowFrameReordering(bool allowed) override {
        return configure([&](Settings& s) { s.allowFrameReordering = allowed; });
    }

    int setProfileLevel(ProfileLevel level) override {
        const bool hevc = core_->settings.specification.codec == Codec::hevc;
        if (hevc != (level == ProfileLevel::hevcMainAuto)) return statusBadValue;
        return configure([&](Settings& s) { s.profileLevel = level; });
    }

    int setExpectedFrameRate(double fps) override {
        if (!(fps > 0) || !std::isfinite(fps)) return statusBadValue;
        // Rate control budgets bits per picture at the rate the session was opened with; a stream later
        // held to fewer pictures a second (a panel in the background) simply spends fewer bits.
        if (prepared()) return 0;
        return configure([&](Settings& s) { s.framesPerSecond = fps; });
    }

    int setMaxKeyFrameIntervalDuration(double seconds) override {
        if (!(seconds >= 0) || !std::isfinite(seconds)) return statusBadValue;
        return configure([&](Settings& s) { s.maxKeyFrameInterval = seconds; });
    }

    int setAverageBitRate(std::int64_t bitsPerSecond) override {
        if (bitsPerSecond <= 0) return statusBadValue;
        if (!prepared()) return configure([&](Settings& s) { s.bitrate = bitsPerSecond; });
        std::lock_guard lock(core_->mutex);
        if (core_->stopping) return statusInvalidated;
        core_->newBitrate = bitsPerSecond;
        return 0;
    }

    int setReferenceBufferCount(int count) override {
        if (count < 1) return statusBadValue;
        return configure([&](Settings& s) { s.referenceBuffers = count; });
    }

    int prepareToEncodeFrames() override {
        if (prepared()) return 0;
        if (invalidated_) return statusInvalidated;
        int status = openContext(core_->settings, core_->context);
        if (status != 0) return status;
        core_->packet.reset(av_packet_alloc());
        if (!core_->packet) return AVERROR(ENOMEM);
        thread_ = std::thread(run, core_);
        prepared_ = true;
        return 0;
    }

    int encodeFrame(PixelBufferRef image, std::uint64_t pts, bool forceKeyFrame, OutputHandler handler) override {
        if (!prepared()) return statusInvalidated;
        const auto& spec = core_->settings.specification;
        if (!image || image->width() != spec.width || image->height() != spec.height) return statusBadValue;
        // The picture's handler may release this session before the call returns: only the core is
        // touched once the job is queued.
        const auto core = core_;
        {
            std::lock_guard lock(core->mutex);
            if (core->stopping) return statusInvalidated;
            core->jobs.push_back({std::move(image), pts, forceKeyFrame, std::move(handler)});
        }
        core->wake.notify_one();
        return 0;
    }

    void invalidate() override {
        invalidated_ = true;
        {
            std::lock_guard lock(core_->mutex);
            core_->stopping = true;
            core_->jobs.clear();
        }
        core_->wake.notify_one();
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // released by one of its own handlers: the thread ends by itself
        else
            thread_.join();
    }

private:
    bool prepared() const { return prepared_; }

    template <class F>
    int configure(F change) {
        if (prepared()) return statusBusy;
        change(core_->settings);
        return 0;
    }

    std::shared_ptr<Core> core_;
    std::thread thread_;
    // The session's own state, on the thread that configures and feeds it.
    bool prepared_ = false;
    bool invalidated_ = false;
};

}  // namespace

std::shared_ptr<VideoEncoder> FfmpegVideoEncoderFactory::makeEncoder(const VideoEncoder::Specification& spec) {
    quietLibraryLog();
    if (!avcodec_find_encoder_by_name(libraryEncoder(spec.codec)))
        throw VideoEncoderError(AVERROR_ENCODER_NOT_FOUND, std::string(libraryEncoder(spec.codec)) + " is not available");
    // 4:2:0 pictures need even sizes; both libraries take at most 16384 lines of 16384 pixels.
    if (spec.width < 16 || spec.height < 16 || spec.width % 2 || spec.height % 2 || spec.width > 16384 ||
        spec.height > 16384)
        throw VideoEncoderError(statusBadValue, "unsupported picture size");
    return std::make_shared<FfmpegVideoEncoder>(spec);
}

}  // namespace quendrift::platform
