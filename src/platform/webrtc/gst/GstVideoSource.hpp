#pragma once

// The screen-cast source of the GStreamer engine and its track: the capture's pictures fan out to
// every connection that sends the track.

#include "platform/webrtc/FanOutVideoSource.hpp"

namespace quendrift::platform::webrtc::gst {

// A connection that takes the source's pictures.
class VideoSink {
public:
    virtual ~VideoSink() = default;
    virtual void sendFrame(const VideoFrame& frame) = 0;
};

using GstVideoSource = FanOutVideoSource<VideoSink>;
using GstVideoTrack = SourceVideoTrack<GstVideoSource>;

}  // namespace quendrift::platform::webrtc::gst
