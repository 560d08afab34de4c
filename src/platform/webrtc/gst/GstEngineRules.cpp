/*
 * Holds the engine's decisions that need no pipeline: which local addresses to gather on, what an
 * offer contains, which codec to answer with, whether a certificate fits a fingerprint, and which
 * candidates to pass on. Apart from systemAdapters(), which asks the system, the functions work on
 * their arguments alone and share no state. An offer is read line by line into media sections,
 * from which a video codec is chosen, and the answer's text is then rewritten with that codec's
 * parameters and the gathered candidates. Malformed input is mostly skipped or gives an empty
 * result, so one bad line does not spoil the rest.
 */
#include "platform/webrtc/gst/GstEngineRules.hpp"

#include "platform/Owned.hpp"
#include "platform/webrtc/SdpText.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <arpa/inet.h>
#include <cctype>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>

namespace quendrift::platform::webrtc::gst {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Matches by the start of the name, so "wg0" and "tun1" both count. The comparison respects case.
bool isVpnName(const std::string& name) {
    static const char* const prefixes[] = {"tun", "tap", "wg", "ppp", "ipsec", "utun", "zt", "tailscale", "nordlynx"};
    return std::any_of(std::begin(prefixes), std::end(prefixes),
                       [&](const char* prefix) { return startsWith(name, prefix); });
}

bool isLinkLocal(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        const auto host = ntohl(v4.s_addr);
        return (host >> 16) == 0xA9FE;  // 169.254.0.0/16
    }
    in6_addr v6{};
    // The range is fe80::/10, so only the top two bits of the second byte count: fe80 and febf
    // both match, while fec0 gives 0xC0 and does not.
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80;
    return false;
}

bool isIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

// Turns "AB:0F" into the bytes 0xAB and 0x0F. One bad pair voids the whole digest, since a
// shortened one could never match.
std::optional<std::vector<std::uint8_t>> hexDigest(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string pair;
    while (std::getline(in, pair, ':')) {
        // Both characters are checked first because stoi would also take a sign or a leading
        // space, as in "+1", and would throw on other text.
        if (pair.size() != 2 || !std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(std::stoi(pair, nullptr, 16)));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The hash of a description's fingerprint; only the SHA families (MD5 and MD2 prove nothing today).
const EVP_MD* digestNamed(const std::string& name) {
    const auto n = asciiLower(name);
    if (n == "sha-1") return EVP_sha1();
    if (n == "sha-224") return EVP_sha224();
    if (n == "sha-256") return EVP_sha256();
    if (n == "sha-384") return EVP_sha384();
    if (n == "sha-512") return EVP_sha512();
    return nullptr;
}

// Everything but RFC 3986's unreserved characters percent-encoded, as user information in a URI.
std::string uriEscaped(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that one above 127 does not give a negative index into the
    // hex digits. "@" is 0x40 and becomes "%40".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool h264(const OfferedCodec& codec) { return asciiLower(codec.name) == "h264"; }

std::string parameter(const std::map<std::string, std::string>& parameters, const std::string& key) {
    auto found = parameters.find(key);
    // A missing parameter reads as empty text, so callers need no separate test for it.
    return found == parameters.end() ? std::string() : found->second;
}

// How well our constrained-baseline stream suits the offered profile: 2 constrained baseline, 1
// baseline, 0 anything else (a decoder of a higher profile still decodes it).
int profileFit(const OfferedCodec& codec) {
    const auto profile = asciiLower(parameter(codec.parameters, "profile-level-id"));
    // The value is three bytes in hex, so any other length counts as unknown. "42e01f" gives 2,
    // "42001f" gives 1 and "64001f" gives 0.
    if (profile.size() != 6) return 0;
    if (startsWith(profile, "42e0") || startsWith(profile, "4de0")) return 2;
    if (startsWith(profile, "42")) return 1;
    return 0;
}

}  // namespace

std::vector<std::string> gatheringAddresses(const std::vector<Adapter>& adapters, const GatheringRules& rules) {
    std::vector<std::string> out;
    for (const auto& adapter : adapters) {
        if (!(adapter.flags & IFF_UP)) continue;
        if ((adapter.flags & IFF_LOOPBACK) && rules.ignoreLoopback) continue;
        if (rules.ignoreVpn && ((adapter.flags & IFF_POINTOPOINT) || isVpnName(adapter.name))) continue;
        // An IPv6 link-local address means nothing without its interface, which the plain text
        // does not carry, so it is left out whatever the rules say. An IPv4 one goes only when the
        // rules ask for it.
        if (isLinkLocal(adapter.address) && (rules.ignoreLinkLocal || isIpv6(adapter.address))) continue;
        if (std::find(out.begin(), out.end(), adapter.address) == out.end()) out.push_back(adapter.address);
    }
    return out;
}

// The result has one entry per address, so an adapter with both an IPv4 and an IPv6 address
// appears twice under the same name. If the system call fails the list is empty, just as if there
// were no adapters.
std::vector<Adapter> systemAdapters() {
    std::vector<Adapter> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    Owned<ifaddrs, freeifaddrs> owner(list);
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // An interface without an address is listed with a null pointer, which must be skipped
        // before its family is read.
        if (!entry->ifa_addr || !entry->ifa_name) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        out.push_back({entry->ifa_name, text, entry->ifa_flags});
    }
    return out;
}

// Collects fingerprints from the whole description, whether they stand above the first media
// section or inside one. A line without exactly two fields or with a malformed digest is left out.
std::vector<Fingerprint> fingerprints(const std::string& sdp) {
    std::vector<Fingerprint> out;
    for (const auto& line : sdpLines(sdp)) {
        if (!startsWith(line, "a=fingerprint:")) continue;
        auto fields = sdpWords(line.substr(14));
        if (fields.size() != 2) continue;
        auto digest = hexDigest(fields[1]);
        if (!digest) continue;
        out.push_back({asciiLower(fields[0]), std::move(*digest)});
    }
    return out;
}

// One matching fingerprint is enough, and an empty list matches nothing. Only the certificate's
// hash counts, not its issuer or its dates.
bool certificateMatches(const std::string& pem, const std::vector<Fingerprint>& expected) {
    Owned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) return false;
    Owned<X509, X509_free> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) return false;
    for (const auto& fingerprint : expected) {
        const EVP_MD* md = digestNamed(fingerprint.algorithm);
        if (!md) continue;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(certificate.get(), md, digest, &length) != 1) continue;
        // The lengths are compared first, because std::equal reads as many bytes from the expected
        // digest as the computed one has.
        if (length == fingerprint.digest.size() && std::equal(digest, digest + length, fingerprint.digest.begin()))
            return true;
    }
    return false;
}

