// The share's validators of what a browser guest and the collaboration server send.

#include "browser/BrowserShare.hpp"
#include "browser/limits.hpp"

#include "platform/Utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <utility>

namespace quendrift {

namespace {

// Upper case fails, so each hexadecimal value has one accepted spelling.
bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A port as the offer writes it: an optional sign and base-10 digits, from 1 to 65535.
bool isPort(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // Just one sign is removed: "+443" reads as 443, while "+-5" fails the digit check below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (negative) return false;  // a negative number is never a port (and "-0" is 0)
    // Leading zeros don't count towards the length, so "000443" reads as 443. At most five digits
    // remain, at most 99999, which cannot overflow the unsigned value. With zeros alone nothing is
    // left to parse, the value stays 0 and the range check refuses it.
    auto first = std::find_if(digits.begin(), digits.end(), [](char c) { return c != '0'; });
    if (digits.end() - first > 5) return false;
    unsigned value = 0;
    std::from_chars(digits.data() + (first - digits.begin()), digits.data() + digits.size(), value);
    return value >= 1 && value <= 65535;
}

// Runs of spaces count as one separator, so no field is empty. The results are views into the
// caller's text and must not outlive it.
std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ') ++end;
        if (end > at) result.push_back(text.substr(at, end - at));
        at = end;
    }
    return result;
}

bool isDirection(std::string_view line) {
    return line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive";
}

// Lowers the text but not the prefix, which must therefore be given in lower case: "STUN:host"
// matches "stun:".
bool startsWithLowered(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Unicode's format characters (general category Cf), as ranges of code points.
constexpr std::array<std::pair<char32_t, char32_t>, 21> formatCharacters{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// Control (Cc) or format (Cf) characters.
bool isControlOrFormat(char32_t c) {
    // The second range takes in DEL and the C1 controls up to 0x9F.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return std::any_of(formatCharacters.begin(), formatCharacters.end(),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// Expects exactly one complete UTF-8 sequence of one to four bytes, as measured by the caller; the
// default case reads four bytes unchecked. For example, E2 80 8B gives 0x2000 | 0 | 0x0B = 0x200B,
// which the format table holds.
char32_t decode(std::string_view sequence) {
    auto byte = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size()) {
        case 1: return byte(0);
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

}  // namespace

bool BrowserShare::acceptsOffer(std::string_view offer) {
    // The size first: an oversized offer costs a length read only.
    if (offer.empty() || offer.size() > browserLimits::maxDescriptionBytes) return false;

    // The sets and views below point into this string, so it must stay unchanged until the
    // function returns.
    std::string text;
    text.reserve(offer.size());
    for (std::size_t i = 0; i < offer.size(); ++i) {
        char c = offer[i];
        // A CR that is not directly before an LF falls through to the next check and refuses the
        // offer.
        if (c == '\r' && i + 1 < offer.size() && offer[i + 1] == '\n') continue;  // CR LF reads as LF
        // Leaves printable ASCII and LF; a tab is refused too.
        if (c != '\n' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) return false;
        text.push_back(c);
    }

    std::set<std::string_view> kinds;
    std::string_view section;
    std::optional<std::string_view> videoDirection;
    bool sctpPort = false;
    std::string_view rest = text;
    // The piece after the last LF is read as a line as well, so an offer without a final line
    // break loses nothing, and one with it ends in a harmless empty line.
    for (bool more = true; more;) {
        auto end = rest.find('\n');
        more = end != std::string_view::npos;
        std::string_view line = rest.substr(0, more ? end : rest.size());
        if (more) rest.remove_prefix(end + 1);
        // Otherwise a line such as "a=sendrecv " would match no rule below and pass unnoticed.
        if (!line.empty() && (line.front() == ' ' || line.back() == ' ')) return false;

        if (line.starts_with("m=")) {
            auto parts = fields(line.substr(2));
            // At least kind, port, protocol and one format, as in "m=video 9 UDP/TLS/RTP/SAVPF
            // 96". Port 0, which marks a refused section in SDP, fails here.
            if (parts.size() < 4 || !isPort(parts[1])) return false;
            // A second section of the same kind refuses the offer.
            if (!kinds.insert(parts[0]).second) return false;
            if (parts[0] == "video") {
                if (parts[2] != "UDP/TLS/RTP/SAVPF") return false;
            } else if (parts[0] == "application") {
                if (parts.size() != 4 || parts[2] != "UDP/DTLS/SCTP" || parts[3] != "webrtc-datachannel") return false;
            } else {
                return false;
            }
            // Attribute lines are judged by the section they follow. Before the first "m=" line
            // the section is empty, so a direction given there is not counted.
            section = parts[0];
        } else if (section == "video") {
            if (isDirection(line)) {
                // Even a repeat of the same direction is refused, so the final check has a single
                // value to judge.
                if (videoDirection) return false;
                videoDirection = line;
            }
        } else if (section == "application") {
            constexpr std::string_view prefix = "a=sctp-port:";
            if (line.starts_with(prefix)) {
                if (sctpPort || !isPort(line.substr(prefix.size()))) return false;
                sctpPort = true;
            }
        }
    }
    // An unset direction compares unequal, so a video section without one is refused. The guest
    // may only receive video.
    return kinds == std::set<std::string_view>{"video", "application"} && videoDirection == "a=recvonly" && sctpPort;
}

// All or nothing: one bad entry refuses the whole list. An empty array is valid and gives an empty
// list, distinct from nothing. Only the "urls" member is copied; others are ignored.
std::optional<std::vector<SignalHTTP::IceServer>> BrowserShare::iceServers(const Json* value) {
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<SignalHTTP::IceServer> servers;
    for (const Json& server : *value) {
        if (!server.is_object() || server.empty()) return std::nullopt;
        auto urls = server.find("urls");
        if (urls == server.end() || !urls->is_array() || urls->empty()) return std::nullopt;
        SignalHTTP::IceServer made;
        for (const Json& url : *urls) {
            if (!url.is_string()) return std::nullopt;
            const auto& text = url.get_ref<const std::string&>();
            // Only STUN schemes pass, so a single "turn:" address refuses the list and no relay
            // gets in.
            if (!startsWithLowered(text, "stun:") && !startsWithLowered(text, "stuns:")) return std::nullopt;
            made.urls.push_back(text);
        }
        servers.push_back(std::move(made));
    }
    return servers;
}

std::optional<std::string> BrowserShare::hexField(const Json* value, std::size_t count) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() != count || !std::all_of(text.begin(), text.end(), isLowerHexDigit)) return std::nullopt;
    return text;
}

std::optional<double> BrowserShare::coordinate(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;  // a Boolean is no number here
    double v = value->get<double>();
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(v >= 0 && v <= 1)) return std::nullopt;
    return v;
}

