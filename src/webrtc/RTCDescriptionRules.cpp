/*
 * Filters SDP text so that only direct ICE candidates remain, and reads facts about codecs and
 * interfaces out of it. A description is split into lines, each candidate line into whitespace
 * fields, and `fields` decides by type, address and related address whether it is acceptable.
 * `directDescription` and `hasDirectReflexiveCandidate` both rest on that one decision, so they
 * agree on what counts as direct. Fields are views into the line they came from, so that line must
 * outlive them.
 */
#include "webrtc/RTCDescriptionRules.hpp"

#include "core/Hex.hpp"
#include "platform/crypto/Crypto.hpp"
#include "platform/net/Endpoint.hpp"
#include "transport/LAN.hpp"

#include <algorithm>
#include <cctype>

namespace quendrift {

namespace {

// 26 bytes, the same for every attempt; it only separates these digests from any other SHA-256.
constexpr std::string_view attemptLabel = "quendrift-route-attempt-v1";
static_assert(attemptLabel.size() == 26);

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The lambda takes unsigned char because `std::tolower` is undefined for negative values, which a
// plain char above 127 may have.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

std::optional<Bytes> parse(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    return platform::parseIpAddress(text);
}

std::optional<Bytes> parseIPv4(std::string_view text) {
    auto bytes = parse(text);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    return bytes;
}

}  // namespace

// The UUID text is lower-cased before hashing, so the digest does not depend on the letter case
// `uuidString` uses.
std::string RTCDescriptionRules::routeAttemptDigest(const Uuid& request) {
    std::string text(attemptLabel);
    text += lower(request.uuidString());
    auto digest = crypto::sha256(asBytes(text));
    return hex(ByteView(digest.data(), digest.size()));
}

RTCDescriptionRules::Fields RTCDescriptionRules::whitespaceFields(std::string_view line) {
    Fields out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isSpace(line[at])) ++at;
        std::size_t end = at;
        while (end < line.size() && !isSpace(line[end])) ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

std::optional<NetworkAddress> RTCDescriptionRules::networkAddress(std::string_view text) {
    // Without a '%' the search gives npos and the whole text is kept.
    text = text.substr(0, text.find('%'));
    auto bytes = parse(text);
    if (!bytes) return std::nullopt;
    if (bytes->size() == 4) return NetworkAddress{AddressFamily::ipv4, *bytes};
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(mapped), std::end(mapped), bytes->begin()))
        return NetworkAddress{AddressFamily::ipv4, Bytes(bytes->begin() + 12, bytes->end())};
    return NetworkAddress{AddressFamily::ipv6, *bytes};
}

bool RTCDescriptionRules::isBlockedAddress(std::string_view text) {
    auto address = networkAddress(text);
    // A host name in the address field does not parse and so counts as not blocked.
    if (!address) return false;
    const auto& b = address->bytes;
    if (address->family == AddressFamily::ipv4) return b[0] == 127 || LAN::isTailnet(b);
    static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::uint8_t tailnet[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    if (std::equal(std::begin(loopback), std::end(loopback), b.begin())) return true;
    return std::equal(std::begin(tailnet), std::end(tailnet), b.begin());
}

std::optional<std::string_view> RTCDescriptionRules::relatedAddress(const Fields& fields) {
    auto at = std::find(fields.begin(), fields.end(), std::string_view("raddr"));
    // A "raddr" that ends the line has no value after it and counts as absent.
    if (at == fields.end() || at + 1 == fields.end()) return std::nullopt;
    return *(at + 1);
}

bool RTCDescriptionRules::isPublicIPv4Endpoint(std::string_view text) {
    auto bytes = parseIPv4(text);
    if (!bytes) return false;
    const int a = (*bytes)[0], b = (*bytes)[1], c = (*bytes)[2];
    const bool special = a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 ||
                         (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
                         (a == 192 && b == 0 && c == 0) || (a == 192 && b == 0 && c == 2) ||
                         (a == 192 && b == 88 && c == 99) || (a == 192 && b == 168) ||
                         (a == 198 && (b == 18 || b == 19)) || (a == 198 && b == 51 && c == 100) ||
                         (a == 203 && b == 0 && c == 113) || a >= 224;
    return !special;
}

std::optional<RTCDescriptionRules::Fields> RTCDescriptionRules::fields(std::string_view line) {
    auto out = whitespaceFields(line);
    if (out.size() < 8) return std::nullopt;
    if (out[6] != "typ") return std::nullopt;
    const auto type = out[7];
    if (type != "host" && type != "prflx" && type != "srflx") return std::nullopt;
    if (isBlockedAddress(out[4])) return std::nullopt;
    auto related = relatedAddress(out);
    // With no related address, or one that is not blocked, the candidate's own address has already
    // decided.
    if (!related || !isBlockedAddress(*related)) return out;
    if (type == "host") return std::nullopt;
    // A reflexive candidate learned through the VPN: direct only when the STUN server saw a public
    // IPv4 address.
    auto base = parseIPv4(*related);
    if (base && LAN::isTailnet(*base) && isPublicIPv4Endpoint(out[4])) return out;
    return std::nullopt;
}

// Text that ends in a newline yields a final empty line, and empty text yields one empty line.
// Joining the result with newlines therefore gives back the same text.
std::vector<std::string> RTCDescriptionRules::lines(const std::string& sdp) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        auto end = sdp.find('\n', at);
        if (end == std::string::npos) {
            out.push_back(sdp.substr(at));
            return out;
        }
        out.push_back(sdp.substr(at, end - at));
        at = end + 1;
    }
}

