#pragma once

// The statistics of a connection in the engine interface's form: the element's report with the W3C
// type names and keys, completed with what the sender's encoder counted.

#include "platform/webrtc/Engine.hpp"

#include <gst/gst.h>

namespace quendrift::platform::webrtc::gst {

struct VideoOut;

// The element's "get-stats" reply as a report; empty without one.
StatisticsReport statisticsOf(const GstStructure* reply);

// The video sender's entries: the outbound RTP entry (made when the element has none yet and a frame
// was encoded) with the encoder's counts, the target bitrate and the encoder's name.
void addSenderStatistics(StatisticsReport& report, VideoOut& out, double targetBitrate);

}  // namespace quendrift::platform::webrtc::gst
