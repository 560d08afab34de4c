#pragma once

#include "platform/AudioCapture.hpp"

#include <optional>
#include <string>

namespace quendrift::platform {

// Sound through the PulseAudio client library, which PipeWire's Pulse server speaks too.
//
// An application's sound is read from a monitor stream of one of its sink inputs (the playback
// streams whose process id property is the application's): only that sink input is heard, never the
// rest of the sink. When the application plays nothing yet, the stream waits and follows the first
// sink input the application opens; when that one ends, the next one of the application. System
// sound is read from the default sink's monitor.
//
// Each stream runs its own client connection on the library's threaded main loop; samples (float,
// 48 kHz, stereo, 20 ms fragments, resampled by the server when needed) are copied there and handed
// to the handler as jobs on the caller's serial queue. A server that cannot be reached leaves the
// stream silent and is logged: the share goes on without sound.
class PulseAudioCapture final : public AudioCapture {
public:
    // `server` is a PulseAudio server address ("unix:/path/native"); none: the library's default
    // (PULSE_SERVER, then the user's runtime directory).
    explicit PulseAudioCapture(std::optional<std::string> server = std::nullopt);

    using AudioCapture::open;
    std::shared_ptr<Stream> open(const Target& target, std::shared_ptr<SerialQueue> queue, Handler handler,
                                 Ended ended) override;

private:
    std::optional<std::string> server_;
};

}  // namespace quendrift::platform
