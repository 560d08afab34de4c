/*
 * Adapts the platform's video encoder to the engine's FrameEncoder interface. startEncode opens a
 * session and encode submits pictures to it, reopening it when their size changes; the session's
 * handler rewrites each sample as Annex-B and passes it to the current callback. That callback
 * lives in a block shared with the handlers, so a late one never touches the adapter itself. The
 * mutex guards only this block: session, settings and size are unguarded, so startEncode, encode,
 * setRates and release must not overlap.
 */
#include "platform/webrtc/H264FrameEncoderFactory.hpp"

#include <mutex>

namespace quendrift::platform::webrtc {

namespace {

constexpr std::uint8_t startCode[] = {0, 0, 0, 1};

// Encoder results as the engines read them.
constexpr int ok = 0;
constexpr int failed = -1;
constexpr int uninitialized = -7;

class H264FrameEncoder final : public FrameEncoder {
public:
    explicit H264FrameEncoder(std::shared_ptr<VideoEncoderFactory> encoders) : encoders_(std::move(encoders)) {}
    ~H264FrameEncoder() override { release(); }

    void setCallback(Callback callback) override {
        std::lock_guard lock(shared_->mutex);
        shared_->callback = std::move(callback);
    }

    int startEncode(const FrameEncoderSettings& settings, int) override {
        release();
        settings_ = settings;
        return open(settings.width, settings.height) ? ok : failed;
    }

    int release() override {
        // Does nothing without a session, so the destructor, startEncode and a size change can all
        // call it unconditionally.
        if (session_) session_->invalidate();
        session_.reset();
        return ok;
    }

    int encode(const VideoFrame& frame, bool keyFrameRequested) override {
        if (!frame.pixels) return failed;
        // The source may change the picture size at any frame: a new session starts with a key frame.
        if (!session_ || frame.pixels->width() != width_ || frame.pixels->height() != height_) {
            // Width 0 means startEncode has not supplied settings. release() keeps them, so an
            // encode after it opens a fresh session instead of failing here.
            if (settings_.width == 0) return uninitialized;
            release();
            // When this fails session_ stays empty, so the next frame tries to open again.
            if (!open(frame.pixels->width(), frame.pixels->height())) return failed;
            keyFrameRequested = true;
        }
        // The handler gets copies because width_ and height_ may describe a newer session by the
        // time the sample arrives.
        auto shared = shared_;
        const auto timestamp = frame.rtpTimestamp;
        const int width = width_, height = height_;
        // A negative time becomes 0; cast to unsigned it would wrap to a huge one.
        const auto micros = static_cast<std::uint64_t>(frame.timestampNs < 0 ? 0 : frame.timestampNs / 1000);
        return session_->encodeFrame(frame.pixels, micros, keyFrameRequested,
                                     [shared, timestamp, width, height](int status, bool dropped,
                                                                        std::optional<VideoEncoder::EncodedSample> sample) {
                                         // Frames that end here produce no callback, so images
                                         // cannot be counted off against encode calls; the RTP
                                         // timestamp ties them together.
                                         if (status != 0 || dropped || !sample) return;
                                         EncodedImage image;
                                         image.data = annexB(*sample);
                                         if (image.data.empty()) return;
                                         image.rtpTimestamp = timestamp;
                                         // The same test as in annexB, so images flagged as key
                                         // frames are the ones that get parameter sets. An absent
                                         // notSync counts as not key.
                                         image.keyFrame = sample->notSync.has_value() && !*sample->notSync;
                                         image.width = width;
                                         image.height = height;
                                         // Copied under the lock but called outside it, so the
                                         // callback may itself call setCallback without deadlock.
                                         // In return, a callback just replaced can still run once
                                         // more.
                                         Callback callback;
                                         {
                                             std::lock_guard lock(shared->mutex);
                                             callback = shared->callback;
                                         }
                                         if (callback) callback(image);
                                     });
    }

    int setRates(std::int64_t bitrateBps, double framerate) override {
        // Kept for the next open() as well, since a size change starts a session from settings_. A
        // value of 0 leaves the running session as it is, but a later session then falls back to
        // 30 frames per second or sets no bit rate.
        settings_.startBitrateBps = bitrateBps;
        settings_.maxFramerate = framerate;
        if (!session_) return ok;
        if (bitrateBps > 0) session_->setAverageBitRate(bitrateBps);
        if (framerate > 0) session_->setExpectedFrameRate(framerate);
        return ok;
    }

