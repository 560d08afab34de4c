#pragma once

// The data channels of one WebRTC peer: the control channel under the label of the peer's kind, and
// for a phone viewer that asked for sound the one app-audio channel with the options of its wire. Any
// other channel the viewer opens is closed at once. Main queue only, except `read`, which the engine's
// threads call and which touches only what was fixed when the channels were made.

#include "core/JsonCoding.hpp"
#include "platform/Bytes.hpp"
#include "platform/webrtc/Engine.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quendrift {

class PeerChannels {
public:
    // The kind of viewer, which names the control channel and bounds its messages.
    enum class Kind { phone, browserGuest, directProbe };
    enum class Taken { control, appAudio, refused };

    explicit PeerChannels(Kind kind);

    const std::string& controlLabel() const { return controlLabel_; }
    std::size_t messageLimit() const { return messageLimit_; }

    // A channel the viewer opened: taken as the control or the app-audio channel (the latter only while
    // `appAudioAllowed` and none was taken before), else closed.
    Taken take(const std::shared_ptr<platform::webrtc::DataChannel>& channel, bool appAudioAllowed);
    bool isControl(const platform::webrtc::DataChannel* channel) const { return control_ && control_.get() == channel; }
    bool isAppAudio(const platform::webrtc::DataChannel* channel) const {
        return appAudio_ && appAudio_.get() == channel;
    }
    bool hasControl() const { return control_ != nullptr; }

    bool controlOpen() const;
    bool appAudioOpen() const;
    // The app-audio channel is open with nothing waiting in its buffer.
    bool appAudioIdle() const;

    // Sends `message` as compact JSON text on the open control channel; false when it cannot go.
    bool sendControl(const Json& message);
    // Sends one binary frame on the app-audio channel; false when it cannot go.
    bool sendAppAudio(Bytes frame);
    void closeControl();
    void closeAppAudio();

    // Any thread. Whether a viewer's message may be a control message: text within the kind's limit.
    bool fits(const platform::webrtc::DataBuffer& buffer) const {
        return !buffer.binary && buffer.data.size() <= messageLimit_;
    }
    // A fitting message read by the rules both roads share; nullopt when it is no control message.
    static std::optional<Json> read(const platform::webrtc::DataBuffer& buffer);

    // Hands both channels over (for their release off the main queue); none is held afterwards.
    struct Released {
        std::shared_ptr<platform::webrtc::DataChannel> control, appAudio;
    };
    Released release();

private:
    // Fixed when made: the engine's threads read the limit without a lock.
    const std::string controlLabel_;
    const std::size_t messageLimit_;
    std::shared_ptr<platform::webrtc::DataChannel> control_;
    std::shared_ptr<platform::webrtc::DataChannel> appAudio_;
};

}  // namespace quendrift
