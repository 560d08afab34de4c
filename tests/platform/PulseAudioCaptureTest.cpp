// The PulseAudio sound layer against a real daemon: the test starts a private PulseAudio server with a
// null sink on a socket in a temporary folder, plays tones into it with `pacat` (each tone its own
// process, standing for an application), and checks what the layer hears. Where the daemon or the
// tools cannot run, the tests are skipped and say why.

#include "platform/linux/sound/PulseAudioCapture.hpp"

#include "platform/SerialQueue.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>

namespace quendrift::platform {
namespace {

using testing::Child;

constexpr const char* daemonPath = "/usr/bin/pulseaudio";
constexpr const char* pacatPath = "/usr/bin/pacat";
constexpr const char* pactlPath = "/usr/bin/pactl";

// Everything a stream delivered, as left-channel samples, with the formats it saw.
class Recorder {
public:
    AudioCapture::Handler handler() {
        return [this](const AudioSampleBuffer& buffer) {
            std::lock_guard lock(mutex_);
            ++buffers_;
            if (!buffer.format || *buffer.format != AudioSampleBuffer::Format{} || !buffer.buffers ||
                buffer.buffers->size() != 1) {
                ++unexpected_;
                return;
            }
            const auto& data = buffer.buffers->front().data;
            for (std::int64_t i = 0; i < buffer.sampleCount; ++i) {
                float left;
                std::memcpy(&left, data.data() + i * 8, 4);
                // Silence before the tone reaches the monitor is not part of what is measured.
                if (left == 0 && left_.empty()) continue;
                left_.push_back(left);
            }
            changed_.notify_all();
        };
    }

    AudioCapture::Ended ended() {
        return [this](const std::string& reason) {
            std::lock_guard lock(mutex_);
            endings_.push_back(reason);
            changed_.notify_all();
        };
    }
    // Waits (real time, bounded) until the stream reported its end.
    bool waitForEnd(double seconds = 10) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !endings_.empty(); });
    }
    std::vector<std::string> endings() const {
        std::lock_guard lock(mutex_);
        return endings_;
    }

    // Waits (real time: the daemon plays in real time) until `frames` sounding frames arrived.
    bool waitFor(std::size_t frames, double seconds = 10) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return left_.size() >= frames; });
    }
    std::vector<float> left() const {
        std::lock_guard lock(mutex_);
        return left_;
    }
    int buffers() const {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    int unexpected() const {
        std::lock_guard lock(mutex_);
        return unexpected_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> left_;
    std::vector<std::string> endings_;
    int buffers_ = 0;
    int unexpected_ = 0;
};

// A serial queue that counts the jobs handed to it and can be held shut, so that a test sees jobs
// that were queued but have not run yet.
class GatedQueue final : public SerialQueue {
public:
    void async(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            ++queued_;
        }
        changed_.notify_all();
        inner_.async(std::move(fn));
    }
    const std::string& label() const override { return inner_.label(); }
    bool isCurrent() const override { return inner_.isCurrent(); }

    // Returns once every job queued before it has run and a job holding the queue runs.
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        holding_ = false;
        lock.unlock();
        inner_.async([this] {
            std::unique_lock lock(mutex_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        });
        lock.lock();
        changed_.wait(lock, [&] { return holding_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Returns once every job queued so far has run.
    void drain() {
        std::promise<void> done;
        inner_.async([&] { done.set_value(); });
        done.get_future().wait();
    }
    int queued() const {
        std::lock_guard lock(mutex_);
        return queued_;
    }
    // Waits (real time, bounded) until `count` jobs were queued in all.
    bool waitForQueued(int count, double seconds = 10) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return queued_ >= count; });
    }

private:
    ThreadSerialQueue inner_{"dev.quendrift.app-audio"};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int queued_ = 0;
    bool held_ = false;
    bool holding_ = false;
};

