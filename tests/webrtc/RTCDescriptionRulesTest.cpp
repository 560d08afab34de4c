/*
 * Pins down the text rules that decide which ICE candidates and video codecs of a session
 * description are used. Addresses are sorted into classes; fields splits one candidate line and
 * yields nothing if the line is malformed or not acceptable, while directDescription and
 * hasDirectReflexiveCandidate judge the candidates of a whole description. physicalInterface takes
 * the fields of an accepted line and compares its local address with the machine's interfaces. The
 * video functions are a separate path that reads the m-line and its rtpmaps.
 */
#include "webrtc/RTCDescriptionRules.hpp"

#include "platform/sim/ScriptedInterfaces.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Rules = RTCDescriptionRules;
using platform::InterfaceKind;
using sim::ScriptedInterfaces;

TEST(RTCDescriptionRulesTest, AddressClasses) {
    struct Case {
        const char* text;
        std::optional<AddressFamily> family;
        bool blocked;
        bool publicIPv4;
    };
    const std::vector<Case> cases{
        {"192.168.1.20", AddressFamily::ipv4, false, false},
        {"127.0.0.1", AddressFamily::ipv4, true, false},
        {"127.200.0.9", AddressFamily::ipv4, true, false},
        {"100.100.1.1", AddressFamily::ipv4, true, false},
        {"100.63.255.255", AddressFamily::ipv4, false, true},
        {"100.64.0.1", AddressFamily::ipv4, true, false},
        {"100.127.255.255", AddressFamily::ipv4, true, false},
        {"100.128.0.1", AddressFamily::ipv4, true, true},
        {"172.31.0.1", AddressFamily::ipv4, false, false},
        {"172.32.0.1", AddressFamily::ipv4, false, true},
        {"172.15.255.255", AddressFamily::ipv4, false, true},
        {"10.1.2.3", AddressFamily::ipv4, false, false},
        {"0.1.2.3", AddressFamily::ipv4, false, false},
        {"169.254.9.9", AddressFamily::ipv4, false, false},
        {"192.0.0.8", AddressFamily::ipv4, false, false},
        {"192.0.1.8", AddressFamily::ipv4, false, true},
        {"192.0.2.44", AddressFamily::ipv4, false, false},
        {"192.88.99.1", AddressFamily::ipv4, false, false},
        {"198.18.0.1", AddressFamily::ipv4, false, false},
        {"198.19.255.1", AddressFamily::ipv4, false, false},
        {"198.20.0.1", AddressFamily::ipv4, false, true},
        {"198.51.100.7", AddressFamily::ipv4, false, false},
        {"198.51.99.7", AddressFamily::ipv4, false, true},
        {"203.0.113.5", AddressFamily::ipv4, false, false},
        {"224.0.0.1", AddressFamily::ipv4, false, false},
        {"223.255.255.255", AddressFamily::ipv4, false, true},
        {"8.8.8.8", AddressFamily::ipv4, false, true},
        {"::1", AddressFamily::ipv6, true, false},
        {"fe80::1%en0", AddressFamily::ipv6, false, false},
        {"fd7a:115c:a1e0::5", AddressFamily::ipv6, true, false},
        {"fd7a:115c:a1e1::5", AddressFamily::ipv6, false, false},
        {"::ffff:127.0.0.1", AddressFamily::ipv4, true, false},  // mapped: judged as IPv4
        {"::ffff:100.101.1.2", AddressFamily::ipv4, true, false},
        {"::ffff:192.168.1.2", AddressFamily::ipv4, false, false},
        {"2001:db8::1", AddressFamily::ipv6, false, false},
        {"host.local", std::nullopt, false, false},
        {"", std::nullopt, false, false},
        {"1.2.3", std::nullopt, false, false},
        {"8.8.8.8%eth0", AddressFamily::ipv4, false, false},  // zones cut for addresses, not for endpoints
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = Rules::networkAddress(c.text);
        EXPECT_EQ(address ? std::optional(address->family) : std::nullopt, c.family);
        EXPECT_EQ(Rules::isBlockedAddress(c.text), c.blocked);
        EXPECT_EQ(Rules::isPublicIPv4Endpoint(c.text), c.publicIPv4);
    }
    // An IPv4-mapped address shrinks from 16 bytes to its last four, so it compares equal to the
    // plain IPv4 form.
    EXPECT_EQ(Rules::networkAddress("::ffff:10.0.0.1")->bytes, (Bytes{10, 0, 0, 1}));
    EXPECT_EQ(Rules::networkAddress("fe80::1%en0")->bytes.size(), 16u);
    EXPECT_FALSE(Rules::networkAddress(std::string_view("10.0.0.1\0x", 10)));
}