std::string RTCDescriptionRules::directDescription(const std::string& sdp, bool udpOnly) {
    std::string out;
    // A flag rather than a test for empty output: if the first kept line is itself empty, the
    // newline after it must still be written.
    bool first = true;
    for (const auto& line : lines(sdp)) {
        if (startsWith(line, "a=candidate:")) {
            auto accepted = fields(line);
            if (!accepted) continue;
            // The transport is compared without regard to case, so "UDP" and "udp" both stay.
            if (udpOnly && lower((*accepted)[2]) != "udp") continue;
        }
        if (startsWith(line, "a=remote-candidates:")) continue;
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

std::optional<RTCDescriptionRules::VideoMedia> RTCDescriptionRules::videoMedia(const std::vector<std::string>& lines) {
    auto m = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return startsWith(l, "m=video "); });
    if (m == lines.end()) return std::nullopt;
    VideoMedia out;
    out.line = std::size_t(m - lines.begin());
    out.fields = whitespaceFields(*m);
    // Four fields means at least one payload type; port 0 is how SDP marks a rejected section.
    if (out.fields.size() < 4 || out.fields[1] == "0") return std::nullopt;
    // Stops at the next m-line, so the codecs of a later section are not mixed in.
    for (auto at = m + 1; at != lines.end() && !startsWith(*at, "m="); ++at) {
        if (!startsWith(*at, "a=rtpmap:")) continue;
        // Skips the nine characters of "a=rtpmap:", so "a=rtpmap:96 H264/90000" is stored as 96
        // with "h264/90000".
        auto parts = whitespaceFields(std::string_view(*at).substr(9));
        if (parts.size() == 2) out.codecs[std::string(parts[0])] = lower(parts[1]);
    }
    return out;
}

std::vector<std::string> RTCDescriptionRules::videoCodecs(const std::string& sdp) {
    // Kept in a local because the fields of `media` point into these strings.
    const auto all = lines(sdp);
    auto media = videoMedia(all);
    if (!media) return {};
    std::vector<std::string> out;
    // Payload types start at field 3, after "m=video", the port and the protocol. Walking them
    // here, not the map, keeps the m-line's order.
    for (std::size_t i = 3; i < media->fields.size(); ++i) {
        auto codec = media->codecs.find(media->fields[i]);
        if (codec != media->codecs.end()) out.push_back(codec->second);
    }
    return out;
}

bool RTCDescriptionRules::hasDirectReflexiveCandidate(const std::string& sdp) {
    for (const auto& line : lines(sdp)) {
        if (!startsWith(line, "a=candidate:")) continue;
        auto accepted = fields(line);
        if (accepted && ((*accepted)[7] == "srflx" || (*accepted)[7] == "prflx")) return true;
    }
    return false;
}

bool RTCDescriptionRules::physicalInterface(const Fields& fields, const platform::Interfaces& interfaces) {
    if (fields.size() < 8) return false;
    // A reflexive candidate's own address is the one seen from outside, so its related address is
    // what can match a local port.
    std::optional<std::string_view> text = fields[7] == "host" ? std::optional(fields[4]) : relatedAddress(fields);
    if (!text) return false;
    auto wanted = networkAddress(*text);
    if (!wanted) return false;
    auto entries = interfaces.list();
    // When the interface list cannot be had, the answer is false.
    if (!entries) return false;
    return std::any_of(entries->begin(), entries->end(), [&](const platform::InterfaceAddress& entry) {
        // Comparing bytes alone is enough, since IPv4 and IPv6 addresses differ in length.
        return entry.kind == platform::InterfaceKind::lan && entry.up && entry.running &&
               entry.address == wanted->bytes;
    });
}

}  // namespace quendrift