// The strength of one frequency in the samples (Goertzel), as an amplitude relative to full scale.
double strength(const std::vector<float>& samples, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / 48000;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

class PulseAudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {daemonPath, pacatPath, pactlPath})
            if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        socket_ = (dir_ / "native").string();
        server_ = "unix:" + socket_;
        const std::string home = dir_.path().string();
        daemon_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/env", "HOME=" + home, "XDG_RUNTIME_DIR=" + home, "PULSE_RUNTIME_PATH=" + home,
            "PULSE_STATE_PATH=" + home, daemonPath, "-n", "--daemonize=no", "--exit-idle-time=-1",
            "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
            "-L", "module-null-sink sink_name=quendrift_test rate=48000 channels=2",
            "-L", "module-null-sink sink_name=quendrift_headphones rate=48000 channels=2",
            "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Child({pactlPath, "--server=" + server_, "info"}).exitCode() != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                GTEST_SKIP() << "the private PulseAudio daemon did not start here:\n"
                             << (daemon_->lineMatching([](auto&) { return false; }, 0.1), daemon_->transcript());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // A process playing a sine tone of `frequency` Hz at half scale into the null sink, after `delay`
    // seconds: the same process (the shell execs the player), or with `child` a child of it (the shell
    // waits for the player it started, as a browser plays from a child process).
    std::unique_ptr<Child> playTone(double frequency, double delay = 0, bool child = false) {
        const auto path = dir_ / ("tone-" + std::to_string(int(frequency)) + ".raw");
        {
            std::vector<float> samples(48000 * 2 * 20);  // 20 s: longer than any test here
            for (std::size_t i = 0; i < samples.size() / 2; ++i)
                samples[2 * i] = samples[2 * i + 1] =
                    float(0.5 * std::sin(2 * std::numbers::pi * frequency * double(i) / 48000));
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
        }
        const std::string player = std::string(pacatPath) + " --server=" + server_ +
                                   " --playback --raw --format=float32le --rate=48000 --channels=2"
                                   " --device=quendrift_test";
        const std::string command = "sleep " + std::to_string(delay) + "; " +
                                    (child ? player + " < '" + path.string() + "' & wait" : "exec " + player);
        return std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", command}, path.string());
    }

    // The lines of a pactl listing.
    std::vector<std::string> pactl(std::vector<std::string> arguments) {
        std::vector<std::string> argv{pactlPath, "--server=" + server_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Child tool(argv);
        std::vector<std::string> lines;
        while (auto line = tool.lineMatching([](const std::string&) { return true; }, 5)) lines.push_back(*line);
        EXPECT_EQ(tool.exitCode(5), 0) << tool.transcript();
        return lines;
    }

    testing::TempDir dir_;
    std::string socket_;
    std::string server_;
    std::unique_ptr<Child> daemon_;
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<ThreadSerialQueue>("dev.quendrift.app-audio");
};

TEST_F(PulseAudioCaptureTest, AnApplicationIsHeardAloneAndTheSystemHearsEverything) {
    PulseAudioCapture audio(server_);
    auto high = playTone(1000);
    auto low = playTone(440);
    ASSERT_TRUE(high->running() && low->running());

    Recorder application, system;
    auto applicationStream = audio.open(AudioCapture::Target::application(high->pid()), queue_, application.handler());
    auto systemStream = audio.open(AudioCapture::Target::system(), queue_, system.handler());
    ASSERT_TRUE(application.waitFor(24000)) << "no sound of the application reached the stream";
    ASSERT_TRUE(system.waitFor(24000)) << "no system sound reached the stream";
    EXPECT_EQ(application.unexpected(), 0) << "every buffer is 48 kHz interleaved float stereo";

    auto heard = application.left();
    heard.resize(24000);
    EXPECT_NEAR(strength(heard, 1000), 0.5, 0.1) << "the application's tone";
    EXPECT_LT(strength(heard, 440), 0.02) << "the other application is not heard";

    auto mixed = system.left();
    mixed.resize(24000);
    EXPECT_GT(strength(mixed, 1000), 0.3);
    EXPECT_GT(strength(mixed, 440), 0.3);

    systemStream->stop();
    applicationStream->stop();
}

// Buffers the layer queued before a stream stopped never reach the handler afterwards: the queue is
// held while the tone keeps coming, so deliveries wait on it when stop() is called.
TEST_F(PulseAudioCaptureTest, NothingArrivesAfterStop) {
    PulseAudioCapture audio(server_);
    auto tone = playTone(1000);
    auto queue = std::make_shared<GatedQueue>();
    Recorder recorder;
    auto stream = audio.open(AudioCapture::Target::application(tone->pid()), queue, recorder.handler());
    ASSERT_TRUE(recorder.waitFor(4800)) << "no sound of the application reached the stream";

    queue->hold();
    const int buffers = recorder.buffers();
    ASSERT_TRUE(queue->waitForQueued(queue->queued() + 3)) << "the layer queued no further sound";
    stream->stop();
    queue->release();
    queue->drain();
    EXPECT_EQ(recorder.buffers(), buffers) << "buffers queued before stop were handed on after it";
}

