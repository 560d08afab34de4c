// The encoder half of ScreenCapture: creating the session, submitting pictures against the credit of
// frames in flight, turning encoder samples into Annex-B frames, and the operations the coordinator
// drives (rate, frame limit, key frames, credit, pausing).

#include "capture/ScreenCapture.hpp"

#include "capture/Texts.hpp"
#include "core/QuendriftError.hpp"
#include "platform/SerialQueue.hpp"

#include <algorithm>

namespace quendrift {

using platform::VideoCodec;
using platform::VideoEncoder;

namespace {

std::string withStatus(const char* prefix, int status) {
    return prefix + std::to_string(status) + texts::statusSuffix;
}

constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};

}  // namespace

// ---- Creating the encoder -----------------------------------------------------------------------

std::shared_ptr<VideoEncoder> ScreenCapture::makeEncoder(platform::VideoEncoderFactory& factory, int width, int height,
                                                         VideoCodec codec, const VideoProfile& profile, bool lowLatency) {
    VideoEncoder::Specification specification;
    specification.width = width;
    specification.height = height;
    specification.codec = codec;
    specification.enableLowLatencyRateControl = lowLatency;
    specification.requireHighThroughput = !lowLatency && profile.desktop;
    specification.annexBHeadroom = EncodedFrame::headroom;

    std::shared_ptr<VideoEncoder> encoder;
    try {
        encoder = factory.makeEncoder(specification);
    } catch (const platform::VideoEncoderError& error) {
        throw QuendriftError(withStatus(texts::encoderOpenFailedPrefix, error.status));
    }
    if (!encoder) throw QuendriftError(withStatus(texts::encoderOpenFailedPrefix, 0));

    encoder->setRealTime(true);
    const int reordering = encoder->setAllowFrameReordering(false);
    const auto level = codec == VideoCodec::hevc ? VideoEncoder::ProfileLevel::hevcMainAuto
                       : profile.desktop         ? VideoEncoder::ProfileLevel::h264HighAuto
                                                 : VideoEncoder::ProfileLevel::h264BaselineAuto;
    const int profileLevel = encoder->setProfileLevel(level);
    encoder->setExpectedFrameRate(profile.framesPerSecond);
    encoder->setMaxKeyFrameIntervalDuration(capture::limits::maxKeyFrameInterval);
    encoder->setAverageBitRate(profile.bitrate);
    const int references = lowLatency ? encoder->setReferenceBufferCount(1) : 0;
    if (lowLatency && (references != 0 || reordering != 0 || profileLevel != 0)) {
        encoder->invalidate();
        throw QuendriftError(texts::encoderLowLatencyRefused);
    }
    if (int status = encoder->prepareToEncodeFrames(); status != 0) {
        encoder->invalidate();
        throw QuendriftError(withStatus(texts::encoderPrepareFailedPrefix, status));
    }
    return encoder;
}

// Low-latency rate control suits interactive H.264 streams of whole displays; a window's picture
// changes size and a desktop stream is paced by acknowledgements. When the encoder refuses it, the
// ordinary settings are tried once more.
void ScreenCapture::createEncoder() {
    const bool lowLatency = !tracksWindowGeometry_ && !profile_.desktop && codec_ == VideoCodec::h264;
    std::shared_ptr<VideoEncoder> encoder;
    if (lowLatency) {
        try {
            encoder = makeEncoder(services_.encoders, width_, height_, codec_, profile_, true);
        } catch (const std::exception&) {
            encoder = makeEncoder(services_.encoders, width_, height_, codec_, profile_, false);
        }
    } else {
        encoder = makeEncoder(services_.encoders, width_, height_, codec_, profile_, false);
    }
    // Queued ahead of the first sample: the stream does not exist yet.
    onQueue([encoder](ScreenCapture* self) { self->encoder_ = encoder; });
}

void ScreenCapture::dropEncoder() {
    if (!encoder_) return;
    encoder_->invalidate();
    encoder_.reset();
}

