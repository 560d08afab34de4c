#pragma once

// The text rules by which a WebRTC peer keeps to direct routes: which ICE candidate lines are direct
// (never loopback, never the VPN block, never a relay), how a description is cleaned of the others,
// which codecs its video section lists, and whether a candidate sits on a LAN port of this computer.
// They take SDP exactly as the engine or the viewer wrote it and hold no state.

#include "core/Uuid.hpp"
#include "platform/Bytes.hpp"
#include "platform/net/Interfaces.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift {

// Address families by our own names, whatever numbers the system gives them.
enum class AddressFamily { ipv4, ipv6 };

struct NetworkAddress {
    AddressFamily family = AddressFamily::ipv4;
    Bytes bytes;  // 4 bytes for IPv4, 16 for IPv6
    bool operator==(const NetworkAddress&) const = default;
};

struct RTCDescriptionRules {
    // Whitespace fields of a line; views into the line given.
    using Fields = std::vector<std::string_view>;

    // The first live video section: the index of its m-line among the lines, that line's fields
    // ("m=video", port, protocol, payload types in the viewer's order) and the section's codecs by
    // payload type, lower-cased ("h264/90000").
    struct VideoMedia {
        std::size_t line = 0;
        Fields fields;
        std::map<std::string, std::string, std::less<>> codecs;
    };

    // A log-only identifier of a relay offer's attempt: SHA-256 over a fixed label and the request's
    // lower-cased text, as 64 hexadecimal digits.
    static std::string routeAttemptDigest(const Uuid& request);

    // Splits at runs of whitespace (spaces, tabs, carriage returns …); no empty fields.
    static Fields whitespaceFields(std::string_view line);

    // IPv4 or IPv6 text; an IPv6 zone ("%en0") is cut off and an IPv4-mapped IPv6 address is the IPv4
    // address inside it.
    static std::optional<NetworkAddress> networkAddress(std::string_view text);
    // Loopback, the VPN block (100.64.0.0 and up, fd7a:115c:a1e0::/48) and ::1. Not an address: false.
    static bool isBlockedAddress(std::string_view text);
    // The field after the first "raddr".
    static std::optional<std::string_view> relatedAddress(const Fields& fields);
    // An IPv4 address outside every private, shared, reserved, documentation and multicast range.
    static bool isPublicIPv4Endpoint(std::string_view text);

    // The fields of an acceptable direct candidate line ("candidate:…" or "a=candidate:…"): host,
    // server- or peer-reflexive, on an address that is not blocked; a reflexive candidate whose base is
    // in the VPN block only when the address the STUN server saw is public. nullopt otherwise.
    static std::optional<Fields> fields(std::string_view line);

    // The description without its unacceptable candidate lines (and, with `udpOnly`, without TCP ones)
    // and without "a=remote-candidates:" lines; every other line unchanged and in order.
    static std::string directDescription(const std::string& sdp, bool udpOnly);

    // The first video section of `lines`; nullopt without one or when the first one is rejected
    // (port 0). The result's fields point into `lines`.
    static std::optional<VideoMedia> videoMedia(const std::vector<std::string>& lines);
    // The codecs of the first video section in m-line order; payload types without an rtpmap skipped.
    static std::vector<std::string> videoCodecs(const std::string& sdp);
    // Whether the description holds an acceptable server- or peer-reflexive candidate.
    static bool hasDirectReflexiveCandidate(const std::string& sdp);

    // Whether an accepted candidate (its fields) sits on an up and running LAN port of this computer:
    // the candidate's own address for a host candidate, its related address otherwise.
    static bool physicalInterface(const Fields& fields, const platform::Interfaces& interfaces);

    // Splits a description at "\n"; each line keeps a "\r" before it.
    static std::vector<std::string> lines(const std::string& sdp);
};

}  // namespace quendrift
