// The connection's video: the branch wired into the pipeline before the answer, the pictures on their
// way through the encoder, and the rates it encodes at.

#include "platform/webrtc/gst/GstConnection.hpp"

#include "platform/webrtc/SdpText.hpp"

#include <algorithm>

namespace quendrift::platform::webrtc::gst {

void GstConnection::sendFrame(const VideoFrame& frame) {
    // videoReady_ is tested first because wireVideo() sets it after videoOut_ and encoderQueue_,
    // which the lines below use.
    if (!videoReady_ || closed() || !connected_ || !core_->passes() || !active_) return;
    if (!videoOut_->admit(pendingFrames_)) return;
    // A queued picture holds only a weak reference, so it does not keep a dropped connection
    // alive.
    std::weak_ptr<GstConnection> weak = weak_from_this();
    encoderQueue_->async([weak, frame] {
        if (auto self = weak.lock()) self->encode(frame);
    });
}

void GstConnection::wireVideo() {
    std::shared_ptr<StoredRtpTransceiver> transceiver;
    {
        std::lock_guard lock(mutex_);
        transceiver = transceiver_;
    }
    // A second call finds videoOut_ set and leaves the branch as it is.
    if (!transceiver || videoOut_) return;
    auto video = std::find_if(media_.begin(), media_.end(), [](const OfferedMedia& m) { return m.kind == "video"; });
    // The direction is the viewer's own: with "sendonly" or "inactive" it takes no video from us.
    if (video == media_.end() || video->direction == "sendonly" || video->direction == "inactive") return;
    auto codec = chooseVideoCodec(video->codecs, transceiver->preferences());
    if (!codec || asciiLower(codec->name) != "h264") return;
    CodecInfo info;
    for (const auto& supported : options_.encoderFactory->supportedCodecs())
        if (asciiLower(supported.name) == "h264") info = supported;
    if (info.name.empty()) return;

    GstElement* appsrc = pipeline_.addVideoBranch(codec->payloadType);
    if (!appsrc) return;
    auto out = VideoOut::make(appsrc, core_);
    codecInfo_ = info;
    videoCodec_ = codec;
    encoderQueue_ = std::make_unique<ThreadSerialQueue>("dev.quendrift.webrtc.encoder");
    videoOut_ = out;
    // videoReady_ is still false here, so updateRates() stores the rates but leaves
    // videoOut_->sending alone. The next line sets that by hand.
    updateRates();
    out->sending = active_.load();
    videoReady_ = true;
}

void GstConnection::encode(const VideoFrame& frame) {
    // A picture that does not reach the encoder is no longer on its way.
    struct OnItsWay {
        std::atomic<int>& count;
        // Each early return below takes the picture off the count through the destructor. After
        // handedToEncoder(), which is given the same count, the guard must no longer do so, or the
        // picture would be taken off twice.
        bool counted = true;
        ~OnItsWay() {
            if (counted) --count;
        }
    } onItsWay{pendingFrames_};
    if (closed() || !active_) return;
    // The encoder is made with the first picture, whose size it needs. If creating or starting it
    // fails, encoder_ stays empty and the next picture tries again.
    if (!encoder_) {
        auto encoder = options_.encoderFactory->createEncoder(codecInfo_);
        if (!encoder) return;
        // The callback holds the output itself and not the connection, so an encoded image has
        // somewhere to go without keeping the connection alive.
        auto out = videoOut_;
        encoder->setCallback([out](EncodedImage& image) { return out->push(image); });
        FrameEncoderSettings settings;
        settings.width = frame.pixels->width();
        settings.height = frame.pixels->height();
        settings.maxFramerate = framerate_.load();
        settings.startBitrateBps = bitrate_.load();
        if (encoder->startEncode(settings, 1) != 0) return;
        {
            std::lock_guard lock(videoOut_->mutex);
            videoOut_->implementation = encoder->implementationName();
        }
        encoder_ = std::move(encoder);
        ratesChanged_ = false;
    }
    if (ratesChanged_.exchange(false)) encoder_->setRates(bitrate_.load(), framerate_.load());
    {
        // The start time is noted before encoding, as the image may come back during the call. The
        // cap of 64 entries keeps the table from growing when pictures never come out.
        std::lock_guard lock(videoOut_->mutex);
        videoOut_->started[frame.rtpTimestamp] = std::chrono::steady_clock::now();
        while (videoOut_->started.size() > 64) videoOut_->started.erase(videoOut_->started.begin());
    }
    videoOut_->handedToEncoder(frame.rtpTimestamp, pendingFrames_);
    onItsWay.counted = false;
    if (encoder_->encode(frame, videoOut_->keyFrameRequested.exchange(false)) != 0)
        videoOut_->notInEncoder(frame.rtpTimestamp);
}

void GstConnection::updateRates() {
    std::int64_t bitrate = 0;
    double framerate = 30;
    bool active = true;
    {
        std::lock_guard lock(mutex_);
        std::optional<std::int64_t> limit;
        if (sender_) {
            auto parameters = sender_->parameters();
            if (!parameters.encodings.empty()) {
                const auto& encoding = parameters.encodings.front();
                limit = encoding.maxBitrateBps;
                if (encoding.maxFramerate) framerate = *encoding.maxFramerate;
                active = encoding.active;
            }
        }
        // The sender's own limit is applied last, so it wins even over the minimum. With a limit
        // of 300000 and a minimum of 500000, the value goes 300000, 500000, 300000. Without a
        // limit the maximum comes first, then the current rate, then the default.
        bitrate = limit.value_or(maximum_.value_or(current_.value_or(defaultBitrate)));
        if (maximum_) bitrate = std::min(bitrate, *maximum_);
        if (minimum_) bitrate = std::max(bitrate, *minimum_);
        if (limit) bitrate = std::min(bitrate, *limit);
    }
    bitrate_ = bitrate;
    framerate_ = framerate;
    active_ = active;
    if (videoReady_) videoOut_->sending = active;
    ratesChanged_ = true;
}

}  // namespace quendrift::platform::webrtc::gst