// Each "m=" line opens a section, and the attribute lines after it fill that section. Lines before
// the first one belong to the session and are passed over.
std::vector<OfferedMedia> offeredMedia(const std::string& sdp) {
    std::vector<OfferedMedia> out;
    for (const auto& line : sdpLines(sdp)) {
        if (startsWith(line, "m=")) {
            auto fields = sdpWords(line.substr(2));
            OfferedMedia media;
            media.mline = int(out.size());
            media.kind = fields.empty() ? std::string() : fields[0];
            // The first three fields are kind, port and protocol. In "video 9 UDP/TLS/RTP/SAVPF 96
            // 97" the payload types 96 and 97 start at index 3. A format that is not a number, as
            // in a data channel section, is skipped.
            for (std::size_t i = 3; i < fields.size(); ++i) {
                try {
                    media.codecs.push_back({std::stoi(fields[i]), "", 90000, {}});
                } catch (const std::exception&) {
                }
            }
            out.push_back(std::move(media));
            continue;
        }
        if (out.empty()) continue;
        auto& media = out.back();
        // Finds the section's codec by payload type, or null when the text is no number or the
        // "m=" line did not list it. The pointer stays valid because codecs are added only at the
        // "m=" line.
        auto codecOf = [&](const std::string& text) -> OfferedCodec* {
            int pt = -1;
            try {
                pt = std::stoi(text);
            } catch (const std::exception&) {
                return nullptr;
            }
            for (auto& codec : media.codecs)
                if (codec.payloadType == pt) return &codec;
            return nullptr;
        };
        if (startsWith(line, "a=mid:")) {
            media.mid = line.substr(6);
        } else if (line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive") {
            media.direction = line.substr(2);
        } else if (startsWith(line, "a=rtpmap:")) {
            auto fields = sdpWords(line.substr(9));
            if (fields.size() < 2) continue;
            auto* codec = codecOf(fields[0]);
            if (!codec) continue;
            auto slash = fields[1].find('/');
            // "H264/90000" gives the name "H264" and the rate 90000. Without a slash the whole
            // field is the name and the rate stays at 90000.
            codec->name = fields[1].substr(0, slash);
            if (slash != std::string::npos) {
                try {
                    codec->clockRate = std::stoi(fields[1].substr(slash + 1));
                } catch (const std::exception&) {
                }
            }
        } else if (startsWith(line, "a=fmtp:")) {
            auto space = line.find(' ');
            if (space == std::string::npos) continue;
            // The prefix "a=fmtp:" is 7 characters long, so the payload type lies between index 7
            // and the first space.
            auto* codec = codecOf(line.substr(7, space - 7));
            if (!codec) continue;
            std::istringstream in(line.substr(space + 1));
            std::string pair;
            while (std::getline(in, pair, ';')) {
                auto equals = pair.find('=');
                if (equals == std::string::npos) continue;
                auto key = pair.substr(0, equals);
                // Some writers put a space after each semicolon, which would otherwise become part
                // of the key. Keys are stored in lower case so that parameter() finds them however
                // they were written.
                key.erase(0, key.find_first_not_of(' '));
                codec->parameters[asciiLower(key)] = pair.substr(equals + 1);
            }
        }
    }
    return out;
}

