/*
 * Cuts SDP text into non-empty lines, splits a line into words at whitespace, and lowers ASCII
 * letters.
 */
#include "platform/webrtc/SdpText.hpp"

#include <sstream>

namespace quendrift::platform::webrtc {

std::vector<std::string> sdpLines(const std::string& sdp) {
    std::vector<std::string> out;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        // getline stops at the line feed only, so a CRLF ending leaves its carriage return here;
        // removing it first lets blank lines be dropped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

std::vector<std::string> sdpWords(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

std::string asciiLower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

}  // namespace quendrift::platform::webrtc
