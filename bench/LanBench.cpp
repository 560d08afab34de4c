// The LAN video road measured end to end on this machine, as a small driver (each figure is one paced
// run, not a loop Google Benchmark could repeat):
//
//   lan_bench capture [frames [stream]]
//                                capture → last byte on a loopback TLS socket, against the bare
//                                encoder on the same frames (H.264 and HEVC, 1080p60 and 1440p60;
//                                HEVC also at 720p and at 30 frames a second); `stream`: only the
//                                streams whose name contains it
//   lan_bench framing            LAN video packets through Peer and the TLS connection, against raw
//                                OpenSSL TLS 1.3, for 1 kB, 16 kB and 200 kB frames
//   lan_bench pacing [seconds]   frames a second that leave the agent (1080p60 H.264)
//   lan_bench raw|lan BYTES N    one side of the framing comparison, for timing from outside
//
// The agent side is the real one: the simulated capture plays the desktop scene at 60 frames a second
// on the production main queue, its pictures hop to the capture queue, ScreenCapture encodes them with
// FFmpeg, the frames are posted to the main queue and written by Peer through the TLS connection. A
// plain blocking OpenSSL client reads them on its own thread, and returns each frame's credit as a
// viewer's acknowledgement would.

#include "LanRig.hpp"

#include "capture/ScreenCapture.hpp"
#include "core/HostIdentity.hpp"
#include "platform/linux/asio/AsioMainQueue.hpp"
#include "platform/Clock.hpp"
#include "platform/PixelBufferPool.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/ffmpeg/FfmpegHolders.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/net/SystemNetwork.hpp"
#include "platform/sim/DesktopScene.hpp"
#include "platform/sim/RecordingAdvertiser.hpp"
#include "platform/sim/SimCaptureKit.hpp"
#include "platform/tls/TlsContext.hpp"
#include "transport/LAN.hpp"
#include "transport/Peer.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quendrift {
namespace {

using namespace std::chrono_literals;
using platform::VideoCodec;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

using namespace bench;

// ---- The streams --------------------------------------------------------------------------------

struct Stream {
    const char* name;
    int width, height;
    VideoCodec codec;
    std::int64_t bitrate;
    int fps = 60;
};

const Stream streams[] = {
    {"H.264 1080p60", 1920, 1080, VideoCodec::h264, 12'000'000},
    {"H.264 1440p60", 2560, 1440, VideoCodec::h264, 25'000'000},
    {"HEVC 1080p60", 1920, 1080, VideoCodec::hevc, 12'000'000},
    {"HEVC 1440p60", 2560, 1440, VideoCodec::hevc, 25'000'000},
    // Where libx265 cannot code 60 pictures a second on this machine, frames wait for credit and the
    // ratio measures that queue, not the road: the same streams at a rate the encoder keeps up with.
    {"HEVC 720p60", 1280, 720, VideoCodec::hevc, 8'000'000},
    {"HEVC 720p30", 1280, 720, VideoCodec::hevc, 8'000'000, 30},
    {"HEVC 1080p30", 1920, 1080, VideoCodec::hevc, 12'000'000, 30},
    {"HEVC 1440p30", 2560, 1440, VideoCodec::hevc, 25'000'000, 30},
};

VideoProfile desktopProfile(const Stream& s) {
    return VideoProfile{s.width, s.height, s.fps, s.bitrate, s.codec == VideoCodec::hevc, true, false};
}

// The encoder library by itself, opened with the agent's own settings for a desktop stream (repeated
// here so that this run measures the library alone): send a picture, take its packet.
class BareEncoder {
public:
    explicit BareEncoder(const Stream& s) : stream_(s) {
        const bool hevc = s.codec == VideoCodec::hevc;
        const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
        context_.reset(avcodec_alloc_context3(codec));
        AVCodecContext* c = context_.get();
        c->width = s.width;
        c->height = s.height;
        c->time_base = {1, 1'000'000};
        c->framerate = {s.fps, 1};
        c->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
        c->color_range = AVCOL_RANGE_MPEG;
        c->bit_rate = c->rc_max_rate = s.bitrate;
        c->rc_buffer_size = int(s.bitrate);
        c->max_b_frames = 0;
        c->gop_size = -1;
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        av_opt_set(c->priv_data, "forced-idr", "1", 0);
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        if (hevc) {
            c->thread_count = 1;
            av_opt_set(c->priv_data, "profile", "main", 0);
            const int workers = std::clamp(((s.height + 31) / 32 + 1) / 2, 1, cores);
            const std::string params = "log-level=error:repeat-headers=1:open-gop=0:keyint=-1:info=0:frame-threads=1:pools=" +
                                       std::to_string(workers);
            av_opt_set(c->priv_data, "x265-params", params.c_str(), 0);
        } else {
            c->thread_type = FF_THREAD_SLICE;
            c->thread_count = std::clamp(s.height / 270, 1, std::min(8, cores));
            av_opt_set(c->priv_data, "profile", "high", 0);
            av_opt_set(c->priv_data, "sc_threshold", "0", 0);
            av_opt_set(c->priv_data, "x264-params", "keyint=infinite", 0);
        }
        if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("cannot open the bare encoder");
        frame_.reset(av_frame_alloc());
        frame_->format = c->pix_fmt;
        frame_->width = s.width;
        frame_->height = s.height;
        av_frame_get_buffer(frame_.get(), 64);
        packet_.reset(av_packet_alloc());
        if (hevc)
            split_.reset(sws_getContext(s.width, s.height, AV_PIX_FMT_NV12, s.width, s.height, AV_PIX_FMT_YUV420P,
                                        SWS_POINT, nullptr, nullptr, nullptr));
    }

