/*
 * Checks and stores what is set on the one video sender and transceiver, and hands out copies of
 * it. Each record has a mutex of its own, so the setting and the reading thread may differ, and a
 * refused call leaves the stored values as they were.
 */
#include "platform/webrtc/StoredRtp.hpp"

#include "platform/webrtc/SdpText.hpp"

#include <algorithm>

namespace quendrift::platform::webrtc {

std::vector<CodecCapability> encoderCapabilities(const FrameEncoderFactory& factory) {
    std::vector<CodecCapability> out;
    for (const auto& codec : factory.supportedCodecs()) out.push_back({"video/" + codec.name, 90000, codec.parameters});
    return out;
}

StoredRtpSender::StoredRtpSender(std::string id, std::function<void()> changed)
    : id_(std::move(id)), changed_(std::move(changed)) {
    // One encoding with nothing set. setParameters() refuses a different count, so the list keeps
    // exactly this one entry for good.
    parameters_.encodings.push_back({});
}

RtpParameters StoredRtpSender::parameters() const {
    std::lock_guard lock(mutex_);
    return parameters_;
}

bool StoredRtpSender::setParameters(const RtpParameters& parameters) {
    {
        std::lock_guard lock(mutex_);
        if (parameters.encodings.size() != parameters_.encodings.size()) return false;
        for (const auto& encoding : parameters.encodings) {
            // An absent limit passes; a limit that is present must be above zero, so 0 is refused
            // rather than read as "no limit".
            if (encoding.maxBitrateBps && *encoding.maxBitrateBps <= 0) return false;
            if (encoding.maxFramerate && *encoding.maxFramerate <= 0) return false;
        }
        parameters_ = parameters;
    }
    // The mutex is not recursive: with it still held, a callback that reads parameters() would
    // deadlock.
    if (changed_) changed_();
    return true;
}

std::optional<std::string> StoredRtpTransceiver::setCodecPreferences(const std::vector<CodecCapability>& codecs) {
    if (codecs.empty()) return "no codec";
    for (const auto& codec : codecs) {
        bool known = std::any_of(capabilities_.begin(), capabilities_.end(), [&](const CodecCapability& c) {
            // Codec parameters are not compared: "VIDEO/h264" at 90000 matches "video/H264" at
            // 90000 whatever its profile.
            return asciiLower(c.mimeType) == asciiLower(codec.mimeType) && c.clockRate == codec.clockRate;
        });
        if (!known) return "codec " + codec.mimeType + " is not supported";
    }
    std::lock_guard lock(mutex_);
    preferences_ = codecs;
    return std::nullopt;
}

std::vector<CodecCapability> StoredRtpTransceiver::preferences() const {
    std::lock_guard lock(mutex_);
    return preferences_.empty() ? capabilities_ : preferences_;
}

bool StoredRtpTransceiver::hasPreferences() const {
    std::lock_guard lock(mutex_);
    return !preferences_.empty();
}

}  // namespace quendrift::platform::webrtc