TEST(RTCDescriptionRulesTest, DirectCandidateRule) {
    struct Case {
        const char* name;
        const char* line;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"host udp on a LAN", "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host", true},
        {"with the a= prefix and extensions", "a=candidate:1 1 UDP 2122260223 192.168.1.20 50000 typ host generation 0\r",
         true},
        {"host on loopback", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", false},
        {"host in the VPN block", "candidate:1 1 udp 2122260223 100.100.1.1 50000 typ host", false},
        {"relay", "candidate:1 1 udp 41885439 192.168.1.20 50000 typ relay raddr 8.8.8.8 rport 1", false},
        {"unknown type", "candidate:1 1 udp 1 192.168.1.20 50000 typ other", false},
        {"host on a zoned link-local IPv6", "candidate:1 1 udp 2122260223 fe80::1%en0 50000 typ host", true},
        {"host on ::1", "candidate:1 1 udp 2122260223 ::1 50000 typ host", false},
        {"host on the IPv6 VPN range", "candidate:1 1 udp 2122260223 fd7a:115c:a1e0::9 50000 typ host", false},
        {"srflx through the VPN onto documentation space",
         "candidate:2 1 udp 1686052607 203.0.113.5 50000 typ srflx raddr 100.101.1.2 rport 50000", false},
        {"srflx through the VPN onto a public address",
         "candidate:2 1 udp 1686052607 198.51.99.7 50000 typ srflx raddr 100.101.1.2 rport 50000", true},
        {"prflx through the VPN onto a public address",
         "candidate:2 1 udp 1686052607 198.51.99.7 50000 typ prflx raddr 100.101.1.2 rport 50000", true},
        {"srflx whose base is an IPv6 VPN address",
         "candidate:2 1 udp 1686052607 198.51.99.7 50000 typ srflx raddr fd7a:115c:a1e0::9 rport 50000", false},
        {"srflx whose base is loopback",
         "candidate:2 1 udp 1686052607 198.51.99.7 50000 typ srflx raddr 127.0.0.1 rport 50000", false},
        {"srflx on a LAN base", "candidate:2 1 udp 1686052607 198.51.99.7 50000 typ srflx raddr 192.168.1.20 rport 1",
         true},
        {"host whose related address is in the VPN block",
         "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host raddr 100.101.1.2 rport 1", false},
        {"public host whose related address is in the VPN block",
         "candidate:1 1 udp 2122260223 198.51.99.7 50000 typ host raddr 100.101.1.2 rport 1", false},
        {"raddr as the last field", "candidate:2 1 udp 1686052607 198.51.99.7 50000 typ srflx raddr", true},
        {"seven fields", "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ", false},
        {"TYP in capitals", "candidate:1 1 udp 2122260223 192.168.1.20 50000 TYP host", false},
        {"tabs between fields", "candidate:1\t1\tudp\t2122260223\t192.168.1.20\t50000\ttyp\thost", true},
        {"a name instead of an address", "candidate:1 1 udp 2122260223 abcd.local 50000 typ host", true},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No value means malformed and unacceptable alike; a caller cannot tell the two apart.
        auto fields = Rules::fields(c.line);
        EXPECT_EQ(fields.has_value(), c.accepted);
        if (fields) {
            EXPECT_GE(fields->size(), 8u);
        }
    }
    // The lookup goes by the word raddr, in lower case, and not by position, so a list without the
    // usual leading fields works too.
    EXPECT_EQ(Rules::relatedAddress(Rules::whitespaceFields("a typ srflx raddr 10.0.0.1 rport 5")), "10.0.0.1");
    EXPECT_FALSE(Rules::relatedAddress(Rules::whitespaceFields("a typ srflx RADDR 10.0.0.1")));
}

