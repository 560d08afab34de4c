#pragma once

// How both engines read a session description's text.

#include <string>
#include <vector>

namespace quendrift::platform::webrtc {

// The description's non-empty lines, without their line ends (LF or CRLF).
std::vector<std::string> sdpLines(const std::string& sdp);
// The whitespace-separated words of a line.
std::vector<std::string> sdpWords(const std::string& line);
// ASCII letters in lower case: codec names, attributes and key words compare without case.
std::string asciiLower(std::string text);

}  // namespace quendrift::platform::webrtc
