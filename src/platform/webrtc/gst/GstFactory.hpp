#pragma once

// The GStreamer engine's factory: screen-cast sources and tracks, and connections that gather only on
// the addresses the engine's options or the gathering rules allow.

#include "platform/webrtc/Engine.hpp"
#include "platform/webrtc/gst/GlibLoop.hpp"
#include "platform/webrtc/gst/GstEngine.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quendrift::platform::webrtc::gst {

class GstFactory final : public PeerConnectionFactory {
public:
    GstFactory(std::shared_ptr<GlibLoop> loop, GstEngine::Options engineOptions, FactoryOptions options);

    std::shared_ptr<VideoSource> makeScreenCastVideoSource() override;
    std::shared_ptr<VideoTrack> makeVideoTrack(std::shared_ptr<VideoSource> source, std::string trackId) override;
    std::shared_ptr<PeerConnection> makePeerConnection(const Configuration& configuration,
                                                       std::weak_ptr<PeerConnectionObserver> observer) override;
    std::vector<CodecCapability> senderCapabilities(MediaKind kind) const override;

private:
    std::shared_ptr<GlibLoop> loop_;
    GstEngine::Options engineOptions_;
    FactoryOptions options_;
};

}  // namespace quendrift::platform::webrtc::gst