TEST(RTCDescriptionRulesTest, DirectDescriptionDropsUnacceptableCandidatesAndKeepsEverythingElse) {
    // Candidate 4 goes for being on loopback and candidate 5 for being a relay, and the
    // remote-candidates line goes with them. Candidate 2 depends on the udpOnly flag alone, and
    // candidate 3 must survive that flag, which shows that UdP is matched without regard to case.
    const std::string sdp =
        "v=0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host\r\n"
        "a=candidate:2 1 TCP 1518280447 192.168.1.20 9 typ host tcptype active\r\n"
        "a=candidate:3 1 UdP 2122260223 192.168.1.21 50001 typ host\r\n"
        "a=candidate:4 1 udp 2122260223 127.0.0.1 50002 typ host\r\n"
        "a=candidate:5 1 udp 41885439 192.168.1.20 50003 typ relay raddr 1.2.3.4 rport 5\r\n"
        "a=remote-candidates:1 192.168.1.30 5000\r\n"
        "a=end-of-candidates\r\n"
        "a=mid:0\r\n";
    const std::string kept =
        "v=0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host\r\n"
        "%TCP%"
        "a=candidate:3 1 UdP 2122260223 192.168.1.21 50001 typ host\r\n"
        "a=end-of-candidates\r\n"
        "a=mid:0\r\n";
    auto expected = [&](bool udpOnly) {
        std::string out = kept;
        // The marker %TCP% is five characters long. Putting either nothing or the whole line with
        // its ending in its place lets one text serve both values of the flag and keeps the
        // candidate's position between its neighbours.
        out.replace(out.find("%TCP%"), 5,
                    udpOnly ? "" : "a=candidate:2 1 TCP 1518280447 192.168.1.20 9 typ host tcptype active\r\n");
        return out;
    };
    EXPECT_EQ(Rules::directDescription(sdp, false), expected(false));
    EXPECT_EQ(Rules::directDescription(sdp, true), expected(true));
    // Line endings pass as they came: bare "\n" stays bare, no newline is added at the end.
    EXPECT_EQ(Rules::directDescription("v=0\na=candidate:4 1 udp 1 127.0.0.1 1 typ host\nm=x", false), "v=0\nm=x");
    EXPECT_EQ(Rules::directDescription("", false), "");
}

