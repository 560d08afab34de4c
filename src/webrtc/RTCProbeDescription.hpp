#pragma once

#include <string_view>

namespace quendrift {

// The one rule by which a direct probe's description counts as data-only, for the viewer's offer and
// for the agent's own answer alike.
struct RTCProbeDescription {
    // Whether a description carries data channels only: it splits into lines at every line break
    // (LF, VT, FF, CR, CR LF, NEL, LS, PS; empty lines dropped); every line, once its leading white space
    // is skipped, has the description syntax "<lower-case letter>=…"; exactly one of them is a media
    // line, "m=application <port 1…65535> UDP/DTLS/SCTP webrtc-datachannel" with its fields split at runs
    // of white space. White space is every Unicode white-space character, so that no line hides behind
    // a no-break or an ideographic space.
    static bool isDataOnly(std::string_view sdp);
};

}  // namespace quendrift
