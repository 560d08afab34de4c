// The GStreamer engine's rules over a viewer's offer: its fingerprints, media sections and codecs, the
// codec the answer sends with and its format line, candidates written into the answer, and the remote
// candidates it keeps. Nothing may crash; every candidate kept names a literal unicast address, and
// keeping is idempotent.

#include "platform/webrtc/SdpText.hpp"
#include "platform/webrtc/gst/GstEngineRules.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

using namespace quendrift::platform::webrtc;
using namespace quendrift::platform::webrtc::gst;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string sdp(reinterpret_cast<const char*>(data), size);
    (void)fingerprints(sdp);
    auto media = offeredMedia(sdp);
    const std::vector<CodecCapability> preferences{
        {"video/H264", 90000, {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}},
        {"video/VP8", 90000, {}},
    };
    for (const auto& section : media) {
        if (auto codec = chooseVideoCodec(section.codecs, preferences)) (void)withOfferedFormat(sdp, *codec);
        for (const auto& codec : section.codecs) (void)withOfferedFormat(sdp, codec);
    }
    std::vector<IceCandidate> candidates;
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);) {
        auto text = candidateText(line);
        if (!text.empty()) candidates.push_back({text, "0", int(candidates.size() % 3)});
    }
    (void)withCandidates(sdp, candidates, true);
    (void)withCandidates(sdp, candidates, false);

    const std::vector<std::string> own{"192.168.1.5", "fe80::1"};
    auto kept = withUsableRemoteCandidates(sdp, own);
    if (withUsableRemoteCandidates(kept, own) != kept) std::abort();
    std::istringstream keptLines(kept);
    for (std::string line; std::getline(keptLines, line);) {
        if (line.rfind("a=candidate:", 0) != 0) continue;
        auto fields = sdpWords(line);
        if (fields.size() < 8 || !usableRemoteAddress(fields[4], own)) std::abort();
    }
    return 0;
}