TEST(RTCDescriptionRulesTest, VideoSectionAndCodecs) {
    struct Case {
        const char* name;
        std::string sdp;
        std::vector<std::string> codecs;
    };
    // Order comes from the payload types of the m-line and not from the rtpmap lines: 96 35 97
    // gives VP8 and then H264 though the rtpmap of 97 stands first, and 35 is skipped. A name is
    // repeated if two types share it. The first video section alone counts, so one rejected by
    // port 0 gives an empty list even when a usable one follows.
    const std::vector<Case> cases{
        {"codecs in m-line order, lower-cased",
         "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 H264/90000\r\n"
         "a=rtpmap:98 H264/90000\r\nm=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\n",
         {"vp8/90000", "h264/90000", "h264/90000"}},
        {"payload types without rtpmap skipped", "m=video 9 P 96 35 97\na=rtpmap:97 H264/90000\na=rtpmap:96 VP8/90000\n",
         {"vp8/90000", "h264/90000"}},
        {"later rtpmap for the same type wins", "m=video 9 P 97\na=rtpmap:97 VP9/90000\na=rtpmap:97 H264/90000\n",
         {"h264/90000"}},
        {"rtpmaps of other sections never read", "m=audio 9 P 97\na=rtpmap:97 H264/90000\nm=video 9 P 97\n", {}},
        {"malformed rtpmap ignored", "m=video 9 P 97\na=rtpmap:97 H264/90000 extra\n", {}},
        {"first video section rejected", "m=video 0 P 97\na=rtpmap:97 H264/90000\nm=video 9 P 97\na=rtpmap:97 H264/90000\n",
         {}},
        {"m-line too short", "m=video 9 P\n", {}},
        {"no video", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", {}},
        {"video without the space", "m=videox 9 P 97\na=rtpmap:97 H264/90000\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rules::videoCodecs(c.sdp), c.codecs);
    }
    // The m-line's index is counted from zero over the split lines: v, o, then m at 2. Its four
    // fields are the media word, port, protocol and one payload type, so types start at index 3.
    auto lines = Rules::lines("v=0\r\no=x\r\nm=video 9 UDP/TLS/RTP/SAVPF 97\r\na=rtpmap:97 H264/90000\r\n");
    auto media = Rules::videoMedia(lines);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->line, 2u);
    EXPECT_EQ(media->fields.size(), 4u);
    EXPECT_EQ(media->codecs.at("97"), "h264/90000");
}

TEST(RTCDescriptionRulesTest, DirectReflexiveCandidateInADescription) {
    struct Case {
        const char* name;
        std::string sdp;
        bool expected;
    };
    // One acceptable srflx or prflx candidate is enough, and a missing raddr does not count
    // against it. Unlike fields, which takes a line with or without the prefix, this reads
    // descriptions and needs the a= in front.
    const std::vector<Case> cases{
        {"host only", "a=candidate:1 1 udp 1 192.168.1.20 1 typ host\r\n", false},
        {"acceptable srflx", "a=candidate:1 1 udp 1 198.51.99.7 1 typ srflx raddr 192.168.1.20 rport 1\r\n", true},
        {"acceptable prflx", "a=candidate:1 1 udp 1 198.51.99.7 1 typ prflx\r\n", true},
        {"srflx on loopback", "a=candidate:1 1 udp 1 127.0.0.1 1 typ srflx\r\n", false},
        {"srflx without a=", "candidate:1 1 udp 1 198.51.99.7 1 typ srflx\r\n", false},
        {"relay", "a=candidate:1 1 udp 1 198.51.99.7 1 typ relay\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rules::hasDirectReflexiveCandidate(c.sdp), c.expected);
    }
}

TEST(RTCDescriptionRulesTest, PhysicalInterfaceOfACandidate) {
    ScriptedInterfaces interfaces;
    // Only eth0 and wlan0 can give a match: br0 is a LAN entry that is not running, and the others
    // are of another kind.
    interfaces.set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.20", "255.255.255.0"),
                    ScriptedInterfaces::entry("wlan0", InterfaceKind::lan, "fe80::1", "ffff:ffff:ffff:ffff::"),
                    ScriptedInterfaces::entry("br0", InterfaceKind::lan, "10.0.0.5", "255.0.0.0", true, false),
                    ScriptedInterfaces::entry("tun0", InterfaceKind::tunnel, "10.8.0.2", "255.255.255.0"),
                    ScriptedInterfaces::entry("lo", InterfaceKind::loopback, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                    ScriptedInterfaces::entry("veth1", InterfaceKind::other, "172.17.0.1", "255.255.0.0")});
    struct Case {
        const char* name;
        const char* line;
        bool expected;
    };
    const std::vector<Case> cases{
        {"host on a LAN port", "candidate:1 1 udp 1 192.168.1.20 1 typ host", true},
        {"host on a zoned IPv6 LAN address", "candidate:1 1 udp 1 fe80::1%wlan0 1 typ host", true},
        {"host on a mapped IPv4 LAN address", "candidate:1 1 udp 1 ::ffff:192.168.1.20 1 typ host", true},
        {"host on an address of no interface", "candidate:1 1 udp 1 192.168.1.99 1 typ host", false},
        {"host on a tunnel", "candidate:1 1 udp 1 10.8.0.2 1 typ host", false},
        {"host on a container bridge", "candidate:1 1 udp 1 172.17.0.1 1 typ host", false},
        {"host on a LAN port that is not running", "candidate:1 1 udp 1 10.0.0.5 1 typ host", false},
        {"srflx judged by its base", "candidate:1 1 udp 1 198.51.99.7 1 typ srflx raddr 192.168.1.20 rport 1", true},
        {"srflx whose base is a tunnel", "candidate:1 1 udp 1 198.51.99.7 1 typ srflx raddr 10.8.0.2 rport 1", false},
        {"srflx without a base", "candidate:1 1 udp 1 198.51.99.7 1 typ srflx", false},
        {"srflx whose base is no address", "candidate:1 1 udp 1 198.51.99.7 1 typ srflx raddr x.local rport 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fields = Rules::fields(c.line);
        // Every line passes the candidate rule first, so a false below comes from the interface
        // lookup.
        ASSERT_TRUE(fields);
        EXPECT_EQ(Rules::physicalInterface(*fields, interfaces), c.expected);
    }
    // The line used here matched eth0 a moment ago; when the interfaces cannot be listed it is
    // treated as not physical.
    interfaces.failEnumeration();
    EXPECT_FALSE(Rules::physicalInterface(*Rules::fields(cases[0].line), interfaces));
}

TEST(RTCDescriptionRulesTest, RouteAttemptDigestIsTheLabelledDigestOfTheLowerCasedRequest) {
    auto request = *Uuid::parse("6F1C2B9E-3A4D-4C5E-9F00-112233445566");
    auto digest = Rules::routeAttemptDigest(request);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Upper and lower case spell the same identifier and must give one digest, while a change in
    // the last digit alone gives another.
    EXPECT_EQ(digest, Rules::routeAttemptDigest(*Uuid::parse("6f1c2b9e-3a4d-4c5e-9f00-112233445566")));
    EXPECT_NE(digest, Rules::routeAttemptDigest(*Uuid::parse("6f1c2b9e-3a4d-4c5e-9f00-112233445567")));
}

}  // namespace
}  // namespace quendrift
