// The X11 desktop's LAN road measured on a private Xvfb server, as a small driver (one run a figure):
//
//   x11_road change [changes] [nodamage]
//        a still 1080p screen on which a window moves now and then (150 to 350 ms apart, off the frame
//        clock): from the server having drawn the change to the last byte of the first frame after it
//        read by the viewer; and the process's CPU while the screen stands still. `nodamage`: the
//        server runs without the DAMAGE extension, so the capture reads and compares every picture.
//   x11_road stream WIDTH HEIGHT FPS SECONDS
//        a large window moves every frame interval: frames a second at the viewer, the process's CPU
//        (a second of CPU a second, and per delivered frame), and change → last byte.
//   x11_road screen WIDTH HEIGHT FPS SECONDS [MARKS]
//        only the server and its moving window, for measuring other programs on the same content: prints
//        the display (":N") and the server's process id on the first line, runs for SECONDS and ends.
//   x11_road receive MARKS
//        the viewer of another program's H.264 byte stream over TCP on 127.0.0.1 (the port on the
//        first line), decoding as the agent's viewer does.
//
// With MARKS, every change is numbered on screen (ChangeMarker), the viewer decodes each frame and
// reads the number, and the changes and decoded pictures go to the file MARKS; `stream` then also
// prints its measuring window and the CPU of the agent's threads and of the X server over it.
//
// The agent's side is the real one: the X11 capture (MIT-SHM reads, DAMAGE events, banded NV12
// conversion), ScreenCapture with FFmpeg's encoder at the LAN desktop settings (H.264), the frames
// posted to the production main queue and written by Peer through TLS on 127.0.0.1 to a blocking
// OpenSSL client that acknowledges each frame as a viewer does. CPU is the whole process's (capture,
// conversion, encoder, TLS, and the small viewer and mover threads); the X server's own is apart.

#include "LanRig.hpp"
#include "MarkedDecoder.hpp"

