#pragma once

// The in-process engine's reading and writing of session descriptions: the media sections of a
// description as the engine reads them, its session id, and lines joined into SDP text.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quendrift::sim::inprocess {

std::string joinSdp(const std::vector<std::string>& lines);

// One media section of a description as the engine reads it.
struct Section {
    std::string kind;  // "video", "audio", "application"
    std::string mid;
    std::vector<int> payloadTypes;
    std::vector<std::pair<int, std::string>> rtpmaps;  // payload type, "H264/90000"
    std::map<int, std::string> fmtps;
    bool rejected = false;
};

std::vector<Section> sections(const std::string& sdp);

// The session id of the description's origin line; empty without one.
std::string sessionIdOf(const std::string& sdp);

}  // namespace quendrift::sim::inprocess