    // Encodes one picture; returns the seconds from sending it to having its packet.
    //
    // How the input reaches the library matters as much as a tenth of the encode: libx264 starts by
    // copying the picture into its own frame, and that copy runs at the speed of wherever the picture
    // is. `Input::byReference` hands H.264 the picture itself, as the agent does, so the library reads
    // it where the capture's thread left it; `Input::copied` copies it into the encoder's own frame on
    // this thread before the clock starts, which leaves it in this core's cache (the bench's earlier
    // baseline, kept for comparison). HEVC is always split into planes before the clock, as libx265
    // takes no NV12: the agent does that split inside its encoding stage.
    enum class Input { byReference, copied };
    double encode(const platform::PixelBuffer& picture, std::int64_t pts, std::size_t& bytes, Input input) {
        AVFrame* f = frame_.get();
        platform::ffmpeg::FramePtr wrapped;
        if (input == Input::byReference && !split_) {
            wrapped.reset(av_frame_alloc());
            f = wrapped.get();
            f->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(picture.data()), picture.size(),
                                         [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
            f->data[0] = const_cast<std::uint8_t*>(picture.luma());
            f->data[1] = const_cast<std::uint8_t*>(picture.chroma());
            f->linesize[0] = picture.lumaStride();
            f->linesize[1] = picture.chromaStride();
            f->format = AV_PIX_FMT_NV12;
            f->width = picture.width();
            f->height = picture.height();
        } else {
            copyIn(picture);
        }
        f->pts = pts;
        // A key frame every 2 s of presentation time, as the agent's streams have.
        f->pict_type = pts % 2'000'000 < 1'000'000 / stream_.fps ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const double start = clock::uptime();
        avcodec_send_frame(context_.get(), f);
        while (avcodec_receive_packet(context_.get(), packet_.get()) == 0) {
            bytes += std::size_t(packet_->size);
            av_packet_unref(packet_.get());
        }
        return clock::uptime() - start;
    }

private:
    void copyIn(const platform::PixelBuffer& picture) {
        av_frame_make_writable(frame_.get());
        if (split_) {
            const std::uint8_t* const in[2] = {picture.luma(), picture.chroma()};
            const int stride[2] = {picture.lumaStride(), picture.chromaStride()};
            sws_scale(split_.get(), in, stride, 0, picture.height(), frame_->data, frame_->linesize);
        } else {
            for (int y = 0; y < picture.height(); ++y)
                std::memcpy(frame_->data[0] + y * frame_->linesize[0], picture.luma() + y * picture.lumaStride(),
                            std::size_t(picture.width()));
            for (int y = 0; y < picture.chromaHeight(); ++y)
                std::memcpy(frame_->data[1] + y * frame_->linesize[1], picture.chroma() + y * picture.chromaStride(),
                            std::size_t(2 * picture.chromaWidth()));
        }
    }

    Stream stream_;
    platform::ffmpeg::CodecContextPtr context_;
    platform::ffmpeg::FramePtr frame_;
    platform::ffmpeg::PacketPtr packet_;
    platform::ffmpeg::ScaleContextPtr split_;
};

// The bare encoder on `frames` frames of the scene, one every frame interval. With `Input::byReference`
// each picture is drawn when its time comes by a thread of its own and handed over, as the simulated
// capture draws a picture on its own queue and delivers it, so the library reads it from the drawing
// core's cache as the agent's encoder does; with `Input::copied` this thread draws each picture and
// copies it into the encoder's frame.
std::vector<double> bareRun(const Stream& s, int frames, std::size_t& bytes, BareEncoder::Input input) {
    BareEncoder encoder(s);
    sim::DesktopScene scene(s.width, s.height);
    std::vector<platform::PixelBuffer> ring;
    for (int k = 0; k < 3; ++k) ring.emplace_back(s.width, s.height, platform::PixelBuffer::Fill::none);

    std::mutex mutex;
    std::condition_variable changed;
    int wanted = -1, drawn = -1;
    bool stop = false;
    std::thread drawer;
    if (input == BareEncoder::Input::byReference)
        drawer = std::thread([&] {
            for (int i = 0; i < frames; ++i) {
                {
                    std::unique_lock lock(mutex);
                    // Drawn when its time comes, as a capture stream draws a picture and hands it over.
                    changed.wait(lock, [&] { return stop || wanted >= i; });
                    if (stop) return;
                }
                scene.render(ring[std::size_t(i % 3)], std::uint32_t(i));
                std::lock_guard lock(mutex);
                drawn = i;
                changed.notify_all();
            }
        });

    std::vector<double> times;
    auto slot = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        platform::PixelBuffer& picture = ring[std::size_t(i % 3)];
        if (drawer.joinable()) {
            std::unique_lock lock(mutex);
            wanted = i;
            changed.notify_all();
            changed.wait(lock, [&] { return drawn >= i; });
        } else {
            scene.render(picture, std::uint32_t(i));
        }
        times.push_back(encoder.encode(picture, std::int64_t(i) * 1'000'000 / s.fps, bytes, input));
        slot += std::chrono::microseconds(1'000'000 / s.fps);
        std::this_thread::sleep_until(slot);
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
        changed.notify_all();
    }
    if (drawer.joinable()) drawer.join();
    return times;
}

struct AgentResult {
    std::vector<double> latencies;  // hand-over to last byte, seconds
    // The same road in stages, seconds: waiting for the capture queue; the capture queue's work up to
    // the submission (the frame's timestamp is taken there); the encoding, to the encoded frame; from
    // there to the main queue; from there to the last byte.
    std::vector<double> queued, submitted, encoded, toMain, out;
    std::vector<double> arrivals;   // uptime of each frame's last byte
    std::size_t bytes = 0;
};

// The agent's road for `frames` frames (or `seconds`), with the viewer reading on this thread.
AgentResult agentRun(const Stream& s, int frames) {
    AgentRig rig;
    auto content = std::make_shared<sim::CaptureContentModel>();
    content->putDisplay(sim::CaptureContentModel::makeDisplay(1, s.width, s.height));
    sim::SimCaptureKit kit(rig.queue, content);
    kit.setPicture(sim::SimCaptureKit::Source::display(1), sim::SimCaptureKit::Picture::desktop);
    platform::FfmpegVideoEncoderFactory encoders;

    std::shared_ptr<ScreenCapture> capture;
    std::uint32_t sequence = 0;
    std::mutex stagesMutex;
    std::map<std::uint64_t, std::pair<double, double>> stages;  // by timestamp: encoded, on the main queue
    ScreenCapture::Callbacks callbacks;
    callbacks.output = [&rig, &sequence, &stages, &stagesMutex](EncodedFrame frame) {
        const double encoded = clock::uptime();
        // As the coordinator does: the frame goes to the main queue, then into the viewer's stream.
        rig.queue.post([&rig, &sequence, &stages, &stagesMutex, encoded, frame = std::move(frame)]() mutable {
            {
                std::lock_guard lock(stagesMutex);
                stages[frame.timestamp] = {encoded, clock::uptime()};
            }
            if (rig.peer) rig.peer->video(++sequence, std::move(frame), nullptr);
        });
    };
    callbacks.failure = [](const std::string& message) { std::fprintf(stderr, "capture failed: %s\n", message.c_str()); };

    TlsReader reader(rig.port);
    rig.waitForPeer();
    auto captureQueue = rig.onMain([&] {
        capture = ScreenCapture::make({rig.queue, kit, encoders, [](std::uint32_t) { return 60.0; }},
                                      CaptureSource(*content->display(1)), {desktopProfile(s)}, callbacks);
        spawn(rig.queue, capture->start());
        return rig.queue.capture;
    });

    AgentResult result;
    int seen = 0;
    reader.run([&](std::uint8_t type, const std::uint8_t* body, std::size_t size, double at) {
        if (type != 2) return true;
        // The viewer's acknowledgement returns the frame's credit.
        rig.queue.post([&capture] {
            if (capture) capture->releaseEncodedFrames(1);
        });
        const std::uint64_t timestamp = readBigEndian64(body + 4);
        if (auto job = captureQueue ? captureQueue->handedOver(timestamp) : std::nullopt) {
            result.latencies.push_back(at - job->handed);
            std::lock_guard lock(stagesMutex);
            if (auto stage = stages.find(timestamp); stage != stages.end()) {
                result.queued.push_back(job->started - job->handed);
                const double submitted = double(timestamp) / 1e6;
                result.submitted.push_back(submitted - job->started);
                result.encoded.push_back(stage->second.first - submitted);
                result.toMain.push_back(stage->second.second - stage->second.first);
                result.out.push_back(at - stage->second.second);
            }
        }
        result.arrivals.push_back(at);
        result.bytes += size;
        return ++seen < frames;
    });
    rig.onMain([&] {
        capture->stop();
        capture.reset();
        return 0;
    });
    // The capture queue's last jobs hand the capture back to the main queue: they run before the rig
    // and its main queue go.
    for (int round = 0; round < 2; ++round) {
        std::promise<void> drained;
        captureQueue->async([&drained] { drained.set_value(); });
        drained.get_future().wait();
        rig.onMain([] { return 0; });
    }
    return result;
}

void captureToSocket(int frames, const std::string& only) {
    std::printf("capture → last byte on loopback TLS, %d frames of the desktop scene a stream\n", frames);
    // A stream is judged only where the bare encoder keeps up with the pictures (its p95 within the
    // interval between them): otherwise the agent's frames wait for the encoder's credit, and the
    // ratio measures that queue instead of the road.
    std::printf("%-14s %9s %9s %9s %9s %8s %8s %8s %7s %s\n", "stream", "agent p50", "agent p95", "bare p50", "bare p95",
                "×p50", "×p95", "kB/frame", "frames", "bare keeps up");
    for (const Stream& s : streams) {
        if (!only.empty() && std::string(s.name).find(only) == std::string::npos) continue;
        // Each bare form half before the agent's run and half after, so that a drift of the machine
        // during the run weighs on both sides alike.
        using Input = BareEncoder::Input;
        std::size_t bareBytes = 0;
        auto bare = bareRun(s, frames / 2, bareBytes, Input::byReference);
        auto cached = bareRun(s, frames / 2, bareBytes, Input::copied);
        auto agent = agentRun(s, frames);
        auto bareAfter = bareRun(s, frames / 2, bareBytes, Input::byReference);
        auto cachedAfter = bareRun(s, frames / 2, bareBytes, Input::copied);
        bare.insert(bare.end(), bareAfter.begin(), bareAfter.end());
        cached.insert(cached.end(), cachedAfter.begin(), cachedAfter.end());
        const double a50 = percentile(agent.latencies, 0.5), a95 = percentile(agent.latencies, 0.95);
        const double b50 = percentile(bare, 0.5), b95 = percentile(bare, 0.95);
        const double c50 = percentile(cached, 0.5), c95 = percentile(cached, 0.95);
        std::printf("%-14s %7.2fms %7.2fms %7.2fms %7.2fms %8.2f %8.2f %8.1f %7zu %s\n", s.name, a50 * 1e3, a95 * 1e3,
                    b50 * 1e3, b95 * 1e3, a50 / b50, a95 / b95, double(agent.bytes) / 1e3 / double(agent.arrivals.size()),
                    agent.arrivals.size(), b95 < 1.0 / s.fps ? "yes" : "no (not judged)");
        std::printf("%-14s bare with its input copied into its own cache first: p50 %.2f ms, p95 %.2f ms; "
                    "agent × p50 %.2f, × p95 %.2f\n",
                    "", c50 * 1e3, c95 * 1e3, a50 / c50, a95 / c95);
        std::printf("%-14s stages p50: capture queue %.3f ms, to submission %.3f ms, encoded %.3f ms, to main %.3f ms, "
                    "to last byte %.3f ms\n",
                    "", percentile(agent.queued, 0.5) * 1e3, percentile(agent.submitted, 0.5) * 1e3,
                    percentile(agent.encoded, 0.5) * 1e3,
                    percentile(agent.toMain, 0.5) * 1e3, percentile(agent.out, 0.5) * 1e3);
        std::fflush(stdout);
    }
}

void pacing(double seconds) {
    const Stream& s = streams[0];
    const int frames = int(seconds * 60) + 120;
    auto result = agentRun(s, frames);
    // Past the first two seconds (start, first key frame): the frames that left in the rest.
    std::vector<double> steady(result.arrivals.begin() + std::min<std::size_t>(120, result.arrivals.size()),
                               result.arrivals.end());
    if (steady.size() < 2) return;
    const double span = steady.back() - steady.front();
    std::vector<double> gaps;
    for (std::size_t i = 1; i < steady.size(); ++i) gaps.push_back(steady[i] - steady[i - 1]);
    std::printf("pacing, %s: %zu frames in %.2f s = %.3f frames/s; gap p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
                s.name, steady.size() - 1, span, double(steady.size() - 1) / span, percentile(gaps, 0.5) * 1e3,
                percentile(gaps, 0.95) * 1e3, *std::max_element(gaps.begin(), gaps.end()) * 1e3);
}

// ---- Framing throughput ------------------------------------------------------------------------

// Raw OpenSSL TLS 1.3 over a loopback socket: one thread writes `count` messages of `size` bytes.
double rawTls(std::size_t size, int count) {
    HostIdentity identity = HostIdentity::ephemeral();
    auto context = tls::makeServerContext(*identity.identity);
    platform::FileDescriptor listening(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listening.get(), 1);
    socklen_t length = sizeof address;
    ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    std::atomic<double> started{0};
    std::thread writer([&] {
        platform::FileDescriptor fd(::accept(listening.get(), nullptr, nullptr));
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        platform::Owned<SSL, SSL_free> session(SSL_new(context.get()));
        SSL* ssl = session.get();
        SSL_set_fd(ssl, fd.get());
        if (SSL_accept(ssl) == 1) {
            Bytes message(size, 0x42);
            message[0] = std::uint8_t((size - 4) >> 24), message[1] = std::uint8_t((size - 4) >> 16);
            message[2] = std::uint8_t((size - 4) >> 8), message[3] = std::uint8_t(size - 4), message[4] = 2;
            started = clock::uptime();
            for (int i = 0; i < count; ++i) {
                std::size_t written = 0;
                SSL_write_ex(ssl, message.data(), message.size(), &written);
            }
            SSL_shutdown(ssl);
        }
    });
    TlsReader reader(port);
    int seen = 0;
    double last = 0;
    reader.run([&](std::uint8_t, const std::uint8_t*, std::size_t, double at) {
        last = at;
        return ++seen < count;
    });
    writer.join();
    return double(size) * count / (last - started);
}

// The agent's road: Peer::video through the TLS connection, at most `window` frames in flight (the
// encoder's credit).
double lanFraming(std::size_t size, int count, int window) {
    AgentRig rig;
    TlsReader reader(rig.port);
    rig.waitForPeer();
    const std::size_t accessUnit = size - EncodedFrame::headroom;
    std::atomic<double> started{0};
    rig.onMain([&] {
        started = clock::uptime();
        auto next = std::make_shared<std::function<void()>>();
        auto sent = std::make_shared<int>(0);
        // Each frame is made when it is sent, as an encoder's output is, so that its bytes are in the
        // cache as the raw writer's one message is (frames all made beforehand would be read back from
        // memory). Making it is counted against the agent.
        *next = [&rig, count, accessUnit, next, sent] {
            if (*sent >= count) return;
            const int i = (*sent)++;
            EncodedFrame frame;
            frame.buffer.resize(EncodedFrame::headroom + accessUnit, 0x42);
            rig.peer->video(std::uint32_t(i), std::move(frame), [next] { (*next)(); });
        };
        for (int i = 0; i < window; ++i) (*next)();
        return 0;
    });
    int seen = 0;
    double last = 0;
    reader.run([&](std::uint8_t, const std::uint8_t*, std::size_t, double at) {
        last = at;
        return ++seen < count;
    });
    return double(size) * count / (last - started);
}

// Frames in flight on the agent's side: the encoder's six credits and a little slack.
constexpr int framingWindow = 8;

void framing() {
    std::printf("LAN framing through Peer and the TLS connection vs raw OpenSSL TLS 1.3, loopback\n");
    std::printf("%-8s %12s %12s %7s\n", "frame", "raw MB/s", "agent MB/s", "ratio");
    struct Size {
        const char* name;
        std::size_t bytes;
        int count;
    };
    for (Size s : {Size{"1 kB", 1000, 200'000}, Size{"16 kB", 16'000, 40'000}, Size{"200 kB", 200'000, 4'000}}) {
        // Runs in turn, the ratio taken run by run: a machine whose speed drifts moves both sides of a pair.
        std::vector<double> raw, agent, ratios;
        for (int run = 0; run < 5; ++run) {
            raw.push_back(rawTls(s.bytes, s.count));
            agent.push_back(lanFraming(s.bytes, s.count, framingWindow));
            ratios.push_back(agent.back() / raw.back());
        }
        std::printf("%-8s %12.1f %12.1f %7.2f  (ratios %.2f … %.2f)\n", s.name, percentile(raw, 0.5) / 1e6,
                    percentile(agent, 0.5) / 1e6, percentile(ratios, 0.5), percentile(ratios, 0), percentile(ratios, 1));
        std::fflush(stdout);
    }
}

}  // namespace
}  // namespace quendrift

int main(int argc, char** argv) {
    using namespace quendrift;
    platform::ffmpeg::quietLibraryLog();
    const std::string what = argc > 1 ? argv[1] : "all";
    if (what == "capture" || what == "all")
        captureToSocket(argc > 2 && what != "all" ? std::atoi(argv[2]) : 600, argc > 3 && what != "all" ? argv[3] : "");
    if (what == "framing" || what == "all") framing();
    if (what == "pacing" || what == "all") pacing(argc > 2 && what != "all" ? std::atof(argv[2]) : 60);
    // One side of the framing comparison per process, for timing whole runs from outside, in pairs:
    // lan_bench raw|lan BYTES COUNT [frames in flight]
    if ((what == "raw" || what == "lan") && argc > 3) {
        const std::size_t bytes = std::size_t(std::atol(argv[2]));
        const int count = std::atoi(argv[3]);
        const int window = argc > 4 ? std::atoi(argv[4]) : framingWindow;
        const double rate = what == "raw" ? rawTls(bytes, count) : lanFraming(bytes, count, window);
        std::printf("%s %zu B × %d: %.1f MB/s\n", what.c_str(), bytes, count, rate / 1e6);
    }
    return 0;
}
