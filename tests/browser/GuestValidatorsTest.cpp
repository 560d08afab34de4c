/*
 * Runs BrowserShare's static checks on text and JSON that come from outside: guest offers, ICE
 * server lists, room and message fields, guest names, and the endpoint an invitation link is built
 * from. Many offer cases take the valid text from offer() and change a single detail, so a failure
 * points to one rule. The table tests put the case's name or value into the trace, since the
 * assertion line is the same for the whole table. No share, server or clock is involved, so the
 * cases do not depend on their order.
 */
#include "browser/BrowserShare.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendrift {
namespace {

// A valid guest offer: one receive-only video section and one data channel, with `eol` line ends.
std::string offer(const std::string& eol = "\r\n", const std::vector<std::string>& extraVideo = {},
                  const std::vector<std::string>& extraApplication = {}) {
    std::vector<std::string> lines = {"v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0 1",
                                      "m=video 9 UDP/TLS/RTP/SAVPF 96 97", "c=IN IP4 0.0.0.0", "a=mid:0",
                                      "a=recvonly", "a=rtpmap:96 H264/90000"};
    // Extra video lines go in before the application section starts and therefore belong to the
    // video section. Extra application lines come at the very end, so an "m=" line among them
    // opens a third section.
    lines.insert(lines.end(), extraVideo.begin(), extraVideo.end());
    lines.insert(lines.end(), {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:1",
                               "a=sctp-port:5000"});
    lines.insert(lines.end(), extraApplication.begin(), extraApplication.end());
    std::string text;
    // The last line gets a line end as well. The case without a final one has to cut it off.
    for (const auto& line : lines) text += line + eol;
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first match is replaced. A search text that is not there fails the test, because an
    // unchanged offer could otherwise pass as an accepted case without testing anything. The
    // expectation does not stop the function, hence the second check before replacing.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// `text` grown to exactly `bytes` with a long attribute before the first media section.
std::string paddedTo(std::string text, std::size_t bytes) {
    const std::string prefix = "a=x-pad:";
    // The 2 stands for the CR LF after the padding. A text of 300 bytes grown to 49,152 gets
    // 49,152 - 300 - 8 - 2 = 48,842 fill characters. The sizes are unsigned, so the text must be
    // at least 10 bytes shorter than the target or the subtraction wraps around.
    std::size_t fill = bytes - text.size() - prefix.size() - 2;
    return prefix + std::string(fill, 'p') + "\r\n" + text;
}

TEST(GuestValidators, OffersAreJudgedLineByLine) {
    // These two must match the lines in offer() letter for letter, since replaced() searches for
    // them.
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96 97";
    const std::string application = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
    // Ports are tried on both sides of their range: 0 and 65536 are refused, 65535 is accepted. A
    // direction counts only inside the video section, where there must be exactly one and it must
    // be receive-only. In the case with the SCTP port only in the video section, the search starts
    // at "a=mid:1", because a search for the port line alone would hit the video section's copy
    // first.
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"CR LF line ends", offer("\r\n"), true},
        {"LF line ends", offer("\n"), true},
        {"no final line end", offer("\n").substr(0, offer("\n").size() - 1), true},
        {"empty lines anywhere", replaced(offer("\n"), "s=-\n", "s=-\n\n"), true},
        {"a lone CR", replaced(offer(), "s=-\r\n", "s=-\r"), false},
        {"a tab", replaced(offer(), "s=-", "s=\t-"), false},
        {"a non-ASCII byte", replaced(offer(), "s=-", "s=\xc3\xa9"), false},
        {"empty", "", false},
        {"the application section first",
         "v=0\r\n" + application + "\r\na=sctp-port:5000\r\n" + video + "\r\na=recvonly\r\n", true},
        {"video sends and receives", replaced(offer(), "a=recvonly", "a=sendrecv"), false},
        {"video without a direction", replaced(offer(), "a=recvonly\r\n", ""), false},
        {"video receive-only twice", offer("\r\n", {"a=recvonly"}), false},
        {"a direction in the application section", offer("\r\n", {}, {"a=sendrecv"}), true},
        {"a direction before the first media section", "a=sendonly\r\n" + offer(), true},
        {"video port 0", replaced(offer(), "m=video 9 ", "m=video 0 "), false},
        {"video port with a sign", replaced(offer(), "m=video 9 ", "m=video +9 "), true},
        {"video port 65536", replaced(offer(), "m=video 9 ", "m=video 65536 "), false},
        {"video port 65535", replaced(offer(), "m=video 9 ", "m=video 65535 "), true},
        {"video without a format", replaced(offer(), video, "m=video 9 UDP/TLS/RTP/SAVPF"), false},
        {"video over another profile", replaced(offer(), "UDP/TLS/RTP/SAVPF", "RTP/AVP"), false},
        {"fields split by runs of spaces", replaced(offer(), video, "m=video  9   UDP/TLS/RTP/SAVPF 96"), true},
        {"a fifth application field", replaced(offer(), application, application + " x"), false},
        {"application over another protocol", replaced(offer(), "UDP/DTLS/SCTP", "DTLS/SCTP"), false},
        {"an added audio section", offer("\r\n", {}, {"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=recvonly"}), false},
        {"a second video section", offer("\r\n", {}, {video, "a=recvonly"}), false},
        {"no data channel", "v=0\r\n" + video + "\r\na=recvonly\r\n", false},
        {"sctp port without a number", replaced(offer(), "a=sctp-port:5000", "a=sctp-port:"), false},
        {"sctp port 0", replaced(offer(), "a=sctp-port:5000", "a=sctp-port:0"), false},
        {"sctp port 65536", replaced(offer(), "a=sctp-port:5000", "a=sctp-port:65536"), false},
        {"sctp port 65535", replaced(offer(), "a=sctp-port:5000", "a=sctp-port:65535"), true},
        {"a second sctp port", offer("\r\n", {}, {"a=sctp-port:5001"}), false},
        {"no sctp port", replaced(offer(), "a=sctp-port:5000\r\n", ""), false},
        {"sctp port in the video section only", replaced(offer("\r\n", {"a=sctp-port:5000"}), "a=mid:1\r\na=sctp-port:5000", "a=mid:1"), false},
        {"a trailing space", replaced(offer(), "a=recvonly", "a=recvonly "), false},
        {"a leading space", replaced(offer(), "s=-", " s=-"), false},
        {"49,152 bytes", paddedTo(offer(), 49'152), true},
        {"49,153 bytes", paddedTo(offer(), 49'153), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BrowserShare::acceptsOffer(c.text), c.accepted);
    }
    // The two size cases are worth something only if the padding is exact, so the helper's own
    // arithmetic is checked too.
    EXPECT_EQ(paddedTo(offer(), 49'152).size(), 49'152u);
}

TEST(GuestValidators, IceServersAreStunOnlyAndKeptAsWritten) {
    using Servers = std::vector<std::vector<std::string>>;
    // A missing expected value means the list is refused, while an empty one means it is accepted
    // and names no servers. The two must not be mixed up. One TURN URL refuses the whole list; it
    // is not just filtered out.
    struct Case {
        const char* name;
        std::optional<Json> value;
        std::optional<Servers> expected;
    } cases[] = {
        {"an empty list", Json::array(), Servers{}},
        {"STUN in upper case, kept so",
         Json::parse(R"([{"urls":["STUN:stun.example:3478"]},{"urls":["stuns:a:5349","stun:b"],"username":"u","credential":"c"}])"),
         Servers{{"STUN:stun.example:3478"}, {"stuns:a:5349", "stun:b"}}},
        {"absent", std::nullopt, std::nullopt},
        {"an object", Json::object(), std::nullopt},
        {"a string", Json("stun:a"), std::nullopt},
        {"an array holding a string", Json::parse(R"(["stun:a"])"), std::nullopt},
        {"an empty server", Json::parse(R"([{}])"), std::nullopt},
        {"urls as a string", Json::parse(R"([{"urls":"stun:a"}])"), std::nullopt},
        {"an empty urls array", Json::parse(R"([{"urls":[]}])"), std::nullopt},
        {"a URL that is no string", Json::parse(R"([{"urls":[3]}])"), std::nullopt},
        {"one TURN URL among STUN", Json::parse(R"([{"urls":["stun:a"]},{"urls":["stun:b","turn:c"]}])"), std::nullopt},
        {"a TURNS URL", Json::parse(R"([{"urls":["turns:c"]}])"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An absent field is passed as a null pointer, which differs from a field that is present
        // with the wrong type.
        auto servers = BrowserShare::iceServers(c.value ? &*c.value : nullptr);
        // This has to stop the test on a mismatch, because the comparison at the end dereferences
        // the expected list.
        ASSERT_EQ(servers.has_value(), c.expected.has_value());
        if (!servers) continue;
        Servers urls;
        for (const auto& server : *servers) {
            // One accepted case comes with a username and a credential, and neither may be carried
            // into the result.
            EXPECT_TRUE(server.username.empty() && server.credential.empty());
            urls.push_back(server.urls);
        }
        // The comparison covers order, grouping and letter case: "STUN:" in capitals is accepted
        // and is not rewritten.
        EXPECT_EQ(urls, *c.expected);
    }
}

TEST(GuestValidators, FieldsOfTheRoomAndTheGuestMessages) {
    const std::string hex32 = "0123456789abcdef0123456789abcdef";
    // A field must be a string of exactly the given number of lowercase hex digits. The table
    // tries 31 and 33 digits, capitals, the letter g just past the hex range, a number and a JSON
    // null.
    struct HexCase {
        Json value;
        bool accepted;
    } hexCases[] = {
        {hex32, true}, {hex32.substr(1), false}, {hex32 + "0", false}, {"0123456789ABCDEF0123456789abcdef", false},
        {"0123456789abcdeg0123456789abcdef", false}, {32, false}, {nullptr, false},
    };
    for (const auto& c : hexCases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(BrowserShare::hexField(&c.value, 32).has_value(), c.accepted);
    }
    // A null pointer means that the key is absent, unlike the JSON null in the table. Both are
    // refused.
    EXPECT_FALSE(BrowserShare::hexField(nullptr, 32));

    // Both ends of 0 to 1 belong to the range, and whole numbers are taken as well as fractions.
    // The Boolean is refused and not read as 1, and a number written as a string is not parsed.
    struct CoordinateCase {
        Json value;
        std::optional<double> expected;
    } coordinates[] = {
        {0, 0.0}, {1, 1.0}, {0.5, 0.5}, {-0.0001, std::nullopt}, {1.0001, std::nullopt}, {true, std::nullopt},
        {"0.5", std::nullopt}, {nullptr, std::nullopt},
    };
    for (const auto& c : coordinates) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(BrowserShare::coordinate(&c.value), c.expected);
    }

    // The message's keys must equal this set. An extra "z" is refused just like a missing "y", and
    // the range check applies on top of that.
    const std::set<std::string> pointer{"type", "x", "y"};
    EXPECT_EQ(BrowserShare::point(Json{{"type", "pointer"}, {"x", 0.25}, {"y", 1}}, pointer),
              (BrowserShare::Point{0.25, 1}));
    EXPECT_FALSE(BrowserShare::point(Json{{"type", "pointer"}, {"x", 0.25}, {"y", 1}, {"z", 0}}, pointer));
    EXPECT_FALSE(BrowserShare::point(Json{{"type", "pointer"}, {"x", 0.25}}, pointer));
    EXPECT_FALSE(BrowserShare::point(Json{{"type", "pointer"}, {"x", 0.25}, {"y", 2}}, pointer));
    // Marks go through the same function, with "frame" added to the allowed keys.
    EXPECT_TRUE(BrowserShare::point(Json{{"type", "mark"}, {"frame", "f"}, {"x", 0}, {"y", 0}},
                                    {"type", "frame", "x", "y"}));

    // An accepted ID has 1 to 64 characters; letters, digits, hyphen and underscore pass, while a
    // dot does not. The 64 and 65 character cases mark the upper limit.
    struct FrameCase {
        Json value;
        bool accepted;
    } frames[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true}, {std::string(64, 'A'), true}, {"a_B-9", true},
        {std::string(65, 'a'), false}, {"a.b", false}, {"", false}, {7, false},
    };
    for (const auto& c : frames) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(BrowserShare::frameID(&c.value).has_value(), c.accepted);
    }
}

TEST(GuestValidators, GuestNamesAreShortPrintableText) {
    // Length is counted in bytes and not in characters: 254 letters plus one two-byte letter make
    // 256 bytes and pass. Some literals are split in two because a hex escape takes in every hex
    // digit that follows, so a "b" right after \x85 would become part of the escape.
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"a Korean name", "손님", true},
        {"256 bytes", std::string(254, 'a') + "\xc3\xa9", true},
        {"257 bytes", std::string(257, 'a'), false},
        {"empty", "", false},
        {"a tab", "a\tb", false},
        {"a line feed", "a\nb", false},
        {"a C1 control", "a\xc2\x85" "b", false},
        {"a zero-width joiner", "a\xe2\x80\x8d" "b", false},
        {"a byte-order mark", "\xef\xbb\xbf" "a", false},
        {"a broken sequence", "a\xc3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BrowserShare::acceptsGuestName(c.text), c.accepted);
    }
}

TEST(GuestValidators, TheInvitationKeepsThePortAndCarriesTheGuestTokenInItsFragment) {
    const std::string room(32, 'a'), token(64, 'b');
    // Only the endpoint varies between the calls, so each result depends on that address alone.
    auto link = [&](const std::string& endpoint) {
        return BrowserShare::invitationLink(RelayProfile{endpoint, std::string(64, '0'), "", false}, room, token);
    };
    // Room and token stand after the "#". Browsers do not send the fragment with a page request,
    // so opening the link does not put the guest's token into the requested URL.
    EXPECT_EQ(link("https://signal.example:8443"), "https://signal.example:8443/collab/#" + room + "." + token);
    // The endpoint's final slash is not doubled in the link.
    EXPECT_EQ(link("https://signal.example/"), "https://signal.example/collab/#" + room + "." + token);
    // No link is made for an endpoint without TLS, nor for one that has a path of its own.
    EXPECT_FALSE(link("http://signal.example"));
    EXPECT_FALSE(link("https://signal.example/path"));
}

}  // namespace
}  // namespace quendrift