std::optional<OfferedCodec> chooseVideoCodec(const std::vector<OfferedCodec>& offered,
                                             const std::vector<CodecCapability>& preferences) {
    // The order of the preferences decides before anything in the offer does: a later preference
    // is tried only when no offered codec fits the earlier ones.
    for (const auto& preference : preferences) {
        const auto mime = asciiLower(preference.mimeType);
        const auto name = startsWith(mime, "video/") ? mime.substr(6) : mime;
        const OfferedCodec* best = nullptr;
        for (const auto& codec : offered) {
            if (asciiLower(codec.name) != name || codec.clockRate != preference.clockRate) continue;
            // An offer that leaves the mode out means mode 0, so it is passed over like any other
            // value than 1.
            if (h264(codec) && parameter(codec.parameters, "packetization-mode") != "1") continue;
            // Only a strictly better profile replaces the current choice, so among equals the
            // first one offered stays. With fits of 1, 2 and 2, the second is taken.
            if (!best || (h264(codec) && profileFit(codec) > profileFit(*best))) best = &codec;
        }
        if (best) return *best;
    }
    return std::nullopt;
}

namespace {

// Whether `url` is of `scheme` ("stun", "turns", …): URI schemes are matched whatever their case.
bool hasScheme(const std::string& url, const std::string& scheme) {
    // The colon must stand right after the scheme, so "stuns:" is not taken for "stun". The scheme
    // has to be given in lower case, as only the URL's part is lowered.
    return url.size() > scheme.size() && url[scheme.size()] == ':' && asciiLower(url.substr(0, scheme.size())) == scheme;
}

// What follows the scheme's colon, without the "//" some writers add.
std::string afterScheme(const std::string& url, const std::string& scheme) {
    // hasScheme() must have accepted the URL first: it makes sure that there is a colon at the
    // place skipped here.
    auto rest = url.substr(scheme.size() + 1);
    if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
    return rest;
}

}  // namespace

// "stun:host:port" → "stun://host:port"; TURN with its credentials in the URI, as the element takes them.
std::optional<std::string> stunUri(const std::string& url) {
    if (!hasScheme(url, "stun")) return std::nullopt;
    return "stun://" + afterScheme(url, "stun");
}

bool stunOverTls(const std::string& url) { return hasScheme(url, "stuns"); }

std::optional<std::string> turnUri(const std::string& url, const std::string& username, const std::string& credential) {
    std::string scheme;
    if (hasScheme(url, "turns"))
        scheme = "turns";
    else if (hasScheme(url, "turn"))
        scheme = "turn";
    else
        return std::nullopt;
    // The credentials are escaped because ":" and "@" separate the parts of the URI. A username
    // "a:b" becomes "a%3Ab" and cannot be read as a name and a password.
    return scheme + "://" + uriEscaped(username) + ":" + uriEscaped(credential) + "@" + afterScheme(url, scheme);
}

// Makes the answer repeat the parameters of the offered codec. The payload type's old fmtp lines
// are removed and one new line is put after its first rtpmap line. If the codec has no parameters,
// the old lines go and none is written.
std::string withOfferedFormat(const std::string& answer, const OfferedCodec& codec) {
    std::string parameters;
    for (const auto& [key, value] : codec.parameters) parameters += (parameters.empty() ? "" : ";") + key + "=" + value;
    const auto pt = std::to_string(codec.payloadType);
    std::string out;
    bool written = false;
    for (const auto& line : sdpLines(answer)) {
        // The space after the number is part of the prefix, so payload type 9 does not match a
        // line for 96.
        if (startsWith(line, "a=fmtp:" + pt + " ")) continue;
        out += line + "\r\n";
        if (!written && !parameters.empty() && startsWith(line, "a=rtpmap:" + pt + " ")) {
            out += "a=fmtp:" + pt + " " + parameters + "\r\n";
            written = true;
        }
    }
    return out;
}

