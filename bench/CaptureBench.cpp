// Encoding speed on this machine, with the agent's own encoder settings: how many frames a second the
// encoder turns out on the desktop scene when fed as fast as its six credits allow (pictures prepared
// beforehand). The latency of the whole road, capture to socket, is lan_bench's to measure.

#include "capture/ScreenCapture.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/ffmpeg/Nv12Converter.hpp"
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
                                 if (sample && sample->annexB) bytes += sample->annexB->size() - EncodedFrame::headroom;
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

}  // namespace
}  // namespace quendrift

// The X11 capture's conversion of a BGRX picture into the encoder's NV12, as it is (no scaling), on one
// thread and on the threads the converter chooses for the size.
void ConvertToNv12(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1)), threads = int(state.range(2));
    const int stride = width * 4;
    std::vector<std::uint8_t> bgrx(std::size_t(stride) * height);
    for (std::size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = std::uint8_t(i * 2654435761u >> 13);
    quendrift::platform::PixelBuffer picture(width, height);
    quendrift::platform::Nv12Converter converter(threads);
    const quendrift::Rect area{{0, 0}, {double(width), double(height)}};
    for (auto _ : state) benchmark::DoNotOptimize(converter.convert(bgrx.data(), stride, width, height, picture, area));
    state.SetLabel(std::to_string(threads ? threads : quendrift::platform::Nv12Converter::threadsFor(std::int64_t(width) * height)) +
                   " threads");
}
BENCHMARK(ConvertToNv12)
    ->Args({1920, 1080, 1})->Args({1920, 1080, 0})
    ->Args({2560, 1440, 1})->Args({2560, 1440, 0})
    ->Args({3840, 2160, 1})->Args({3840, 2160, 0})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
