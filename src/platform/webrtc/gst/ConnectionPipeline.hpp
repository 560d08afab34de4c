#pragma once

// A connection's pipeline and its elements: the WebRTC element with its STUN and TURN servers, its
// ICE agent limited to the allowed addresses, and the video branch (app source → H.264 packetizer →
// the offer's video section). What the elements report is the connection's to connect.

#include "platform/webrtc/Engine.hpp"
#include "platform/webrtc/gst/GstHolders.hpp"

#include <nice/agent.h>

#include <string>
#include <vector>

namespace quendrift::platform::webrtc::gst {

class ConnectionPipeline {
public:
    // Makes the pipeline and its WebRTC element for `configuration`, gathering host candidates on
    // `addresses` only; false when an element or the ICE agent is missing.
    bool build(const Configuration& configuration, const std::vector<std::string>& addresses);
    bool play();
    void stop();

    GstElement* bin() const { return pipeline_.get(); }
    GstElement* webrtc() const { return webrtc_; }
    NiceAgent* agent() const { return agent_.get(); }

    // The video branch, sending the offer's video section with `payloadType`: its app source (owned by
    // the pipeline), or null when the branch could not be made.
    GstElement* addVideoBranch(int payloadType);

private:
    GstRef<GstElement> pipeline_;
    GstElement* webrtc_ = nullptr;  // owned by the pipeline
    GstRef<GstWebRTCICE> ice_;
    GObjectRef<NiceAgent> agent_;
};

}  // namespace quendrift::platform::webrtc::gst
