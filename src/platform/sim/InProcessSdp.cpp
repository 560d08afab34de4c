/*
 * Splits SDP text into its media sections, finds the session id, and joins lines back into text.
 * The parser goes through the lines once: an m= line opens a section and the attribute lines after
 * it fill the section opened last, so lines ahead of the first m= line are skipped. A number that
 * fails to parse costs just its own entry, and the rest is still read.
 */
#include "platform/sim/InProcessSdp.hpp"

#include "platform/webrtc/SdpText.hpp"

namespace quendrift::sim::inprocess {

using namespace platform::webrtc;

std::string joinSdp(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\r\n";
    return out;
}

std::vector<Section> sections(const std::string& sdp) {
    std::vector<Section> out;
    for (const auto& line : sdpLines(sdp)) {
        if (line.starts_with("m=")) {
            auto fields = sdpWords(line);
            Section section;
            section.kind = fields.empty() ? "" : fields[0].substr(2);
            section.rejected = fields.size() > 1 && fields[1] == "0";
            // The first three fields are kind, port and protocol: "m=audio 9 UDP/TLS/RTP/SAVPF 111
            // 0" gives 111 and 0. A format that is no number, as a data channel section has, is
            // skipped.
            for (std::size_t i = 3; i < fields.size(); ++i) {
                try {
                    section.payloadTypes.push_back(std::stoi(fields[i]));
                } catch (...) {
                }
            }
            out.push_back(std::move(section));
        } else if (!out.empty()) {
            auto& section = out.back();
            if (line.starts_with("a=mid:")) section.mid = line.substr(6);
            if (line.starts_with("a=rtpmap:")) {
                auto fields = sdpWords(line.substr(9));
                if (fields.size() == 2) {
                    try {
                        section.rtpmaps.emplace_back(std::stoi(fields[0]), fields[1]);
                    } catch (...) {
                    }
                }
            }
            if (line.starts_with("a=fmtp:")) {
                auto rest = line.substr(7);
                auto space = rest.find(' ');
                if (space != std::string::npos) {
                    try {
                        // A repeated payload type replaces the earlier parameters here, while
                        // rtpmaps keeps both entries.
                        section.fmtps[std::stoi(rest.substr(0, space))] = rest.substr(space + 1);
                    } catch (...) {
                    }
                }
            }
        }
    }
    return out;
}

std::string sessionIdOf(const std::string& sdp) {
    for (const auto& line : sdpLines(sdp)) {
        if (line.starts_with("o=")) {
            auto fields = sdpWords(line);
            if (fields.size() > 1) return fields[1];
        }
    }
    return {};
}

}  // namespace quendrift::sim::inprocess
