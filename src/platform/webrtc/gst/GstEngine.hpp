#pragma once

// The production WebRTC engine on GStreamer's WebRTC element with libnice for ICE. One GLib main loop
// thread per engine carries every observer call and completion; webrtcbin's own threads hand their
// reports over to it. Video: the capture's pictures go through the factory's frame encoders (H.264
// with the frame-identity wrapper in production) into an app source, the H.264 packetizer and the
// offer's video section. The remote DTLS certificate must match the offer's fingerprint before any
// data or video passes.

#include "platform/webrtc/Engine.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform::webrtc::gst {

class GlibLoop;

class GstEngine final : public Engine, public std::enable_shared_from_this<GstEngine> {
public:
    struct Options {
        // When set, the only local addresses ICE gathers host candidates on, whatever the factory's
        // options say about the adapters: tests keep their traffic on addresses of their own. A remote
        // candidate on one of them is taken though it is this computer's: the test's viewer runs here.
        std::optional<std::vector<std::string>> addresses;
    };

    static std::shared_ptr<GstEngine> make(Options options = {});
    ~GstEngine() override;

    // The GStreamer element the engine needs and this computer lacks ("webrtcbin", "nicesrc" …);
    // absent when every one is there.
    static std::optional<std::string> missingElement();

    std::shared_ptr<PeerConnectionFactory> makeFactory(const FactoryOptions& options) override;

private:
    explicit GstEngine(Options options);

    Options options_;
    std::shared_ptr<GlibLoop> loop_;
};

}  // namespace quendrift::platform::webrtc::gst
