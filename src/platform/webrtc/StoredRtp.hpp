#pragma once

// The sender and transceiver records both engines keep for their one video track: what the host peer
// sets on them is checked and stored here, and the engine reads it back when it answers or paces.

#include "platform/webrtc/Engine.hpp"
#include "platform/webrtc/FrameEncoder.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform::webrtc {

// The codecs an encoder factory offers, as negotiable video codecs on the 90 kHz RTP clock.
std::vector<CodecCapability> encoderCapabilities(const FrameEncoderFactory& factory);

// The sender's parameters. A change keeps the number of encodings and refuses a limit that is not
// positive; `changed` runs after each accepted change, outside the lock.
class StoredRtpSender final : public RtpSender {
public:
    explicit StoredRtpSender(std::string id, std::function<void()> changed = {});
    std::string senderId() const override { return id_; }
    RtpParameters parameters() const override;
    bool setParameters(const RtpParameters& parameters) override;

private:
    mutable std::mutex mutex_;
    const std::string id_;
    const std::function<void()> changed_;
    RtpParameters parameters_;
};

// A video transceiver's codec preferences: each must be one of the sender's codecs (type and clock rate).
class StoredRtpTransceiver final : public RtpTransceiver {
public:
    StoredRtpTransceiver(std::shared_ptr<RtpSender> sender, std::vector<CodecCapability> capabilities)
        : sender_(std::move(sender)), capabilities_(std::move(capabilities)) {}
    MediaKind kind() const override { return MediaKind::video; }
    std::shared_ptr<RtpSender> sender() const override { return sender_; }
    std::optional<std::string> setCodecPreferences(const std::vector<CodecCapability>& codecs) override;
    // The preferences set, or every codec the sender has.
    std::vector<CodecCapability> preferences() const;
    // Whether the host peer chose preferences at all.
    bool hasPreferences() const;

private:
    mutable std::mutex mutex_;
    const std::shared_ptr<RtpSender> sender_;
    const std::vector<CodecCapability> capabilities_;
    std::vector<CodecCapability> preferences_;
};

}  // namespace quendrift::platform::webrtc