// ---- Submitting a picture -----------------------------------------------------------------------

void ScreenCapture::encode(const CapturedImage& image) {
    if (!encoder_ || encodingPaused_ || outputClosed_) {
        countFrame(FrameCount::encodeUnavailable);
        return;
    }
    const std::uint64_t now = uptimeNanos();
    if (pendingEncodedFrames_ >= encodeCreditLimit) {
        countFrame(FrameCount::encodeCreditBlocked);
        // Dropped, not queued: the newest picture stays in lastImage_ and goes out when credit returns.
        deferredFrame_ = true;
        if (!profile_.desktop && (now < lastBackpressureReport_ ||
                                  now - lastBackpressureReport_ >= capture::limits::backpressureReportInterval)) {
            lastBackpressureReport_ = now;
            if (callbacks_.backpressure) callbacks_.backpressure();
        }
        return;
    }
    ++pendingEncodedFrames_;
    deferredFrame_ = false;
    const std::uint64_t timestamp = std::max(now / 1000, lastTimestamp_ + 1);
    lastTimestamp_ = timestamp;
    const bool key = forceKey_;
    const std::uint64_t generation = generation_;
    forceKey_ = false;

    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    auto handler = [weak, timestamp, generation, geometry = image.windowGeometry, gate = pictureGate_,
                    maximumBytes = profile_.maximumFrameBytes()](int status, bool dropped,
                                                                 std::optional<VideoEncoder::EncodedSample> sample) {
        // The encoder is done with this picture: the stream may read the next one now.
        gate->open();
        auto self = weak.lock();
        if (!self) return;
        // The capture is let go (on the main queue) before anyone hears of this frame: whoever hears may
        // release the capture at once, and its last reference must not end here, on the thread it joins
        // when it ends.
        struct Release {
            std::shared_ptr<ScreenCapture>& self;
            ~Release() { releaseOnMain(std::move(self)); }
        } release{self};
        if (status != 0) {
            self->countFrame(FrameCount::encodeFailed);
            self->releaseEncodedFrames(1);
            auto failure = self->callbacks_.failure;
            releaseOnMain(std::move(self));
            if (failure) failure(withStatus(texts::encodingFailedPrefix, status));
            return;
        }
        std::optional<EncodedFrame> frame;
        if (dropped || !sample) {
            self->countFrame(FrameCount::encodeDropped);
        } else {
            frame = annexB(std::move(*sample), timestamp, generation, maximumBytes, geometry);
            self->countFrame(frame ? FrameCount::encodeOutput : FrameCount::encodeInvalidPayload);
        }
        // Dropped, unusable, or too late: once the output is closed nothing more reaches it.
        if (!frame || self->outputClosed_) {
            self->releaseEncodedFrames(1);
            return;
        }
        auto output = self->callbacks_.output;
        releaseOnMain(std::move(self));
        if (output) output(std::move(*frame));
    };
    countFrame(FrameCount::encodeSubmitted);
    pictureGate_->shut();
    if (int status = encoder_->encodeFrame(image.pixels, timestamp, key, std::move(handler)); status != 0) {
        pictureGate_->open();
        countFrame(FrameCount::encodeFailed);
        releaseEncodedFrames(1);
        fail(withStatus(texts::encodingFailedPrefix, status));
    }
}

