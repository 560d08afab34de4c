// What capturing an X11 screen adds to encoding it: frames a second of the bare encoder on pictures
// captured beforehand, against the whole road per frame (a changed screen read through MIT-SHM, the
// pointer drawn in, BGRX → NV12 with libswscale into a recycled buffer, encoded), at 1080p with the
// phone's 60 fps H.264 settings, on a private Xvfb server. The screen changes before every frame (a
// large patterned window moves), so no picture is skipped as unchanged.

#include "capture/ScreenCapture.hpp"
#include "platform/PixelBufferPool.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/ffmpeg/Nv12Converter.hpp"
#include "platform/linux/x11/FrameGrabber.hpp"
#include "support/Xvfb.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quendrift {
namespace {

constexpr int width = 1920, height = 1080;
const VideoProfile profile = VideoProfile::mobile.atFramesPerSecond(60);

// The server, its moving window and the capture pieces, made once for both figures.
struct Desk {
    Desk() {
        server = testing::XvfbServer::start(width, height, why);
        if (!server) return;
        window = std::make_unique<testing::TestWindow>(server->display(), 0, 0, 1600, 900, "bench", server->pid());
        grabber = std::make_unique<platform::x11::FrameGrabber>(platform::x11::XcbConnection::open(server->display()));
    }
    // Moves the window to its next place and reads the screen into a new NV12 picture.
    platform::PixelBufferRef capture(int frame) {
        window->moveTo((frame * 7) % 300, (frame * 3) % 160);
        grabber->grabRoot(Rect{{0, 0}, {double(width), double(height)}});
        grabber->drawCursor({0, 0});
        auto picture = pool->take();
        converter.convert(grabber->pixels(), grabber->stride(), grabber->width(), grabber->height(), *picture,
                          Rect{{0, 0}, {double(width), double(height)}});
        return picture;
    }

    std::string why;
    std::unique_ptr<testing::XvfbServer> server;
    std::unique_ptr<testing::TestWindow> window;
    std::unique_ptr<platform::x11::FrameGrabber> grabber;
    platform::Nv12Converter converter;
    std::shared_ptr<platform::PixelBufferPool> pool = platform::PixelBufferPool::make(width, height);
};

Desk& desk() {
    static Desk d;
    return d;
}

// Encodes `next(i)` for every iteration, as fast as the encoder's six credits allow.
template <class Next>
void encodeAll(benchmark::State& state, Next next) {
    platform::FfmpegVideoEncoderFactory factory;
    auto encoder = ScreenCapture::makeEncoder(factory, width, height, platform::VideoCodec::h264, profile, true);
    std::mutex mutex;
    std::condition_variable returned;
    int inFlight = 0;
    std::uint64_t pts = 0;
    int frame = 0;
    for (auto _ : state) {
        auto picture = next(frame++);
        {
            std::unique_lock lock(mutex);
            returned.wait(lock, [&] { return inFlight < ScreenCapture::encodeCreditLimit; });
            ++inFlight;
        }
        pts += 16'667;
        encoder->encodeFrame(picture, pts, false, [&](int, bool, std::optional<platform::VideoEncoder::EncodedSample>) {
            std::lock_guard lock(mutex);
            --inFlight;
            returned.notify_one();
        });
    }
    std::unique_lock lock(mutex);
    returned.wait(lock, [&] { return inFlight == 0; });
    state.SetItemsProcessed(state.iterations());
    encoder->invalidate();
}

double bareSecondsPerFrame = 0;

void BareEncode1080p60(benchmark::State& state) {
    if (!desk().server) return state.SkipWithError(desk().why.c_str());
    std::vector<platform::PixelBufferRef> pictures;
    for (int i = 0; i < 60; ++i) {
        auto p = std::make_shared<platform::PixelBuffer>(width, height);
        auto captured = desk().capture(i);
        std::copy(captured->data(), captured->data() + captured->size(), p->luma());  // both planes
        pictures.push_back(p);
    }
    auto start = std::chrono::steady_clock::now();
    encodeAll(state, [&](int i) { return pictures[std::size_t(i) % pictures.size()]; });
    bareSecondsPerFrame =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
}

void X11CaptureThenEncode1080p60(benchmark::State& state) {
    if (!desk().server) return state.SkipWithError(desk().why.c_str());
    auto start = std::chrono::steady_clock::now();
    encodeAll(state, [](int i) { return desk().capture(i); });
    double perFrame =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    if (bareSecondsPerFrame > 0) state.counters["vs bare encode"] = perFrame / bareSecondsPerFrame;
}

BENCHMARK(BareEncode1080p60)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(X11CaptureThenEncode1080p60)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace quendrift

BENCHMARK_MAIN();
