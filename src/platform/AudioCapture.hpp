#pragma once

// Application and system sound: streams that deliver the sound one application plays, or the whole
// computer's sound, as buffers of samples on a serial queue. The real layer speaks the PulseAudio
// client protocol (PulseAudioCapture); the simulated computer has a scriptable one (sim::SimAudioCapture).

#include "platform/Bytes.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quendrift {
class SerialQueue;
}

namespace quendrift::platform {

// One buffer of captured sound as the system describes it. Nothing in it is trusted: whoever reads it
// checks the description against what it can convert and drops what it cannot.
struct AudioSampleBuffer {
    // The stream description of the samples.
    struct Format {
        bool linearPCM = true;
        bool isFloat = true;
        bool bigEndian = false;
        bool nonInterleaved = false;  // one buffer per channel
        int bitsPerChannel = 32;
        double sampleRate = 48000;
        int channelsPerFrame = 2;
        int bytesPerFrame = 8;  // of one buffer: all channels when interleaved, one channel otherwise
        friend bool operator==(const Format&, const Format&) = default;
    };
    struct Buffer {
        int channels = 2;
        Bytes data;
    };

    std::int64_t sampleCount = 0;  // frames
    bool valid = true;
    bool dataReady = true;
    std::optional<Format> format;               // absent: no audio format description
    std::optional<std::vector<Buffer>> buffers;  // absent: the buffer list cannot be obtained

    // Interleaved 32-bit float stereo at 48 kHz, the form every layer here delivers.
    static AudioSampleBuffer interleavedFloat(const float* samples, std::size_t frames);
};

class AudioCaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AudioCapture {
public:
    virtual ~AudioCapture() = default;

    // Whose sound a stream carries.
    struct Target {
        enum class Kind { application, system };
        Kind kind = Kind::system;
        std::int32_t processID = 0;  // the application's process, for Kind::application

        static Target application(std::int32_t processID) { return {Kind::application, processID}; }
        static Target system() { return {Kind::system, 0}; }
        friend bool operator==(const Target&, const Target&) = default;
    };

    // A running sound stream. Stopping it (or destroying it) ends the deliveries: no handler job is
    // queued afterwards. Not to be called from one of the handler's own jobs.
    class Stream {
    public:
        virtual ~Stream() = default;
        virtual void stop() = 0;
    };

    using Handler = std::function<void(const AudioSampleBuffer&)>;
    // The stream stopped for good for a reason of the system (the sound server went away, the target's
    // sound went where it cannot be followed), with that reason; a job on the stream's queue after its
    // last buffer, at most once, never after stop().
    using Ended = std::function<void(const std::string& reason)>;

    // Starts delivering the target's sound to `handler` as jobs on `queue`: 48 kHz stereo float
    // wherever the system can give it, silence while the target plays nothing (an application that
    // starts playing later is picked up, and so is the sound of its child processes; a stream moved to
    // another output is followed there). Throws AudioCaptureError when no stream can be made at all,
    // a sound server that cannot be reached included.
    virtual std::shared_ptr<Stream> open(const Target& target, std::shared_ptr<SerialQueue> queue, Handler handler,
                                         Ended ended) = 0;
    std::shared_ptr<Stream> open(const Target& target, std::shared_ptr<SerialQueue> queue, Handler handler) {
        return open(target, std::move(queue), std::move(handler), nullptr);
    }
};

}  // namespace quendrift::platform