#include "capture/ScreenCapture.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/ffmpeg/Nv12Converter.hpp"
#include "platform/linux/x11/FrameGrabber.hpp"
#include "platform/linux/x11/X11CaptureKit.hpp"
#include "support/Xvfb.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace quendrift {
namespace {

using namespace bench;
using namespace std::chrono_literals;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::int64_t bitrateFor(int width, int height, int fps) {
    // The LAN desktop rates: 12 Mb/s at 1080p60, scaled with the pixels and the frame rate.
    return std::int64_t(12e6 * (double(width) * height / (1920.0 * 1080)) * (fps / 60.0));
}

// ---- Where a frame's time goes ----------------------------------------------------------------------
//
// The production converter and encoder, wrapped to note when each picture passed them: its conversion
// (on the capture thread), its submission to the encoder (on the capture queue), and its encoded frame
// (on the encoder's thread). Keyed by the picture's buffer until the submission, then by its timestamp.
struct StageLog {
    struct Frame {
        double convertStart = 0, convertEnd = 0, submitted = 0, encoded = 0;
    };
    std::mutex mutex;
    std::map<const platform::PixelBuffer*, std::pair<double, double>> converted;
    std::map<std::uint64_t, Frame> frames;  // by timestamp (microseconds)
    std::vector<double> conversions;        // when each picture's conversion started, read or not sent
    std::atomic<pid_t> captureThread{0}, encoderThread{0};
};

class TimedConverter final : public platform::PictureConverter {
public:
    explicit TimedConverter(StageLog& log) : log_(log) {}
    bool convert(const std::uint8_t* bgrx, int stride, int width, int height, platform::PixelBuffer& target,
                 const Rect& area) override {
        const double start = clock::uptime();
        const bool ok = inner_.convert(bgrx, stride, width, height, target, area);
        const double end = clock::uptime();
        log_.captureThread = pid_t(gettid());
        std::lock_guard lock(log_.mutex);
        log_.converted[&target] = {start, end};
        log_.conversions.push_back(start);
        return ok;
    }

private:
    StageLog& log_;
    platform::Nv12Converter inner_;
};

class TimedEncoder final : public platform::VideoEncoder {
public:
    TimedEncoder(std::shared_ptr<VideoEncoder> inner, StageLog& log) : inner_(std::move(inner)), log_(log) {}
    int setRealTime(bool on) override { return inner_->setRealTime(on); }
    int setAllowFrameReordering(bool allowed) override { return inner_->setAllowFrameReordering(allowed); }
    int setProfileLevel(ProfileLevel level) override { return inner_->setProfileLevel(level); }
    int setExpectedFrameRate(double fps) override { return inner_->setExpectedFrameRate(fps); }
    int setMaxKeyFrameIntervalDuration(double seconds) override { return inner_->setMaxKeyFrameIntervalDuration(seconds); }
    int setAverageBitRate(std::int64_t bits) override { return inner_->setAverageBitRate(bits); }
    int setReferenceBufferCount(int count) override { return inner_->setReferenceBufferCount(count); }
    int prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    void invalidate() override { inner_->invalidate(); }
    int encodeFrame(platform::PixelBufferRef image, std::uint64_t pts, bool key, OutputHandler handler) override {
        {
            std::lock_guard lock(log_.mutex);
            StageLog::Frame frame;
            frame.submitted = clock::uptime();
            if (auto it = log_.converted.find(image.get()); it != log_.converted.end())
                std::tie(frame.convertStart, frame.convertEnd) = it->second;
            log_.frames[pts] = frame;
        }
        return inner_->encodeFrame(std::move(image), pts, key,
                                   [&log = log_, pts, handler = std::move(handler)](int status, bool dropped,
                                                                                    std::optional<EncodedSample> sample) {
                                       log.encoderThread = pid_t(gettid());
                                       {
                                           std::lock_guard lock(log.mutex);
                                           auto& frame = log.frames[pts];
                                           frame.encoded = status == 0 && !dropped ? clock::uptime() : -clock::uptime();
                                       }
                                       handler(status, dropped, std::move(sample));
                                   });
    }

private:
    std::shared_ptr<VideoEncoder> inner_;
    StageLog& log_;
};

class TimedEncoderFactory final : public platform::VideoEncoderFactory {
public:
    explicit TimedEncoderFactory(StageLog& log) : log_(log) {}
    std::shared_ptr<platform::VideoEncoder> makeEncoder(const platform::VideoEncoder::Specification& spec) override {
        return std::make_shared<TimedEncoder>(inner_.makeEncoder(spec), log_);
    }

private:
    StageLog& log_;
    platform::FfmpegVideoEncoderFactory inner_;
};

// User and system CPU seconds of a /proc stat line (the fields after the command's closing bracket).
double statCpu(const std::string& path) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each of the process's threads so far, by thread id.
std::map<pid_t, double> threadCpu() {
    std::map<pid_t, double> out;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return out;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        out[pid_t(std::atoi(entry->d_name))] = statCpu(std::string("/proc/self/task/") + entry->d_name + "/stat");
    }
    closedir(tasks);
    return out;
}

// The agent's capture of the server's one display, sent to the viewer; the viewer reads on its own
// thread and notes each frame's capture timestamp and arrival.
class Road {
public:
    Road(const testing::XvfbServer& server, int width, int height, int fps) {
        kit_ = std::make_unique<platform::x11::X11CaptureKit>(
            rig_.queue, platform::x11::XcbConnection::open(server.display()),
            [this] { return std::make_unique<TimedConverter>(stages_); });
        reader_ = std::make_unique<TlsReader>(rig_.port);
        rig_.waitForPeer();
        ScreenCapture::Callbacks callbacks;
        callbacks.output = [this](EncodedFrame frame) {
            rig_.queue.post([this, frame = std::move(frame)]() mutable {
                if (rig_.peer) rig_.peer->video(++sequence_, std::move(frame), nullptr);
            });
        };
        callbacks.failure = [](const std::string& m) { std::fprintf(stderr, "capture failed: %s\n", m.c_str()); };
        ScreenCapture::Options options;
        options.profile = VideoProfile{width, height, fps, bitrateFor(width, height, fps), false, true, false};
        rig_.onMain([&] {
            auto content = kit_->readContent();
            if (content.displays.empty()) throw std::runtime_error("the server lists no display");
            capture_ = ScreenCapture::make({rig_.queue, *kit_, encoders_, [](std::uint32_t) { return 60.0; }},
                                           CaptureSource(content.displays[0]), options, callbacks);
            spawn(rig_.queue, capture_->start());
            return 0;
        });
        viewer_ = std::thread([this] {
            viewerThread_ = pid_t(gettid());
            reader_->run([this](std::uint8_t type, const std::uint8_t* body, std::size_t size, double at) {
                if (type != 2) return true;

                rig_.queue.post([this] {
                    if (capture_) capture_->releaseEncodedFrames(1);
                });
                std::lock_guard lock(mutex_);
                // The access unit after the sequence, timestamp and key flag.
                if (decodes_ && size > 13) decoder_.feed(body + 13, size - 13, at, &clock::uptime);
                const std::uint64_t timestamp = readBigEndian64(body + 4);
                frames_.push_back({double(timestamp) / 1e6, at, timestamp});
                return !stopping_;
            });
        });
    }
    ~Road() {
        stopping_ = true;
        rig_.onMain([&] {
            if (capture_) capture_->stop();
            capture_.reset();
            if (rig_.peer) rig_.peer->close(true);
            return 0;
        });
        viewer_.join();
        std::this_thread::sleep_for(100ms);  // the capture's queue hands its last jobs to the main queue
        rig_.onMain([] { return 0; });
    }

