#pragma once

// The pure rules of the GStreamer engine: which local addresses ICE gathers on, the DTLS certificate
// check against the offer's fingerprints, the offer's media sections and codecs, the codec the answer
// sends with, and the local description with the candidates gathered so far.

#include "platform/webrtc/Engine.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform::webrtc::gst {

// One address of a network adapter. `flags` are the adapter's IFF_* flags.
struct Adapter {
    std::string name;
    std::string address;  // literal IPv4 or IPv6
    unsigned flags = 0;
};

struct GatheringRules {
    bool ignoreLoopback = true;
    bool ignoreVpn = true;
    bool ignoreLinkLocal = false;
};

// The addresses host candidates are gathered on: adapters that are up, without loopback, VPN
// (tunnels, point-to-point links) or link-local ones as the rules say; IPv6 link-local addresses never
// (they only work with the adapter's scope). In the adapters' order, without repeats.
std::vector<std::string> gatheringAddresses(const std::vector<Adapter>& adapters, const GatheringRules& rules);
// This computer's adapters and their addresses.
std::vector<Adapter> systemAdapters();

// An "a=fingerprint" of a description: the hash's name as the description writes it ("sha-256") and
// the digest's bytes.
struct Fingerprint {
    std::string algorithm;
    std::vector<std::uint8_t> digest;
};
// Every well-formed fingerprint of the description, session and media level.
std::vector<Fingerprint> fingerprints(const std::string& sdp);
// True when the PEM certificate hashes to one of the fingerprints with that fingerprint's hash.
bool certificateMatches(const std::string& pem, const std::vector<Fingerprint>& expected);

struct OfferedCodec {
    int payloadType = 0;
    std::string name;  // as the rtpmap writes it: "H264", "VP8" …
    int clockRate = 90000;
    std::map<std::string, std::string> parameters;
};
struct OfferedMedia {
    int mline = 0;
    std::string kind;  // "video", "audio", "application"
    std::string mid;
    std::string direction = "sendrecv";
    std::vector<OfferedCodec> codecs;  // in the offer's order
};
std::vector<OfferedMedia> offeredMedia(const std::string& sdp);

// The offered codec the answer sends with: the first preference the offer has (H.264 only with
// packetization mode 1, the only mode the packetizer writes), and among equals the offer's codec
// whose profile our encoder's constrained baseline satisfies. Absent when nothing fits.
std::optional<OfferedCodec> chooseVideoCodec(const std::vector<OfferedCodec>& offered,
                                             const std::vector<CodecCapability>& preferences);

// ICE servers as the element takes them: "stun:host:port" → "stun://host:port"; a TURN URL with its
// credentials percent-encoded into the URI ("turn://user:pass@host:port?transport=udp"). The scheme
// is matched whatever its case. Absent for another scheme.
std::optional<std::string> stunUri(const std::string& url);
// Whether `url` names a STUN server reached over TLS ("stuns:"), which the element cannot use.
bool stunOverTls(const std::string& url);
std::optional<std::string> turnUri(const std::string& url, const std::string& username, const std::string& credential);

// The answer with the chosen codec's format parameters as the offer wrote them (the viewer's
// profile-level-id, level asymmetry and packetization mode), once, in the codec's own section.
std::string withOfferedFormat(const std::string& answer, const OfferedCodec& codec);

// The description with each candidate written into its media section, and "a=end-of-candidates"
// behind them once gathering is complete. Lines end with CRLF.
std::string withCandidates(const std::string& sdp, const std::vector<IceCandidate>& candidates, bool complete);

// Whether the connection address of a remote candidate may be used: an IPv4 address in its one
// canonical dotted form ("127.1" or "2130706433" are not) or an IPv6 address, unicast (no unspecified,
// loopback, multicast, reserved or broadcast address, IPv4-mapped ones judged as IPv4), and no address
// of this computer (`own`) unless `sameComputer` names it. Names are never usable: nothing a peer
// sends is looked up.
bool usableRemoteAddress(const std::string& address, const std::vector<std::string>& own,
                         const std::vector<std::string>& sameComputer = {});
// Whether this end may use a remote candidate line's fields ("a=candidate:…" split at spaces): a
// well-formed candidate on a usable address; a TCP one only when it is "tcptype active", where the
// viewer opens the connection. A passive or simultaneous-open one would have this computer open TCP
// connections to any host and port the viewer names, on the LAN or beyond; UDP carries those routes.
bool usableRemoteCandidate(const std::vector<std::string>& fields, const std::vector<std::string>& own,
                           const std::vector<std::string>& sameComputer = {});
// The description without the candidate lines this end may not use.
std::string withUsableRemoteCandidates(const std::string& sdp, const std::vector<std::string>& own,
                                       const std::vector<std::string>& sameComputer = {});

// "candidate:…" text of a candidate line as engines write it ("a=candidate:…\r\n"); empty when the
// text names a host by an mDNS ".local" name, which our answers never carry.
std::string candidateText(std::string line);

}  // namespace quendrift::platform::webrtc::gst