std::string withCandidates(const std::string& sdp, const std::vector<IceCandidate>& candidates, bool complete) {
    auto all = sdpLines(sdp);
    std::string out;
    // -1 stands for the session lines above the first section, where closeSection() writes
    // nothing.
    int section = -1;
    auto closeSection = [&] {
        if (section < 0) return;
        bool any = false;
        for (const auto& candidate : candidates) {
            if (candidate.sdpMLineIndex != section) continue;
            out += "a=" + candidate.sdp + "\r\n";
            any = true;
        }
        // The first section gets the end mark even when it has no candidates, so a finished
        // gathering shows in the text. Other sections get it only along with candidates of their
        // own.
        if (complete && (any || section == 0)) out += "a=end-of-candidates\r\n";
    };
    for (const auto& line : all) {
        // What the text already held is dropped and written again from the list, so running this
        // twice does not double the candidates.
        if (startsWith(line, "a=candidate:") || line == "a=end-of-candidates") continue;
        if (startsWith(line, "m=")) {
            // Candidates go to the end of their section, so the previous one is finished before
            // the index moves on.
            closeSection();
            ++section;
        }
        out += line + "\r\n";
    }
    closeSection();
    return out;
}

std::string candidateText(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (startsWith(line, "a=")) line.erase(0, 2);
    if (!startsWith(line, "candidate:")) return {};
    auto fields = sdpWords(line);
    // Field 4 is the address. A .local name is an mDNS name and not an address, so the candidate
    // is turned away; the test for more than 6 characters asks for something in front of the
    // suffix.
    if (fields.size() > 4 && fields[4].size() > 6 && asciiLower(fields[4]).compare(fields[4].size() - 6, 6, ".local") == 0)
        return {};
    return line;
}

namespace {

// The 16 bytes of an IPv6 address or an IPv4-mapped one; absent unless the text is a literal address,
// IPv4 only in its canonical dotted-decimal form.
std::optional<std::array<std::uint8_t, 16>> literalAddress(const std::string& text) {
    std::array<std::uint8_t, 16> bytes{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // The address is written back and compared, so a variant that inet_pton may accept, such
        // as one with leading zeros, is refused.
        char canonical[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &v4, canonical, sizeof canonical) || text != canonical) return std::nullopt;
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return bytes;
    return std::nullopt;
}

bool isUnicast(const std::array<std::uint8_t, 16>& b) {
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(mapped), std::end(mapped), b.begin())) {
        const int a = b[12];
        // "This network" and unspecified, loopback, multicast, reserved and the broadcast address.
        return a != 0 && a != 127 && a < 224;
    }
    if (b[0] == 0xff) return false;  // multicast
    // Unspecified, loopback, and the deprecated IPv4-compatible form (::a.b.c.d).
    return !std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; });
}

bool listed(const std::array<std::uint8_t, 16>& address, const std::vector<std::string>& texts) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
        // Addresses are compared as bytes, so "::1" and "0:0:0:0:0:0:0:1" are the same. A listed
        // text that is no literal address matches nothing.
        auto other = literalAddress(text);
        return other && *other == address;
    });
}

}  // namespace

bool usableRemoteAddress(const std::string& address, const std::vector<std::string>& own,
                         const std::vector<std::string>& sameComputer) {
    auto bytes = literalAddress(address);
    if (!bytes) return false;
    // This comes before the other tests because an address listed here may well be loopback or one
    // of our own, and both would be turned away below.
    if (listed(*bytes, sameComputer)) return true;
    return isUnicast(*bytes) && !listed(*bytes, own);
}

bool usableRemoteCandidate(const std::vector<std::string>& fields, const std::vector<std::string>& own,
                           const std::vector<std::string>& sameComputer) {
    // The fields are those of a candidate line split at spaces: transport at 2, address at 4,
    // "typ" at 6 and its value at 7. Extensions follow from 8 on.
    if (fields.size() < 8 || fields[6] != "typ" || !usableRemoteAddress(fields[4], own, sameComputer)) return false;
    if (asciiLower(fields[2]) == "udp") return true;
    if (asciiLower(fields[2]) != "tcp") return false;
    // Of the TCP candidates only "active" ones are taken, where the remote side opens the
    // connection itself. The value must follow the word, so a line ending in "tcptype" is refused.
    auto type = std::find(fields.begin() + 8, fields.end(), "tcptype");
    return type != fields.end() && type + 1 != fields.end() && asciiLower(type[1]) == "active";
}

std::string withUsableRemoteCandidates(const std::string& sdp, const std::vector<std::string>& own,
                                       const std::vector<std::string>& sameComputer) {
    std::string out;
    std::size_t at = 0;
    while (at < sdp.size()) {
        auto end = sdp.find('\n', at);
        // The line keeps its own ending, so everything that is not removed is copied unchanged. A
        // last line without a line break reaches to the end of the text.
        end = end == std::string::npos ? sdp.size() : end + 1;
        std::string line = sdp.substr(at, end - at);
        at = end;
        if (startsWith(line, "a=candidate:") && !usableRemoteCandidate(sdpWords(line), own, sameComputer)) continue;
        out += line;
    }
    return out;
}

}  // namespace quendrift::platform::webrtc::gst