std::optional<EncodedFrame> ScreenCapture::annexB(VideoEncoder::EncodedSample sample, std::uint64_t timestamp,
                                                  std::uint64_t generation, int maximumBytes,
                                                  std::optional<WindowGeometrySnapshot> windowGeometry) {
    if (sample.annexB) {
        // Written by the encoder in this form behind our headroom: checked, then handed on as it is.
        Bytes& buffer = *sample.annexB;
        constexpr std::size_t headroom = EncodedFrame::headroom;
        if (buffer.size() < headroom + 5 || buffer.size() - headroom > std::size_t(std::max(maximumBytes, 0)))
            return std::nullopt;
        if (!std::equal(std::begin(startCode), std::end(startCode), buffer.begin() + std::ptrdiff_t(headroom)))
            return std::nullopt;
        const bool key = !sample.notSync.value_or(false);
        return EncodedFrame{std::move(buffer), timestamp, key, generation, std::move(windowGeometry)};
    }
    if (!sample.data || !sample.format) return std::nullopt;
    const Bytes& data = *sample.data;
    if (data.size() < 5 || data.size() > std::size_t(std::max(maximumBytes, 0))) return std::nullopt;
    const bool notSync = sample.notSync.value_or(false);
    const auto& format = *sample.format;
    if (format.parameterSets.empty() || format.nalUnitHeaderLength != 4) return std::nullopt;

    Bytes out(EncodedFrame::headroom);
    if (!notSync) {
        std::size_t prefix = 0;
        for (const Bytes& set : format.parameterSets) {
            if (set.empty()) return std::nullopt;
            prefix += 4 + set.size();
        }
        out.reserve(EncodedFrame::headroom + prefix + data.size());
        for (const Bytes& set : format.parameterSets) {
            out.insert(out.end(), std::begin(startCode), std::end(startCode));
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    // One copy of the payload, whose length fields are then overwritten with start codes in place.
    const std::size_t start = out.size();
    out.insert(out.end(), data.begin(), data.end());
    std::size_t at = start;
    while (out.size() - at >= 4) {
        const std::size_t length = std::size_t(out[at]) << 24 | std::size_t(out[at + 1]) << 16 |
                                   std::size_t(out[at + 2]) << 8 | std::size_t(out[at + 3]);
        if (length < 1 || length > out.size() - at - 4) return std::nullopt;
        std::copy(std::begin(startCode), std::end(startCode), out.begin() + std::ptrdiff_t(at));
        at += 4 + length;
    }
    if (at != out.size()) return std::nullopt;
    return EncodedFrame{std::move(out), timestamp, !notSync, generation, std::move(windowGeometry)};
}

// ---- Operations of the coordinator --------------------------------------------------------------

void ScreenCapture::setRate(std::int64_t bitsPerSecond) {
    onQueue([bitsPerSecond](ScreenCapture* self) {
        if (self->encoder_) self->encoder_->setAverageBitRate(bitsPerSecond);
    });
}

void ScreenCapture::setWorkspaceFrameLimit(std::optional<int> limit) {
    onQueue([limit](ScreenCapture* self) {
        self->workspaceFrameGate_.setLimit(limit);
        if (self->encoder_) self->encoder_->setExpectedFrameRate(limit.value_or(self->profile_.framesPerSecond));
        // Without a gate the waiting picture may go now; the picture path cancels the scheduled one.
        if (!limit && self->trailingWorkspaceFrame_) self->reemitLastImage(false);
    });
}

void ScreenCapture::requestKeyFrame(std::uint64_t generation) {
    onQueue([generation](ScreenCapture* self) {
        self->generation_ = generation;
        self->forceKey_ = true;
        // A paused desktop stream resumes only by being replaced at its new height.
        if (!self->profile_.desktop) self->encodingPaused_ = false;
        self->reemitLastImage(true);
    });
}

void ScreenCapture::releaseEncodedFrames(int count) {
    onQueue([count](ScreenCapture* self) {
        self->pendingEncodedFrames_ = std::max(self->pendingEncodedFrames_ - count, 0);
        if (self->encodingPaused_) return;
        if (self->pendingEncodedFrames_ >= encodeCreditLimit) return;
        if (self->forceKey_)
            self->reemitLastImage(true);  // the key frame waited for credit: it passes the gate
        else if (self->deferredFrame_)
            self->reemitLastImage(false);
    });
}

void ScreenCapture::pauseDesktop() {
    // The flag is read by every submission, so the pause holds for every picture submitted after
    // this call returns.
    encodingPaused_ = true;
}

void ScreenCapture::pauseEncoding() {
    onQueue([](ScreenCapture* self) { self->encodingPaused_ = true; });
}

}  // namespace quendrift
