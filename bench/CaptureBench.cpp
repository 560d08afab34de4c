// Capture and encoding speed on this machine, with the agent's own encoder settings:
//   - EncodedFramesPerSecond: how many frames a second the encoder turns out when fed as fast as its
//     six credits allow (pictures prepared beforehand);
//   - CaptureToEncodedLatency: from a captured picture entering the capture to its encoded frame
//     leaving the encoder, at a steady 60 pictures a second.

#include "capture/ScreenCapture.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/sim/DesktopScene.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimCaptureKit.hpp"
#include "platform/sim/TestPicture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quendrift {
namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
    const char* name;
    int width, height;
    VideoProfile profile;
    platform::VideoCodec codec = platform::VideoCodec::h264;
};

// The 60 fps streams the agent sends: a phone at full HD (mobile profile at 60 fps), and a LAN desktop
// viewer at 1080 and 1440 lines in H.264 and HEVC.
const Stream streams[] = {
    {"mobile 1080p60", 1920, 1080, VideoProfile::mobile.atFramesPerSecond(60)},
    {"desktop 1080p60", 1920, 1080, VideoProfile{1920, 1080, 60, 12'000'000, false, true, false}},
    {"desktop 1440p60", 2560, 1440, VideoProfile{2560, 1440, 60, 25'000'000, false, true, false}},
    {"desktop 1080p60 hevc", 1920, 1080, VideoProfile{1920, 1080, 60, 12'000'000, true, true, false},
     platform::VideoCodec::hevc},
    {"desktop 1440p60 hevc", 2560, 1440, VideoProfile{2560, 1440, 60, 25'000'000, true, true, false},
     platform::VideoCodec::hevc},
};

void EncodedFramesPerSecond(benchmark::State& state) {
    const Stream& s = streams[state.range(0)];
    state.SetLabel(s.name);
    platform::FfmpegVideoEncoderFactory factory;
    const bool lowLatency = !s.profile.desktop;
    auto encoder = ScreenCapture::makeEncoder(factory, s.width, s.height, s.codec, s.profile, lowLatency);
    std::vector<platform::PixelBufferRef> pictures;
    sim::DesktopScene scene(s.width, s.height);
    for (std::uint32_t i = 0; i < 60; ++i) {
        auto p = std::make_shared<platform::PixelBuffer>(s.width, s.height);
        scene.render(*p, i);
        pictures.push_back(p);
    }
    std::mutex mutex;
    std::condition_variable returned;
    int inFlight = 0;
    std::uint64_t pts = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        {
            std::unique_lock lock(mutex);
            returned.wait(lock, [&] { return inFlight < ScreenCapture::encodeCreditLimit; });
            ++inFlight;
        }
        pts += 16'667;
        encoder->encodeFrame(pictures[pts / 16'667 % pictures.size()], pts, false,
                             [&](int, bool, std::optional<platform::VideoEncoder::EncodedSample> sample) {
                                 std::lock_guard lock(mutex);
                                 if (sample && sample->data) bytes += sample->data->size();
                                 --inFlight;
                                 returned.notify_one();
                             });
    }
    std::unique_lock lock(mutex);
    returned.wait(lock, [&] { return inFlight == 0; });
    state.SetItemsProcessed(state.iterations());
    state.counters["kB/frame"] = double(bytes) / 1000 / double(state.iterations());
    encoder->invalidate();
}
BENCHMARK(EncodedFramesPerSecond)->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void CaptureToEncodedLatency(benchmark::State& state) {
    const Stream& s = streams[state.range(0)];
    state.SetLabel(s.name);
    sim::ManualQueue queue;
    auto content = std::make_shared<sim::CaptureContentModel>();
    content->putDisplay(sim::CaptureContentModel::makeDisplay(1, s.width, s.height));
    sim::SimCaptureKit kit(queue, content);
    kit.setManualPictures(true);
    platform::FfmpegVideoEncoderFactory encoders;
    std::atomic<std::int64_t> encodedAt{0};
    std::atomic<int> encoded{0};
    ScreenCapture::Callbacks callbacks;
    callbacks.output = [&](EncodedFrame) {
        encodedAt = Clock::now().time_since_epoch().count();
        queue.post([&] { ++encoded; });
    };
    auto capture = ScreenCapture::make({queue, kit, encoders, nullptr}, CaptureSource(*content->display(1)),
                                       {s.profile}, callbacks);
    spawn(queue, capture->start());
    queue.runUntilIdle();

    std::vector<double> latencies;
    auto slot = Clock::now();
    for (auto _ : state) {
        const int before = encoded;
        kit.deliverPicture(sim::SimCaptureKit::Source::display(1));  // rendered: the picture is captured
        const auto captured = Clock::now();
        queue.runUntil([&] { return encoded > before; }, 10);
        const double seconds =
            std::chrono::duration<double>(Clock::duration(encodedAt.load()) - captured.time_since_epoch()).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds);
        capture->releaseEncodedFrames(1);
        slot += std::chrono::microseconds(16'667);  // the next picture of a 60 Hz display
        std::this_thread::sleep_until(slot);
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100] * 1000;
    state.counters["max_ms"] = latencies.back() * 1000;
    capture->stop();
    queue.runUntilIdle();
}
BENCHMARK(CaptureToEncodedLatency)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
}  // namespace quendrift

BENCHMARK_MAIN();