    std::string implementationName() const override { return "libx264"; }

private:
    // Expects the old session to be released already. Members change only once the new session is
    // prepared, so after a failure no half-configured session is left for encode to use.
    bool open(int width, int height) {
        try {
            VideoEncoder::Specification specification;
            specification.width = width;
            specification.height = height;
            specification.codec = VideoCodec::h264;
            specification.enableLowLatencyRateControl = true;
            specification.requireHighThroughput = true;
            auto session = encoders_->makeEncoder(specification);
            session->setRealTime(true);
            session->setAllowFrameReordering(false);
            session->setProfileLevel(VideoEncoder::ProfileLevel::h264BaselineAuto);
            session->setExpectedFrameRate(settings_.maxFramerate > 0 ? settings_.maxFramerate : 30);
            session->setMaxKeyFrameIntervalDuration(10);
            if (settings_.startBitrateBps > 0) session->setAverageBitRate(settings_.startBitrateBps);
            if (session->prepareToEncodeFrames() != 0) return false;
            session_ = std::move(session);
            width_ = width;
            height_ = height;
            return true;
        } catch (const VideoEncoderError&) {
            return false;
        }
    }

    // Outlives the encoder in the handlers still running on the encoder's thread.
    struct Shared {
        std::mutex mutex;
        Callback callback;
    };

    std::shared_ptr<VideoEncoderFactory> encoders_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<VideoEncoder> session_;
    FrameEncoderSettings settings_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace

Bytes annexB(const VideoEncoder::EncodedSample& sample) {
    if (!sample.data) return {};
    const ByteView data(*sample.data);
    // Without a format the lengths are taken as 4 bytes, and a key frame gets no parameter sets.
    const int lengthSize = sample.format ? sample.format->nalUnitHeaderLength : 4;
    if (lengthSize < 1 || lengthSize > 4) return {};
    Bytes out;
    // A 4-byte length and a start code take equal room, so the extra 64 bytes are for parameter
    // sets; a larger total merely reallocates.
    out.reserve(data.size() + 64);
    const bool key = sample.notSync.has_value() && !*sample.notSync;
    if (key && sample.format) {
        for (const auto& set : sample.format->parameterSets) {
            out.insert(out.end(), std::begin(startCode), std::end(startCode));
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    std::size_t at = 0;
    bool any = false;
    while (at < data.size()) {
        if (data.size() - at < static_cast<std::size_t>(lengthSize)) return {};
        std::size_t length = 0;
        // Big-endian: with 2-byte lengths, 01 2C gives 300.
        for (int i = 0; i < lengthSize; ++i) length = (length << 8) | data[at + i];
        at += lengthSize;
        // Compared with the bytes remaining, since at + length could overflow. One bad or zero
        // length discards the whole sample, including units already copied.
        if (length == 0 || length > data.size() - at) return {};
        out.insert(out.end(), std::begin(startCode), std::end(startCode));
        out.insert(out.end(), data.begin() + at, data.begin() + at + length);
        at += length;
        any = true;
    }
    // Without this, a key sample holding no NAL units would come out as parameter sets alone.
    if (!any) return {};
    return out;
}

H264FrameEncoderFactory::H264FrameEncoderFactory(std::shared_ptr<VideoEncoderFactory> encoders)
    : encoders_(std::move(encoders)) {}

CodecInfo H264FrameEncoderFactory::h264() {
    return {"H264", {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}};
}

std::vector<CodecInfo> H264FrameEncoderFactory::supportedCodecs() const { return {h264()}; }

std::unique_ptr<FrameEncoder> H264FrameEncoderFactory::createEncoder(const CodecInfo& info) {
    // Only the name decides, in this exact case; differing format parameters are accepted and
    // ignored.
    if (info.name != "H264" || !encoders_) return nullptr;
    return std::make_unique<H264FrameEncoder>(encoders_);
}

}  // namespace quendrift::platform::webrtc
