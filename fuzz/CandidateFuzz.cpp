// Arbitrary text as an SDP description or a candidate line: the direct-route rules never read out of
// bounds, accept only well-formed direct candidates, and cleaning a description keeps nothing they
// would refuse.

#include "webrtc/RTCDescriptionRules.hpp"

#include "platform/sim/ScriptedInterfaces.hpp"

#include <cstdlib>
#include <string>

using namespace quendrift;
using Rules = RTCDescriptionRules;

namespace {

// Runs one input through the line parser, the description filter and the video lookup, all from
// the same text. A broken rule ends in abort, which libFuzzer records as a finding, while calls
// cast to void are run only for crashes and memory errors. The interface list is fixed, so a
// result depends on the input alone.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

void checkLine(std::string_view line, const platform::Interfaces& interfaces) {
    auto fields = Rules::fields(line);
    if (!fields) return;
    // The size test comes first because indexes 4, 6 and 7 are read from here on.
    if (fields->size() < 8 || (*fields)[6] != "typ") std::abort();
    const auto type = (*fields)[7];
    if (type != "host" && type != "srflx" && type != "prflx") std::abort();
    if (Rules::isBlockedAddress((*fields)[4])) std::abort();
    (void)Rules::physicalInterface(*fields, interfaces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::ScriptedInterfaces interfaces;
    interfaces.set({sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0"),
                    sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "fe80::1", "ffff::")});
    // The unsplit input goes in too, so the parser also meets text that never passed through
    // lines().
    checkLine(text, interfaces);
    for (const auto& line : Rules::lines(text)) checkLine(line, interfaces);

    for (bool udpOnly : {false, true}) {
        const auto cleaned = Rules::directDescription(text, udpOnly);
        if (cleaned.size() > text.size()) std::abort();
        for (const auto& line : Rules::lines(cleaned)) {
            if (startsWith(line, "a=remote-candidates:")) std::abort();
            if (startsWith(line, "a=candidate:") && !Rules::fields(line)) std::abort();
        }
        // Cleaning must be idempotent: a second pass with the same flag changes nothing.
        if (Rules::directDescription(cleaned, udpOnly) != cleaned) std::abort();
        // Both passes compare against the udpOnly=false result, so this claims nothing about
        // udpOnly=true.
        if (Rules::hasDirectReflexiveCandidate(text) != Rules::hasDirectReflexiveCandidate(Rules::directDescription(text, false)))
            std::abort();
    }
    auto lines = Rules::lines(text);
    if (auto media = Rules::videoMedia(lines)) {
        // line indexes into lines, so a value equal to the size is already out of range.
        if (media->line >= lines.size() || media->fields.size() < 4) std::abort();
    }
    (void)Rules::videoCodecs(text);
    return 0;
}