TEST_F(PulseAudioCaptureTest, AnApplicationThatStartsPlayingLaterIsPickedUp) {
    PulseAudioCapture audio(server_);
    // A process that never plays: its stream stays silent while the other one hears its tone.
    Recorder nobody;
    auto silent = audio.open(AudioCapture::Target::application(999999), queue_, nobody.handler());

    auto tone = playTone(660, 0.5);
    Recorder recorder;
    auto stream = audio.open(AudioCapture::Target::application(tone->pid()), queue_, recorder.handler());
    ASSERT_TRUE(recorder.waitFor(9600)) << "the sink input that appeared later was not followed";
    auto heard = recorder.left();
    heard.resize(9600);
    EXPECT_NEAR(strength(heard, 660), 0.5, 0.1);
    stream->stop();

    EXPECT_EQ(nobody.buffers(), 0) << "the stream of a process that plays nothing heard another one";
    silent->stop();
}

// A stream moved to another output (headphones plugged in, or `pactl move-sink-input`) is heard there;
// the monitor of the old output would hear nothing more.
TEST_F(PulseAudioCaptureTest, AStreamMovedToAnotherOutputIsFollowedThere) {
    PulseAudioCapture audio(server_);
    auto tone = playTone(880);
    Recorder recorder;
    auto stream = audio.open(AudioCapture::Target::application(tone->pid()), queue_, recorder.handler(),
                             recorder.ended());
    ASSERT_TRUE(recorder.waitFor(4800)) << "no sound of the application reached the stream";

    auto inputs = pactl({"list", "short", "sink-inputs"});
    ASSERT_EQ(inputs.size(), 1u);
    const std::string index = inputs.front().substr(0, inputs.front().find('\t'));
    pactl({"move-sink-input", index, "quendrift_headphones"});
    const std::size_t moved = recorder.left().size();
    ASSERT_TRUE(recorder.waitFor(moved + 24000)) << "the sound was not followed to the other output";
    auto after = recorder.left();
    std::vector<float> heard(after.end() - 9600, after.end());
    EXPECT_NEAR(strength(heard, 880), 0.5, 0.1);
    EXPECT_TRUE(recorder.endings().empty());
    stream->stop();
}

// An application's sound includes what its child processes play.
TEST_F(PulseAudioCaptureTest, AChildProcessesSoundIsTheApplications) {
    PulseAudioCapture audio(server_);
    auto application = playTone(550, 0, true);
    Recorder recorder;
    auto stream = audio.open(AudioCapture::Target::application(application->pid()), queue_, recorder.handler());
    ASSERT_TRUE(recorder.waitFor(9600)) << "the child's sink input was not taken as the application's";
    auto heard = recorder.left();
    heard.resize(9600);
    EXPECT_NEAR(strength(heard, 550), 0.5, 0.1);
    stream->stop();
}

// A server that goes away ends the stream, and says why, once.
TEST_F(PulseAudioCaptureTest, AServerThatGoesAwayEndsTheStream) {
    PulseAudioCapture audio(server_);
    Recorder recorder;
    auto stream = audio.open(AudioCapture::Target::system(), queue_, recorder.handler(), recorder.ended());
    daemon_.reset();
    ASSERT_TRUE(recorder.waitForEnd()) << "the stream did not report the server's end";
    stream->stop();
    auto endings = recorder.endings();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_NE(endings.front().find("sound server"), std::string::npos) << endings.front();
}

TEST(PulseAudioCapture, WithoutAServerNoStreamOpens) {
    testing::TempDir dir;
    PulseAudioCapture audio("unix:" + (dir / "nothing-here").string());
    auto queue = std::make_shared<ThreadSerialQueue>("dev.quendrift.app-audio");
    Recorder recorder;
    try {
        audio.open(AudioCapture::Target::system(), queue, recorder.handler());
        FAIL() << "a stream opened without a sound server";
    } catch (const AudioCaptureError& error) {
        EXPECT_NE(std::string(error.what()).find("no sound server"), std::string::npos) << error.what();
    }
    EXPECT_THROW(audio.open(AudioCapture::Target::application(0), queue, recorder.handler()), AudioCaptureError);
}

}  // namespace
}  // namespace quendrift::platform