    struct Frame {
        double captured, arrived;  // uptime seconds
        std::uint64_t timestamp;   // microseconds, the key of the frame's stages
    };
    StageLog& stages() { return stages_; }
    // The viewer decodes each frame and reads its change marker (before frames start).
    void decode() { decodes_ = true; }
    std::vector<MarkedDecoder::Shown> shown() {
        std::lock_guard lock(mutex_);
        return decoder_.shown;
    }
    pid_t viewerThread() const { return viewerThread_; }
    std::vector<Frame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Waits until a frame captured at or after `since` has arrived; its arrival.
    std::optional<double> arrivalAfter(double since, double timeout) {
        const double end = clock::uptime() + timeout;
        while (clock::uptime() < end) {
            {
                std::lock_guard lock(mutex_);
                for (auto it = frames_.rbegin(); it != frames_.rend() && it->arrived >= since; ++it)
                    if (it->captured >= since && (it + 1 == frames_.rend() || (it + 1)->captured < since))
                        return it->arrived;
            }
            std::this_thread::sleep_for(200us);
        }
        return std::nullopt;
    }

private:
    StageLog stages_;
    AgentRig rig_;
    std::unique_ptr<platform::x11::X11CaptureKit> kit_;
    TimedEncoderFactory encoders_{stages_};
    std::shared_ptr<ScreenCapture> capture_;
    std::unique_ptr<TlsReader> reader_;
    std::thread viewer_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> decodes_{false};
    std::atomic<pid_t> viewerThread_{0};
    std::uint32_t sequence_ = 0;
    std::mutex mutex_;
    std::vector<Frame> frames_;
    MarkedDecoder decoder_;  // the viewer thread's, under mutex_
};

std::unique_ptr<testing::XvfbServer> server(int width, int height, bool damage) {
    std::string why;
    auto made = testing::XvfbServer::start(width, height, why, damage ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{"-extension", "DAMAGE"});
    if (!made) throw std::runtime_error("no Xvfb: " + why);
    return made;
}

int change(int changes, bool damage) {
    const int width = 1920, height = 1080;
    auto x = server(width, height, damage);
    testing::TestWindow window(x->display(), 200, 200, 300, 300, "bench", x->pid());
    window.sync();
    Road road(*x, width, height, 60);
    if (!road.arrivalAfter(0, 10)) throw std::runtime_error("no first frame");
    std::this_thread::sleep_for(500ms);

    // The still screen: what the capture costs when nothing changes.
    const auto framesBefore = road.frames().size();
    const double cpu0 = cpuSeconds(), t0 = clock::uptime();
    std::this_thread::sleep_for(3s);
    const double stillCpu = (cpuSeconds() - cpu0) / (clock::uptime() - t0);
    const auto stillFrames = road.frames().size() - framesBefore;

    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(150, 350);
    std::vector<double> latencies;
    int missed = 0;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        // The capture may hear of the change (and submit its picture) before the sync below returns:
        // the frame is looked for from the moment of the move, the latency counted from the sync.
        const double moved = clock::uptime();
        window.moveTo(200 + ((i + 1) % 2) * 40, 200 + ((i + 1) % 3) * 20);
        window.sync();  // the server has drawn the change
        const double changed = clock::uptime();
        if (auto arrived = road.arrivalAfter(moved, 2))
            latencies.push_back(*arrived - changed);
        else
            ++missed;
    }
    std::printf("X11 1080p60 H.264, %s: change -> last byte at the viewer over %zu changes: p50 %.1f ms, p95 %.1f ms, "
                "worst %.1f ms%s\n",
                damage ? "DAMAGE events" : "no DAMAGE (every picture read and compared)", latencies.size(),
                percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.95) * 1e3,
                latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()) * 1e3,
                missed ? (" (" + std::to_string(missed) + " changes never arrived)").c_str() : "");
    std::printf("  still screen for 3 s: CPU %.2f %% of a core, %zu frames sent\n", stillCpu * 100, stillFrames);
    return missed ? 1 : 0;
}

