/*
 * Decides whether a session description offers data channels and nothing else, working on the raw
 * UTF-8 bytes. isDataOnly cuts the text into lines, strips leading white space, checks each line's
 * form and remembers the single media line, whose fields it compares last. The two length helpers
 * measure a break or white-space character in bytes, and the splitters advance by that length. The
 * pieces are views into the caller's text, so the text must stay alive during the call.
 */
#include "webrtc/RTCProbeDescription.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

namespace {

// Where plain char is signed, a byte such as 0xC2 would be negative and never equal the constants
// below; the cast prevents that.
unsigned char byte(std::string_view text, std::size_t at) { return static_cast<unsigned char>(text[at]); }

// The length in bytes of the line break at `at`, or 0.
std::size_t lineBreakLength(std::string_view text, std::size_t at) {
    const auto c = byte(text, at);
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    // CR LF is one break of 2 bytes; a CR alone, also as the last byte, is 1.
    if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    // A sequence cut off by the end of the text is no break: the size check fails and the byte
    // counts as ordinary content.
    if (c == 0xC2 && at + 1 < text.size() && byte(text, at + 1) == 0x85) return 2;  // next line
    if (c == 0xE2 && at + 2 < text.size() && byte(text, at + 1) == 0x80 &&
        (byte(text, at + 2) == 0xA8 || byte(text, at + 2) == 0xA9))
        return 3;  // line and paragraph separators
    return 0;
}

// The length in bytes of the Unicode white-space character at `at`, or 0.
std::size_t whiteSpaceLength(std::string_view text, std::size_t at) {
    const auto c = byte(text, at);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // Needs `at` below the size, which the loops of both callers check first; otherwise this
    // unsigned subtraction would wrap.
    const std::size_t left = text.size() - at;
    if (c == 0xC2 && left >= 2 && (byte(text, at + 1) == 0x85 || byte(text, at + 1) == 0xA0)) return 2;
    if (c == 0xE1 && left >= 3 && byte(text, at + 1) == 0x9A && byte(text, at + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && left >= 3 && byte(text, at + 1) == 0x80) {
        const auto d = byte(text, at + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000…200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && left >= 3 && byte(text, at + 1) == 0x81 && byte(text, at + 2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && left >= 3 && byte(text, at + 1) == 0x80 && byte(text, at + 2) == 0x80) return 3;  // U+3000
    return 0;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        if (auto length = lineBreakLength(text, i)) {
            if (i > start) result.push_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            // Moving one byte at a time cannot match inside a character of valid UTF-8, since 0xC2
            // and 0xE2 only ever start one.
            ++i;
        }
    }
    // The last line needs no closing break.
    if (text.size() > start) result.push_back(text.substr(start));
    return result;
}

std::string_view withoutLeadingWhiteSpace(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size())
        if (auto length = whiteSpaceLength(line, at))
            at += length;
        else
            break;
    return line.substr(at);
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size())
            if (auto length = whiteSpaceLength(line, i))
                i += length;
            else
                break;
        const std::size_t start = i;
        while (i < line.size() && whiteSpaceLength(line, i) == 0) ++i;
        // After trailing white space `start` equals the line's size, so no empty field is added.
        if (i > start) result.push_back(line.substr(start, i - start));
    }
    return result;
}

}  // namespace

bool RTCProbeDescription::isDataOnly(std::string_view sdp) {
    std::optional<std::string_view> media;
    for (auto line : lines(sdp)) {
        line = withoutLeadingWhiteSpace(line);
        if (line.empty()) continue;  // white space alone
        // The size test comes first, so that both index reads stay inside the line.
        if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') return false;
        if (line[0] != 'm') continue;
        if (media) return false;
        media = line;
    }
    if (!media) return false;
    auto parts = fields(*media);
    // The count is compared before the fields are indexed; a fifth field, such as a second format,
    // is refused.
    if (parts.size() != 4 || parts[0] != "m=application" || parts[2] != "UDP/DTLS/SCTP" ||
        parts[3] != "webrtc-datachannel")
        return false;
    const auto port = parts[1];
    // At most five digits and no sign, so the conversion below can neither throw nor overflow;
    // 99999 passes here and fails the range test.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long value = std::stol(std::string(port));
    return value > 0 && value <= 65535;
}

}  // namespace quendrift