std::optional<BrowserShare::Point> BrowserShare::point(const Json& message, const std::set<std::string>& keys) {
    // Equal sizes plus the presence of every expected key make the match exact: one extra member
    // refuses the message.
    if (!message.is_object() || message.size() != keys.size()) return std::nullopt;
    for (const auto& key : keys)
        if (!message.contains(key)) return std::nullopt;
    // The const operator[] must not be used on a missing key, hence the check first. If the
    // expected keys lack "x" or "y", the null pointer ends in a refusal.
    auto x = coordinate(message.contains("x") ? &message["x"] : nullptr);
    auto y = coordinate(message.contains("y") ? &message["y"] : nullptr);
    if (!x || !y) return std::nullopt;
    return Point{*x, *y};
}

std::optional<std::string> BrowserShare::frameID(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // The limit comes before the scan, so an oversized identifier is never walked.
    if (text.empty() || text.size() > browserLimits::maxFrameIDBytes) return std::nullopt;
    bool valid = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!valid) return std::nullopt;
    return text;
}

bool BrowserShare::acceptsGuestName(std::string_view name) {
    // The limit counts bytes, not characters: at three bytes each, 85 Hangul syllables fit in 256.
    if (name.empty() || name.size() > browserLimits::maxGuestNameBytes) return false;
    while (!name.empty()) {
        std::size_t length = utf8::sequenceLength(name);
        // Zero must be caught before decoding, which needs a complete sequence; it would also keep
        // the loop from advancing.
        if (length == 0 || isControlOrFormat(decode(name.substr(0, length)))) return false;
        name.remove_prefix(length);
    }
    return true;
}

std::optional<std::string> BrowserShare::invitationLink(const RelayProfile& profile, const std::string& room,
                                                        const std::string& guestToken) {
    auto url = profile.url();
    if (!url) return std::nullopt;
    url->path = "/collab/";
    url->query.reset();
    // Browsers do not send the fragment in HTTP requests, so the token stays out of the request
    // for the page.
    url->fragment = room + "." + guestToken;
    std::string link = url->string();
    // Parsing the finished text again means a room or token that breaks the URL gives nothing
    // instead of a bad link.
    if (!UrlComponents::parse(link)) return std::nullopt;
    return link;
}

std::optional<std::string> BrowserShare::callLink(const RelayProfile& profile, const std::string& call,
                                                  const std::string& token) {
    auto url = profile.url();
    if (!url) return std::nullopt;
    // Apart from this path, the link is built as in invitationLink: the profile's query is dropped
    // and the token travels in the fragment.
    url->path = "/collab/call/";
    url->query.reset();
    url->fragment = call + "." + token;
    std::string link = url->string();
    if (!UrlComponents::parse(link)) return std::nullopt;
    return link;
}

}  // namespace quendrift
