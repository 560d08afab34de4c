// The WebRTC road's video measured on this machine, as a small driver (one paced run per figure):
//
//   rtc_bench [frames]
//
// The agent's side is the production engine (GStreamer's webrtcbin, libnice, our libx264 encoder):
// the desktop scene at 1080p60 is handed to the engine's video source at the capture's pace, encoded,
// packetized and sent over DTLS-SRTP on 127.0.0.1 to a second webrtcbin whose jitter buffer holds
// nothing back; each frame's time runs from the hand-over to the viewer holding its access unit. The
// bare encoder (the same frame encoder called directly, one frame at a time) runs on the same frames
// before and after, as `lan_bench capture` measures the LAN road against it: the two ratios compare
// the roads. Each timed frame carries its number as a frame token (the window-position wrapper writes
// it into the access unit, as for a shared window), so an access unit is matched to its frame by what
// it carries, never by its place: a frame the viewer gets twice or out of order counts once.

#include "WebrtcbinViewer.hpp"

#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/sim/DesktopScene.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "platform/webrtc/gst/GstEngine.hpp"
#include "webrtc/RTCFrameIdentityCodec.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quendrift {
namespace {

namespace rtc = platform::webrtc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr std::int64_t frameNs = 16'666'667;
constexpr std::int64_t bitrate = 10'000'000;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

template <typename T>
T awaited(std::future<T> future) {
    if (future.wait_for(15s) != std::future_status::ready) throw std::runtime_error("the engine did not complete");
    return future.get();
}

class Quiet final : public rtc::PeerConnectionObserver {
public:
    void onSelectedCandidatePairChanged(rtc::PeerConnection&, const rtc::IceCandidate&, const rtc::IceCandidate&) override {}
    void onIceConnectionStateChange(rtc::PeerConnection&, rtc::IceConnectionState state) override {
        std::lock_guard lock(mutex);
        connected = connected || state == rtc::IceConnectionState::connected || state == rtc::IceConnectionState::completed;
        changed.notify_all();
    }
    void onIceGatheringStateChange(rtc::PeerConnection&, rtc::IceGatheringState state) override {
        std::lock_guard lock(mutex);
        gathered = gathered || state == rtc::IceGatheringState::complete;
        changed.notify_all();
    }
    void onIceCandidate(rtc::PeerConnection&, const rtc::IceCandidate&) override {}
    void onDataChannel(rtc::PeerConnection&, std::shared_ptr<rtc::DataChannel>) override {}