// Moves a large window every frame interval on `display` until `running` goes false, each change
// numbered by the marker above it; the uptime of each change (by number) once the server has drawn it.
void move(const testing::XvfbServer& x, int width, int height, int fps, const std::atomic<bool>& running,
          std::vector<double>* changes, std::atomic<pid_t>* thread = nullptr) {
    if (thread) *thread = pid_t(gettid());
    testing::TestWindow window(x.display(), 0, 0, width * 4 / 5, height * 4 / 5, "bench", x.pid());
    ChangeMarker marker(x.display());
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; running; ++i) {
        marker.show(std::uint32_t(i));
        window.moveTo((i * 7) % (width / 6), (i * 3) % (height / 6));
        window.sync();
        if (changes) changes->push_back(clock::uptime());
        next += interval;
        std::this_thread::sleep_until(next);
    }
}

// The changes (number, uptime) and the decoded pictures (uptime, change shown) to `directory`, for
// bench/figures.sh, which reads every program's the same way.
void writeMarks(const std::string& path, const std::vector<double>& changes, const std::vector<MarkedDecoder::Shown>& shown) {
    std::ofstream out(path);
    for (std::size_t i = 0; i < changes.size(); ++i) out << "change " << i << ' ' << std::fixed << changes[i] << '\n';
    for (const auto& s : shown) out << "shown " << std::fixed << s.at << ' ' << s.change << '\n';
}

