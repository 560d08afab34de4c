// The GStreamer engine's pure rules: gathering addresses, ICE server URIs, fingerprints, codec choice,
// candidates and the offered format in the answer, and the remote candidates it uses.

#include "platform/webrtc/gst/GstEngineRules.hpp"
#include "support/TestCertificates.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

namespace quendrift {
namespace {

namespace rtc = platform::webrtc;
namespace gst = platform::webrtc::gst;

TEST(GstEngineRules, GathersOnlyOnTheAdaptersTheRulesAllow) {
    const std::vector<gst::Adapter> adapters{
        {"lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK},
        {"eth0", "192.168.1.20", IFF_UP},
        {"eth0", "fe80::1", IFF_UP},
        {"eth1", "169.254.3.4", IFF_UP},
        {"wg0", "10.8.0.2", IFF_UP},
        {"ppp0", "10.64.0.9", IFF_UP | IFF_POINTOPOINT},
        {"eth2", "192.168.2.20", 0},
        {"eth0", "192.168.1.20", IFF_UP},
    };
    struct Case {
        gst::GatheringRules rules;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{true, true, false}, {"192.168.1.20", "169.254.3.4"}},
        {{true, true, true}, {"192.168.1.20"}},
        {{false, true, true}, {"127.0.0.1", "192.168.1.20"}},
        {{true, false, true}, {"192.168.1.20", "10.8.0.2", "10.64.0.9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(gst::gatheringAddresses(adapters, c.rules), c.expected);
}

TEST(GstEngineRules, IceServersBecomeTheElementsUrisWithTheirCredentialsEscaped) {
    struct Case {
        std::string url, username, credential;
        std::optional<std::string> stun, turn;
    };
    const Case cases[] = {
        {"stun:stun.example.net:3478", "", "", "stun://stun.example.net:3478", std::nullopt},
        {"turn:relay.example.net:3478?transport=udp", "1766000000:viewer", "a/b+c=@:", std::nullopt,
         "turn://1766000000%3Aviewer:a%2Fb%2Bc%3D%40%3A@relay.example.net:3478?transport=udp"},
        {"turns:relay.example.net:443?transport=tcp", "u", "p", std::nullopt, "turns://u:p@relay.example.net:443?transport=tcp"},
        {"STUN:stun.example.net:3478", "", "", "stun://stun.example.net:3478", std::nullopt},
        {"Turns:relay.example.net:443", "u", "p", std::nullopt, "turns://u:p@relay.example.net:443"},
        {"TURN:relay.example.net:3478", "u", "p", std::nullopt, "turn://u:p@relay.example.net:3478"},
        {"stuns:stun.example.net:5349", "", "", std::nullopt, std::nullopt},
        {"http://relay.example.net", "u", "p", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gst::stunUri(c.url), c.stun) << c.url;
        EXPECT_EQ(gst::turnUri(c.url, c.username, c.credential), c.turn) << c.url;
        EXPECT_EQ(gst::stunOverTls(c.url), c.url.starts_with("stuns:")) << c.url;
    }
}

TEST(GstEngineRules, ACertificateMatchesOnlyTheFingerprintOfItsOwnDigest) {
    const auto certificate = testing::makeTestCertificate();
    const auto other = testing::makeTestCertificate();
    auto colons = [](const std::string& hex) {
        std::string out;
        for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
        for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
        return out;
    };
    auto sdp = [&](const std::string& line) { return "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + line + "\r\n"; };
    const auto own = "a=fingerprint:sha-256 " + colons(certificate.pin());
    EXPECT_TRUE(gst::certificateMatches(certificate.certificatePem(), gst::fingerprints(sdp(own))));
    EXPECT_TRUE(gst::certificateMatches(certificate.certificatePem(),
                                        gst::fingerprints(sdp("a=fingerprint:sha-256 " + colons(other.pin()) + "\r\n" + own))));
    const std::string refused[] = {
        "a=fingerprint:sha-256 " + colons(other.pin()),
        "a=fingerprint:sha-512 " + colons(certificate.pin()),  // the right digest under another hash
        "a=fingerprint:md5 " + colons(certificate.pin().substr(0, 32)),
        "a=fingerprint:sha-256 " + colons(certificate.pin()).substr(3),  // truncated
        "a=fingerprint:sha-256 zz:" + colons(certificate.pin()).substr(3),
    };
    for (const auto& line : refused)
        EXPECT_FALSE(gst::certificateMatches(certificate.certificatePem(), gst::fingerprints(sdp(line)))) << line;
    EXPECT_FALSE(gst::certificateMatches("not a certificate", gst::fingerprints(sdp(own))));
}

TEST(GstEngineRules, ChoosesTheFirstPreferenceTheOfferHasInAFormOurPacketizerWrites) {
    const rtc::CodecCapability h264{"video/H264", 90000, {{"packetization-mode", "1"}}};
    const rtc::CodecCapability vp8{"video/VP8", 90000, {}};
    auto offer = [](std::string text) {
        return gst::offeredMedia("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\na=rtpmap:96 VP8/90000\r\n" + text)
            .at(0)
            .codecs;
    };
    struct Case {
        const char* name;
        std::string lines;
        std::vector<rtc::CodecCapability> preferences;
        std::optional<int> chosen;
    };
    const Case cases[] = {
        {"H.264 ahead of the viewer's own first choice",
         "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=42e01f\r\n", {h264}, 97},
        {"packetization mode 0 is never chosen",
         "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=0;profile-level-id=42e01f\r\n"
         "a=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f\r\n",
         {h264}, std::nullopt},
        {"constrained baseline over high profile",
         "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=640c1f\r\n"
         "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1;profile-level-id=42001f\r\n"
         "a=rtpmap:99 H264/90000\r\na=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
         {h264}, 99},
        {"the preferences' order decides", "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\n", {vp8, h264}, 96},
        {"nothing in common", "a=rtpmap:97 AV1/90000\r\n", {h264}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = gst::chooseVideoCodec(offer(c.lines), c.preferences);
        EXPECT_EQ(chosen ? std::optional<int>(chosen->payloadType) : std::nullopt, c.chosen) << c.name;
    }
}

TEST(GstEngineRules, WritesCandidatesAndTheOfferedFormatIntoTheAnswer) {
    const std::string sdp = "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=candidate:old 1 udp 1 1.2.3.4 1 typ host\r\n"
                            "m=application 9 Y z\r\na=mid:1\r\n";
    const std::vector<rtc::IceCandidate> candidates{{"candidate:1 1 UDP 2015363327 192.168.1.20 50000 typ host", "0", 0},
                                                    {"candidate:2 1 UDP 2015363327 192.168.1.20 50002 typ host", "1", 1}};
    EXPECT_EQ(gst::withCandidates(sdp, candidates, false),
              "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=" + candidates[0].sdp + "\r\nm=application 9 Y z\r\na=mid:1\r\na=" +
                  candidates[1].sdp + "\r\n");
    EXPECT_EQ(gst::withCandidates(sdp, {candidates[0]}, true),
              "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=" + candidates[0].sdp +
                  "\r\na=end-of-candidates\r\nm=application 9 Y z\r\na=mid:1\r\n");

    // The chosen codec's format parameters as the offer wrote them, once.
    const auto offered = gst::offeredMedia("v=0\r\nm=video 9 X 102\r\na=rtpmap:102 H264/90000\r\n"
                                           "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n")
                             .at(0)
                             .codecs.at(0);
    EXPECT_EQ(gst::withOfferedFormat("v=0\r\nm=video 9 X 102\r\na=rtpmap:102 H264/90000\r\n"
                                     "a=fmtp:102 packetization-mode=1;x=1;x=1\r\na=sendonly\r\n",
                                     offered),
              "v=0\r\nm=video 9 X 102\r\na=rtpmap:102 H264/90000\r\n"
              "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\na=sendonly\r\n");

    EXPECT_EQ(gst::candidateText("a=candidate:1 1 UDP 2015363327 192.168.1.20 50000 typ host\r\n"),
              "candidate:1 1 UDP 2015363327 192.168.1.20 50000 typ host");
    EXPECT_EQ(gst::candidateText("candidate:1 1 udp 2015363327 0c3f9a.local 50000 typ host"), "");
    EXPECT_EQ(gst::candidateText("a=fingerprint:sha-256 AB"), "");
}

TEST(GstEngineRules, UsesOnlyRemoteCandidatesOnAnotherComputersLiteralUnicastAddress) {
    const std::vector<std::string> own{"127.0.0.1", "192.168.1.5", "fe80::1", "2001:db8::5"};
    struct Case {
        std::string address;
        bool usable;
    };
    const Case cases[] = {
        {"192.168.1.20", true},
        {"10.0.0.7", true},
        {"203.0.113.9", true},  // a relay's or a reflexive address
        {"2001:db8::20", true},
        {"::ffff:192.168.1.20", true},
        // Forms that name loopback only to a resolver that accepts them, and other non-canonical forms.
        {"127.1", false},
        {"2130706433", false},
        {"0x7f000001", false},
        {"0177.0.0.1", false},
        {"192.168.001.020", false},
        {"192.168.1.20.", false},
        // Loopback, unspecified, multicast, reserved and broadcast.
        {"127.0.0.2", false},
        {"::1", false},
        {"::ffff:127.0.0.1", false},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"::", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"ff02::1", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"::192.168.1.20", false},
        // This computer, however it is written.
        {"192.168.1.5", false},
        {"::ffff:192.168.1.5", false},
        {"2001:DB8::5", false},
        {"2001:db8:0:0:0:0:0:5", false},
        // Names: never looked up.
        {"0c3f9a1e-1111-4222-8333-444455556666.local", false},
        {"printer.lan", false},
        {"localhost", false},
        {"", false},
        {"192.168.1.20%eth0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(gst::usableRemoteAddress(c.address, own), c.usable) << c.address;

    // Tests run their viewer on this computer, on the address they gave the engine.
    EXPECT_TRUE(gst::usableRemoteAddress("127.0.0.1", own, {"127.0.0.1"}));
    EXPECT_FALSE(gst::usableRemoteAddress("127.1", own, {"127.0.0.1"}));

    // In a description: unusable candidate lines and malformed ones go, every other line stays as it was.
    const std::string offer = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
                              "a=candidate:1 1 UDP 2122260223 127.1 50000 typ host\r\n"
                              "a=candidate:2 1 UDP 2122260223 192.168.1.20 50000 typ host\r\n"
                              "a=candidate:3 1 TCP 1518280447 0c3f9a.local 9 typ host tcptype active\r\n"
                              "a=candidate:4 1 UDP 1686052607 203.0.113.9 61000 typ srflx raddr 192.168.1.20 rport 50000\r\n"
                              "a=candidate:5 1 UDP 2122260223 192.168.1.21\r\n"
                              "a=candidate:6 1 UDP 2122260223 224.0.0.251 5353 typ host\r\n"
                              // TCP only where the viewer connects to us: never one we would connect to.
                              "a=candidate:7 1 TCP 1518280447 192.168.1.20 9 typ host tcptype active\r\n"
                              "a=candidate:8 1 TCP 1518280447 192.168.1.20 50001 typ host tcptype passive\r\n"
                              "a=candidate:9 1 tcp 1518280447 192.168.1.20 50002 typ host tcptype so\r\n"
                              "a=candidate:10 1 TCP 1518280447 192.168.1.20 50003 typ host\r\n"
                              "a=candidate:11 1 SCTP 1518280447 192.168.1.20 50004 typ host\r\n"
                              "a=end-of-candidates\r\n";
    EXPECT_EQ(gst::withUsableRemoteCandidates(offer, own),
              "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
              "a=candidate:2 1 UDP 2122260223 192.168.1.20 50000 typ host\r\n"
              "a=candidate:4 1 UDP 1686052607 203.0.113.9 61000 typ srflx raddr 192.168.1.20 rport 50000\r\n"
              "a=candidate:7 1 TCP 1518280447 192.168.1.20 9 typ host tcptype active\r\n"
              "a=end-of-candidates\r\n");
}

}  // namespace
}  // namespace quendrift
