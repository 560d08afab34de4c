/*
 * Feeds access units to FFmpeg's decoder and copies each resulting frame into tightly packed
 * planes that the caller owns. The codec context, packet and frame are allocated once and reused
 * by every decode() call, and the context carries reference pictures from call to call, so access
 * units must come in stream order.
 */
#include "support/VideoDecoder.hpp"

#include "platform/ffmpeg/FfmpegHolders.hpp"

#include <stdexcept>
#include <string>

namespace quendrift::testing {

using namespace platform::ffmpeg;

struct VideoDecoder::State {
    CodecContextPtr context;
    PacketPtr packet;
    FramePtr frame;
};

VideoDecoder::VideoDecoder(platform::VideoCodec codec) : state_(std::make_unique<State>()) {
    quietLibraryLog();
    const AVCodec* decoder = avcodec_find_decoder(codec == platform::VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!decoder) throw std::runtime_error("no decoder");
    state_->context.reset(avcodec_alloc_context3(decoder));
    // Frame threading would hold pictures back by some access units; one thread lets a picture
    // come out in the call that sent it.
    state_->context->thread_count = 1;
    state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(state_->context.get(), decoder, nullptr) < 0) throw std::runtime_error("decoder did not open");
    state_->packet.reset(av_packet_alloc());
    state_->frame.reset(av_frame_alloc());
}

VideoDecoder::~VideoDecoder() = default;

std::vector<VideoDecoder::Picture> VideoDecoder::decode(ByteView accessUnit) {
    AVPacket* packet = state_->packet.get();
    // Allocates the payload with the zeroed padding FFmpeg's bitstream readers need past the end,
    // which the caller's view does not promise.
    if (av_new_packet(packet, int(accessUnit.size())) < 0) throw std::runtime_error("no packet");
    std::copy(accessUnit.begin(), accessUnit.end(), packet->data);
    int status = avcodec_send_packet(state_->context.get(), packet);
    av_packet_unref(packet);
    if (status < 0) throw std::runtime_error("decoder refused the access unit: " + errorText(status));
    std::vector<Picture> pictures;
    for (;;) {
        status = avcodec_receive_frame(state_->context.get(), state_->frame.get());
        // EAGAIN means the decoder wants more input, the normal way out of the loop.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
        if (status < 0) throw std::runtime_error("decoding failed: " + errorText(status));
        const AVFrame* f = state_->frame.get();
        // The stride equals the width: copying row by row drops the padding that linesize may
        // include.
        Picture p{f->width, f->height, f->width, std::vector<std::uint8_t>(std::size_t(f->width) * f->height), {}, {}};
        for (int y = 0; y < f->height; ++y)
            std::copy_n(f->data[0] + std::size_t(y) * f->linesize[0], f->width, p.luma.data() + std::size_t(y) * f->width);
        if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
            // Rounded up so that an odd last column or row keeps its chroma: a width of 5 gives 3
            // samples.
            const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
            p.cb.resize(std::size_t(cw) * ch);
            p.cr.resize(std::size_t(cw) * ch);
            for (int y = 0; y < ch; ++y) {
                std::copy_n(f->data[1] + std::size_t(y) * f->linesize[1], cw, p.cb.data() + std::size_t(y) * cw);
                std::copy_n(f->data[2] + std::size_t(y) * f->linesize[2], cw, p.cr.data() + std::size_t(y) * cw);
            }
        }
        pictures.push_back(std::move(p));
        av_frame_unref(state_->frame.get());
    }
    return pictures;
}

}  // namespace quendrift::testing