int stream(int width, int height, int fps, double seconds, const std::string& marks) {
    auto x = server(width, height, true);
    std::atomic<bool> running{true};
    std::vector<double> changes;
    std::atomic<pid_t> moverThread{0};
    std::thread mover([&] { move(*x, width, height, fps, running, &changes, &moverThread); });
    int status = 0;
    // The read of a whole picture from the server (MIT-SHM) on the moving screen, before the road runs:
    // the server copies the screen into the shared segment while the capture thread waits.
    std::vector<double> grabs;
    {
        platform::x11::FrameGrabber grabber(platform::x11::XcbConnection::open(x->display()));
        for (int i = 0; i < 2 * fps; ++i) {
            const double start = clock::uptime();
            if (grabber.grabRoot(Rect{{0, 0}, {double(width), double(height)}}) ==
                platform::x11::FrameGrabber::Outcome::picture)
                grabs.push_back(clock::uptime() - start);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps));
        }
    }
    {
        Road road(*x, width, height, fps);
        if (!marks.empty()) road.decode();
        std::this_thread::sleep_for(2s);  // the stream settles
        const std::string serverStat = "/proc/" + std::to_string(x->pid()) + "/stat";
        const auto threads0 = threadCpu();
        const double cpu0 = cpuSeconds(), server0 = statCpu(serverStat), t0 = clock::uptime();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = cpuSeconds() - cpu0, t1 = clock::uptime();
        const double serverCpu = statCpu(serverStat) - server0;
        const auto threads1 = threadCpu();
        running = false;
        mover.join();
        auto frames = road.frames();
        std::vector<double> arrivals, latencies;
        for (const auto& f : frames)
            if (f.arrived >= t0 && f.arrived < t1) arrivals.push_back(f.arrived);
        // Each change made in the stretch: the first frame captured at or after it.
        for (double c : changes) {
            if (c < t0 || c >= t1 - 0.5) continue;
            auto it = std::find_if(frames.begin(), frames.end(), [c](const Road::Frame& f) { return f.captured >= c; });
            if (it != frames.end()) latencies.push_back(it->arrived - c);
        }
        const double fpsAtViewer = double(arrivals.size()) / (t1 - t0);
        std::printf("X11 %dx%d at %d fps, H.264 %.0f Mb/s, %.0f s: %.1f frames/s at the viewer, CPU %.0f %% of a core, "
                    "%.1f ms of CPU a frame; change -> last byte p50 %.1f ms, p95 %.1f ms\n",
                    width, height, fps, double(bitrateFor(width, height, fps)) / 1e6, seconds, fpsAtViewer,
                    100 * cpu / (t1 - t0), arrivals.empty() ? 0 : 1e3 * cpu / double(arrivals.size()),
                    percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.95) * 1e3);
        if (arrivals.empty()) status = 1;

        // Where the delivered frames' time went, p50 (p95) in ms; encoding starts when the picture is
        // submitted or when the encoder is done with the picture before it, whichever is later.
        std::vector<double> convert, toEncoder, waitEncoder, encoding, toViewer;
        int converted = 0, submitted = 0, encoded = 0, dropped = 0;
        {
            std::lock_guard lock(road.stages().mutex);
            const auto& log = road.stages().frames;
            for (double at : road.stages().conversions) converted += at >= t0 && at < t1;
            for (const auto& [timestamp, frame] : log) {
                if (frame.submitted < t0 || frame.submitted >= t1) continue;
                ++submitted;
                encoded += frame.encoded > 0;
                dropped += frame.encoded < 0;
            }
            double encoderFree = 0;
            std::map<std::uint64_t, double> arrivedAt;
            for (const auto& f : frames) arrivedAt[f.timestamp] = f.arrived;
            for (const auto& [timestamp, frame] : log) {
                const double done = std::abs(frame.encoded);
                const double start = std::max(frame.submitted, encoderFree);
                if (frame.encoded != 0) encoderFree = done;
                auto arrived = arrivedAt.find(timestamp);
                if (frame.encoded <= 0 || arrived == arrivedAt.end() || arrived->second < t0 || arrived->second >= t1)
                    continue;
                if (frame.convertEnd > 0) {
                    convert.push_back(frame.convertEnd - frame.convertStart);
                    toEncoder.push_back(frame.submitted - frame.convertEnd);
                }
                waitEncoder.push_back(start - frame.submitted);
                encoding.push_back(done - start);
                toViewer.push_back(arrived->second - done);
            }
        }
        auto ms = [](const std::vector<double>& v) {
            char text[64];
            std::snprintf(text, sizeof text, "%.1f (%.1f)", percentile(v, 0.5) * 1e3, percentile(v, 0.95) * 1e3);
            return std::string(text);
        };
        std::printf("  stages, ms p50 (p95): read from the server %s, NV12 conversion %s, to the encoder %s, "
                    "waiting for the encoder %s, encoding %s, to the viewer's last byte %s\n",
                    ms(grabs).c_str(), ms(convert).c_str(), ms(toEncoder).c_str(), ms(waitEncoder).c_str(),
                    ms(encoding).c_str(), ms(toViewer).c_str());
        const pid_t captureThread = road.stages().captureThread, encoderThread = road.stages().encoderThread;
        double captureCpu = 0, encoderCpu = 0, viewerCpu = 0, moverCpu = 0;
        for (const auto& [tid, seconds1] : threads1) {
            const auto before = threads0.find(tid);
            const double used = seconds1 - (before == threads0.end() ? 0 : before->second);
            if (tid == captureThread) captureCpu = used;
            if (tid == encoderThread) encoderCpu = used;
            if (tid == road.viewerThread()) viewerCpu = used;
            if (tid == moverThread) moverCpu = used;
        }
        if (!marks.empty()) {
            writeMarks(marks, changes, road.shown());
            // The agent's own CPU: the process's without the viewer (its TLS reads and the decoder) and
            // the mover, which stand for the other side and the screen's content.
            std::printf("window %.6f %.6f agent-cpu %.6f server-cpu %.6f\n", t0, t1, cpu - viewerCpu - moverCpu,
                        serverCpu);
        }
        std::printf("  pictures in the stretch: read and converted %d, submitted to the encoder %d, encoded %d, "
                    "dropped by the encoder %d (%d read and converted for nothing)\n",
                    converted, submitted, encoded, dropped, converted - encoded);
        std::printf("  X server: CPU %.1f %% of a core, %.1f ms a delivered frame\n", 100 * serverCpu / (t1 - t0),
                    arrivals.empty() ? 0 : 1e3 * serverCpu / double(arrivals.size()));
        std::printf("  CPU, %% of a core: capture thread (read, pointer, conversion's share) %.0f, encoder thread %.0f, "
                    "all other threads (conversion bands, encoder slices, TLS, viewer, mover) %.0f\n",
                    100 * captureCpu / (t1 - t0), 100 * encoderCpu / (t1 - t0),
                    100 * (cpu - captureCpu - encoderCpu) / (t1 - t0));
    }
    if (mover.joinable()) {
        running = false;
        mover.join();
    }
    return status;
}