    bool waitFor(bool Quiet::*flag) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 15s, [&] { return this->*flag; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    bool gathered = false;
};

// The bare encoder: one frame at a time at the capture's pace, the time from the call to its access unit.
std::vector<double> bareEncoder(const std::vector<platform::PixelBufferRef>& frames, std::size_t& bytes) {
    rtc::H264FrameEncoderFactory factory(std::make_shared<platform::FfmpegVideoEncoderFactory>());
    auto encoder = factory.createEncoder(rtc::H264FrameEncoderFactory::h264());
    std::mutex mutex;
    std::condition_variable done;
    int delivered = 0;
    encoder->setCallback([&](rtc::EncodedImage& image) {
        std::lock_guard lock(mutex);
        bytes += image.data.size();
        ++delivered;
        done.notify_all();
        return 0;
    });
    rtc::FrameEncoderSettings settings{width, height, 60, bitrate};
    if (encoder->startEncode(settings, 1) != 0) throw std::runtime_error("the encoder did not start");
    std::vector<double> times;
    const auto paced = Clock::now();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // At the capture's pace, as the road gets its frames: an encoder fed back to back keeps its
        // threads awake and its cores to itself, which a live stream never does.
        std::this_thread::sleep_until(paced + std::chrono::nanoseconds(std::int64_t(i) * frameNs));
        rtc::VideoFrame frame;
        frame.pixels = frames[i];
        frame.timestampNs = std::int64_t(i) * frameNs;
        frame.rtpTimestamp = rtc::rtpTimestamp(frame.timestampNs);
        const auto start = Clock::now();
        std::unique_lock lock(mutex);
        const int before = delivered;
        lock.unlock();
        encoder->encode(frame, i == 0);
        lock.lock();
        done.wait_for(lock, 1s, [&] { return delivered > before; });
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    encoder->release();
    return times;
}

int run(int count) {
    if (auto missing = rtc::gst::GstEngine::missingElement()) {
        std::fprintf(stderr, "GStreamer lacks %s\n", missing->c_str());
        return 1;
    }
    sim::DesktopScene scene(width, height);
    std::vector<platform::PixelBufferRef> frames;
    for (int i = 0; i < count; ++i) {
        auto picture = std::make_shared<platform::PixelBuffer>(width, height);
        scene.render(*picture, std::uint32_t(i));
        frames.push_back(picture);
    }

    testing::WebrtcbinViewer::Options viewerOptions;
    viewerOptions.videoCodecs = {{102, "H264", "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1"}};
    viewerOptions.channels.clear();
    viewerOptions.latencyMs = 0;
    testing::WebrtcbinViewer viewer(viewerOptions);

    auto engine = rtc::gst::GstEngine::make({std::vector<std::string>{"127.0.0.1"}});
    rtc::FactoryOptions factoryOptions;
    factoryOptions.encoderFactory = std::make_shared<RTCFrameIdentityEncoderFactory>(
        std::make_shared<rtc::H264FrameEncoderFactory>(std::make_shared<platform::FfmpegVideoEncoderFactory>()));
    auto factory = engine->makeFactory(factoryOptions);
    auto observer = std::make_shared<Quiet>();
    auto source = factory->makeScreenCastVideoSource();
    auto connection = factory->makePeerConnection({}, observer);
    auto sender = connection->addTrack(factory->makeVideoTrack(source, "screen"), {"bench"});
    const auto offer = viewer.offer();
    std::promise<std::optional<std::string>> remote;
    connection->setRemoteDescription({rtc::SdpType::offer, offer}, [&](auto error) { remote.set_value(error); });
    if (awaited(remote.get_future())) throw std::runtime_error("offer refused");
    std::promise<std::optional<rtc::SessionDescription>> made;
    connection->createAnswer([&](auto answer, std::string) { made.set_value(answer); });
    auto answer = awaited(made.get_future());
    if (!answer) throw std::runtime_error("no answer");
    std::promise<std::optional<std::string>> local;
    connection->setLocalDescription(*answer, [&](auto error) { local.set_value(error); });
    if (awaited(local.get_future())) throw std::runtime_error("answer refused");
    if (!observer->waitFor(&Quiet::gathered)) throw std::runtime_error("no gathering");
    if (viewer.setAnswer(connection->localDescription()->sdp)) throw std::runtime_error("the viewer refused");
    if (!observer->waitFor(&Quiet::connected)) throw std::runtime_error("no ICE");
    auto parameters = sender->parameters();
    parameters.encodings.at(0).maxBitrateBps = bitrate;
    parameters.encodings.at(0).maxFramerate = 60;
    sender->setParameters(parameters);
    source->adaptOutputFormat(width, height, 60);

    std::size_t bareBytes = 0;
    const auto bareBefore = bareEncoder({frames.begin(), frames.begin() + count / 2}, bareBytes);

    // The DTLS handshake ends a moment after ICE: the first frame waits until video flows.
    std::uint32_t warmup = 0;
    while (viewer.accessUnits().empty() && warmup < 600) {
        rtc::VideoFrame frame;
        frame.pixels = frames[0];
        frame.timestampNs = std::int64_t(warmup++) * frameNs;
        source->capture(frame);
        std::this_thread::sleep_for(std::chrono::nanoseconds(frameNs));
    }
    std::this_thread::sleep_for(200ms);
    const auto already = viewer.arrivals().size();

    std::vector<Clock::time_point> handed;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(std::int64_t(i) * frameNs));
        rtc::VideoFrame frame;
        frame.pixels = frames[std::size_t(i)];
        frame.timestampNs = std::int64_t(warmup + 30 + std::uint32_t(i)) * frameNs;
        frame.frameToken = std::uint64_t(i) + 1;
        handed.push_back(Clock::now());
        source->capture(frame);
    }
    // Each frame's first access unit, found by the token it carries.
    std::vector<std::optional<Clock::time_point>> arrivedAt(static_cast<std::size_t>(count));
    std::vector<std::optional<std::size_t>> unitOf(static_cast<std::size_t>(count));
    int arrived = 0, repeated = 0;
    auto match = [&] {
        const auto units = viewer.accessUnits();
        const auto arrivals = viewer.arrivals();
        arrived = repeated = 0;
        std::fill(arrivedAt.begin(), arrivedAt.end(), std::nullopt);
        std::fill(unitOf.begin(), unitOf.end(), std::nullopt);
        for (std::size_t u = already; u < units.size() && u < arrivals.size(); ++u) {
            auto token = RTCFrameIdentityCodec::token(units[u]);
            if (!token || *token < 1 || *token > std::uint64_t(count)) continue;
            auto& at = arrivedAt[std::size_t(*token - 1)];
            if (at) {
                ++repeated;
                continue;
            }
            at = arrivals[u];
            unitOf[std::size_t(*token - 1)] = u;
            ++arrived;
        }
        return arrived == count;
    };
    viewer.waitUntil(match, 5s);
    match();
    const auto bareAfter = bareEncoder({frames.begin() + count / 2, frames.end()}, bareBytes);
    connection->close();

