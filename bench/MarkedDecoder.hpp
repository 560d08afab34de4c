#pragma once

// The one viewer-side decoder of bench/figures.sh's comparison: FFmpeg's H.264 decoder on one thread
// without delay, fed one access unit at a time, noting for each decoded picture when it was ready and
// which change its marker shows. A picture is ready the time its decoding took after the last byte of
// its access unit arrived: a byte stream shows where an access unit ends only when the next one
// begins, and that wait is the receiver's, not the sender's.

#include "ChangeMarker.hpp"
#include "platform/ffmpeg/FfmpegHolders.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quendrift::bench {

class MarkedDecoder {
public:
    struct Shown {
        double at;                 // CLOCK_MONOTONIC seconds when the picture was ready
        std::int64_t change;       // the marker's change number, unwrapped; -1: no marker read
    };

    MarkedDecoder() {
        av_log_set_level(AV_LOG_QUIET);  // errors are counted instead
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_.reset(avcodec_alloc_context3(codec));
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(context_.get(), codec, nullptr) < 0) throw std::runtime_error("no H.264 decoder");
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
    }

    // One access unit in Annex B form (start codes included), whose last byte arrived at
    // `arrived` (CLOCK_MONOTONIC seconds); `now` reads that clock.
    void feed(const std::uint8_t* data, std::size_t size, double arrived, double (*now)()) {
        if (size == 0) return;
        const double start = now();
        if (av_new_packet(packet_.get(), int(size)) < 0) return;
        std::copy(data, data + size, packet_->data);
        const int status = avcodec_send_packet(context_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (status < 0) {
            ++errors;
            return;
        }
        while (avcodec_receive_frame(context_.get(), frame_.get()) == 0) {
            const double at = arrived + (now() - start);
            std::int64_t change = -1;
            if (auto m = ChangeMarker::read(frame_->data[0], frame_->linesize[0], frame_->width, frame_->height)) {
                // Numbers only rise: the nearest value at or above the last one with these low bits.
                const std::int64_t base = last_ < 0 ? 0 : last_;
                change = base + std::int64_t((*m - std::uint32_t(base)) % ChangeMarker::period);
                if (last_ >= 0 && change - last_ > ChangeMarker::period / 2) change = last_;  // read as older
                last_ = change;
            }
            shown.push_back({at, change});
            av_frame_unref(frame_.get());
        }
    }

    std::vector<Shown> shown;
    int errors = 0;

private:
    platform::ffmpeg::CodecContextPtr context_;
    platform::ffmpeg::PacketPtr packet_;
    platform::ffmpeg::FramePtr frame_;
    std::int64_t last_ = -1;
};

}  // namespace quendrift::bench