int screen(int width, int height, int fps, double seconds, const std::string& marks) {
    auto x = server(width, height, true);
    std::printf("%s %d\n", x->display().c_str(), x->pid());
    std::fflush(stdout);
    std::atomic<bool> running{true};
    std::vector<double> changes;
    std::thread mover([&] { move(*x, width, height, fps, running, &changes); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    mover.join();
    if (!marks.empty()) writeMarks(marks, changes, {});
    return 0;
}

// A viewer of another program's H.264 stream: listens on 127.0.0.1 (the port on the first line of
// its output), takes one connection, decodes what comes (NAL units in Annex B form, as a byte stream)
// and, at its end, writes the decoded pictures to `marks`.
int receive(const std::string& marks) {
    platform::FileDescriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen");
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    platform::FileDescriptor connection(::accept(listener.get(), nullptr, nullptr));
    if (connection.get() < 0) throw std::runtime_error("no connection");
    MarkedDecoder decoder;
    // What arrived and is not decoded yet, and when each read of it ended (offset past it, time).
    std::vector<std::uint8_t> buffer;
    std::vector<std::pair<std::size_t, double>> reads;
    // Where each access unit in the buffer begins: at its first NAL unit that is not a slice, or at a
    // slice that starts the picture (first_mb_in_slice 0, whose code is the single bit 1).
    auto unitStarts = [&] {
        std::vector<std::size_t> starts;
        bool inUnit = false;
        for (std::size_t i = 0; i + 4 < buffer.size(); ++i) {
            if (buffer[i] != 0 || buffer[i + 1] != 0 || buffer[i + 2] != 1) continue;
            const std::size_t at = i > 0 && buffer[i - 1] == 0 ? i - 1 : i;
            const int type = buffer[i + 3] & 0x1f;
            const bool slice = type == 1 || type == 5;
            if (slice ? (buffer[i + 4] & 0x80) != 0 && !inUnit : !inUnit || type == 9) {
                starts.push_back(at);
                inUnit = !slice;
            }
            if (slice) inUnit = false;
            i += 3;
        }
        return starts;
    };
    // Decodes each access unit that the next one's start shows whole (and, at the end, the last one),
    // as ready when the read that brought its last byte ended.
    auto decodeWhole = [&](bool atEnd) {
        auto starts = unitStarts();
        if (atEnd) starts.push_back(buffer.size());
        if (starts.size() < 2) return;
        for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
            const std::size_t end = starts[k + 1];
            auto last = std::find_if(reads.begin(), reads.end(), [&](const auto& r) { return r.first >= end; });
            decoder.feed(buffer.data() + starts[k], end - starts[k], last == reads.end() ? clock::uptime() : last->second,
                         &clock::uptime);
        }
        const std::size_t whole = starts.back();
        buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(whole));
        std::erase_if(reads, [&](const auto& r) { return r.first <= whole; });
        for (auto& r : reads) r.first -= whole;
    };
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(connection.get(), chunk, sizeof chunk);
        if (got <= 0) break;
        buffer.insert(buffer.end(), chunk, chunk + got);
        reads.emplace_back(buffer.size(), clock::uptime());
        decodeWhole(false);
    }
    decodeWhole(true);
    writeMarks(marks, {}, decoder.shown);
    return 0;
}

}  // namespace
}  // namespace quendrift

int main(int argc, char** argv) {
    using namespace quendrift;
    const std::string what = argc > 1 ? argv[1] : "";
    try {
        if (what == "change")
            return change(argc > 2 ? std::max(5, std::atoi(argv[2])) : 40, !(argc > 3 && std::string(argv[3]) == "nodamage"));
        if ((what == "stream" || what == "screen") && argc > 5) {
            const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), fps = std::atoi(argv[4]);
            const double seconds = std::atof(argv[5]);
            const std::string marks = argc > 6 ? argv[6] : "";
            if (w < 64 || h < 64 || fps < 1 || seconds <= 0) throw std::runtime_error("bad size, rate or length");
            return what == "stream" ? stream(w, h, fps, seconds, marks) : screen(w, h, fps, seconds, marks);
        }
        if (what == "receive" && argc > 2) return receive(argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "x11_road: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: x11_road change [changes] [nodamage] | stream|screen WIDTH HEIGHT FPS SECONDS [MARKS] | "
                         "receive MARKS\n");
    return 2;
}