    if (repeated > 0) std::printf("%d access units arrived again; each frame counts its first\n", repeated);
    // Frames lost on the way (a loaded machine drops some) are counted beside the figures, which are over
    // those that arrived: a figure with its losses says more than none. Only a road that delivered
    // nothing has no figure.
    if (arrived == 0) {
        std::printf("frames handed %d, none arrived: no per-frame figure\n", count);
        return 1;
    }
    if (arrived < count)
        std::printf("frames handed %d, arrived %d, lost %d (%.1f %%): figures over those that arrived\n", count, arrived,
                    count - arrived, 100.0 * double(count - arrived) / double(count));
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::vector<double> road, wireFirst, wireLast;
    std::size_t roadBytes = 0;
    const auto units = viewer.accessUnits();
    for (std::size_t i = 0; i < std::size_t(count); ++i) {
        if (const auto& at = arrivedAt[i]) road.push_back(ms(*at - handed[i]));
        if (unitOf[i]) roadBytes += units[*unitOf[i]].size();
        if (!unitOf[i]) continue;
        if (auto wire = viewer.wireArrival(*unitOf[i])) {
            wireFirst.push_back(ms(wire->first - handed[i]));
            wireLast.push_back(ms(wire->last - handed[i]));
        }
    }
    std::vector<double> bare = bareBefore;
    bare.insert(bare.end(), bareAfter.begin(), bareAfter.end());
    const double roadP50 = percentile(road, 0.5), roadP95 = percentile(road, 0.95);
    const double bareP50 = percentile(bare, 0.5), bareP95 = percentile(bare, 0.95);
    std::printf("1080p60 H.264 (baseline, 10 Mb/s), %d frames\n", count);
    std::printf("  capture -> viewer's access unit: p50 %.2f ms  p95 %.2f ms\n", roadP50, roadP95);
    std::printf("  bare encoder:                    p50 %.2f ms  p95 %.2f ms\n", bareP50, bareP95);
    std::printf("  ratio: p50 %.2f  p95 %.2f\n", roadP50 / bareP50, roadP95 / bareP95);
    std::printf("  kB a frame: road %.1f, bare %.1f\n", double(roadBytes) / 1e3 / double(std::max<std::size_t>(1, road.size())),
                double(bareBytes) / 1e3 / double(std::max<std::size_t>(1, bare.size())));
    // The sender's share: the frame's packets as read from the viewer's socket, before its SRTP, jitter
    // buffer and depacketizer (the LAN road's figure ends at the viewer's read of the last byte).
    if (wireLast.size() >= road.size() * 9 / 10) {
        const double lastP50 = percentile(wireLast, 0.5), lastP95 = percentile(wireLast, 0.95);
        std::printf("  capture -> first RTP packet read: p50 %.2f ms  p95 %.2f ms\n", percentile(wireFirst, 0.5),
                    percentile(wireFirst, 0.95));
        std::printf("  capture -> last RTP packet read:  p50 %.2f ms  p95 %.2f ms  (%zu frames)\n", lastP50, lastP95,
                    wireLast.size());
        std::printf("  ratio of capture -> last RTP packet: p50 %.2f  p95 %.2f\n", lastP50 / bareP50, lastP95 / bareP95);
    } else {
        std::printf("  the packets of only %zu frames were seen on the viewer's socket: no packet figure\n",
                    wireLast.size());
    }
    return 0;
}

}  // namespace
}  // namespace quendrift

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
    try {
        return quendrift::run(frames);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rtc_bench: %s\n", error.what());
        return 1;
    }
}
