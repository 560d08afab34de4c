#pragma once

#include "platform/AudioCapture.hpp"
#include "platform/MainQueue.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quendrift::sim {

// The simulated computer's sound. Applications (by process id) play sine tones on the main queue's
// clock, in buffers of 10 ms of 48 kHz interleaved float stereo: a stream of an application hears its
// tone, a stream of the system hears every tone mixed. Tests can also hand any buffer, of any format,
// to the streams of a target, and make the next open fail. Any thread, except that the tones' timers
// run on the main queue.
class SimAudioCapture final : public platform::AudioCapture {
public:
    explicit SimAudioCapture(MainQueue& main);
    ~SimAudioCapture() override;

    // ---- Scripting ---------------------------------------------------------------------------------

    // The application plays a sine tone of `frequency` Hz at `amplitude` (both channels) from now on.
    void play(std::int32_t processID, double frequency, double amplitude = 0.5);
    // The application stops playing.
    void silence(std::int32_t processID);
    // Hands `buffer` to every open stream of the target (a system stream gets every buffer).
    void deliver(const Target& target, const platform::AudioSampleBuffer& buffer);
    // The next open throws AudioCaptureError.
    void failNextOpen();
    // The streams of the target stop for a reason of the system: each one's Ended runs with `reason`
    // and it delivers nothing more.
    void end(const Target& target, const std::string& reason = "the simulated sound stream ended");

    // ---- Observation -------------------------------------------------------------------------------

    std::size_t openStreamCount() const;
    std::vector<Target> openTargets() const;

    // ---- AudioCapture ------------------------------------------------------------------------------

    using platform::AudioCapture::open;
    std::shared_ptr<Stream> open(const Target& target, std::shared_ptr<SerialQueue> queue, Handler handler,
                                 Ended ended) override;

    // Frames per buffer of a playing tone: 10 ms.
    static constexpr int framesPerTick = 480;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quendrift::sim
