#include "platform/webrtc/gst/GstFactory.hpp"

#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "platform/webrtc/StoredRtp.hpp"
#include "platform/webrtc/gst/GstConnection.hpp"
#include "platform/webrtc/gst/GstEngineRules.hpp"
#include "platform/webrtc/gst/GstVideoSource.hpp"

namespace quendrift::platform::webrtc::gst {

GstFactory::GstFactory(std::shared_ptr<GlibLoop> loop, GstEngine::Options engineOptions, FactoryOptions options)
    : loop_(std::move(loop)), engineOptions_(std::move(engineOptions)), options_(std::move(options)) {
    if (!options_.encoderFactory)
        options_.encoderFactory = std::make_shared<H264FrameEncoderFactory>(std::make_shared<FfmpegVideoEncoderFactory>());
}

std::shared_ptr<VideoSource> GstFactory::makeScreenCastVideoSource() {
    return std::make_shared<GstVideoSource>(GstVideoSource::Pacing::adaptedRate);
}

std::shared_ptr<VideoTrack> GstFactory::makeVideoTrack(std::shared_ptr<VideoSource> source, std::string trackId) {
    auto ours = std::dynamic_pointer_cast<GstVideoSource>(source);
    if (!ours) return nullptr;
    return std::make_shared<GstVideoTrack>(std::move(ours), std::move(trackId));
}

std::shared_ptr<PeerConnection> GstFactory::makePeerConnection(const Configuration& configuration,
                                                               std::weak_ptr<PeerConnectionObserver> observer) {
    std::vector<std::string> addresses;
    if (engineOptions_.addresses) {
        addresses = *engineOptions_.addresses;
    } else {
        GatheringRules rules;
        rules.ignoreLoopback = options_.ignoreLoopbackNetworks;
        rules.ignoreVpn = options_.ignoreVpnNetworks;
        rules.ignoreLinkLocal = configuration.disableLinkLocalNetworks;
        addresses = gatheringAddresses(systemAdapters(), rules);
    }
    // With no address given, libnice would gather on every adapter; with none allowed, no
    // connection can be made.
    if (addresses.empty()) return nullptr;
    auto connection = std::make_shared<GstConnection>(loop_, configuration, options_, std::move(addresses),
                                                      engineOptions_.addresses.value_or(std::vector<std::string>{}),
                                                      std::move(observer));
    if (!connection->build()) return nullptr;
    return connection;
}

std::vector<CodecCapability> GstFactory::senderCapabilities(MediaKind kind) const {
    if (kind != MediaKind::video) return {};
    return encoderCapabilities(*options_.encoderFactory);
}

}  // namespace quendrift::platform::webrtc::gst
