// The headless agent's face on its terminal: the pairing link, the questions in place of the dashboard's
// prompt, and the answers that reach Host::decide.

#include "app/TerminalFace.hpp"

#include "support/FakeSignalServer.hpp"
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quendrift {
namespace {

using platform::InterfaceKind;
using sim::ScriptedInterfaces;
using testing::HostHarness;
using testing::RecordingPeer;

struct TerminalFaceTest : ::testing::Test {
    HostHarness h;
    platform::DisplayID main = 0;
    std::string shown;  // everything the face wrote
    std::shared_ptr<TerminalFace> face;

    void SetUp() override {
        main = h.plugInDisplay("Main", 1);
        h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
        h.start();
        face = TerminalFace::make(h.queue, h.host, h.computer.displays, [this](const std::string& text) { shown += text; },
                                  false);
        h.queue.runUntilIdle();
    }
    // What the face wrote since the last call.
    std::string taken() { return std::exchange(shown, std::string()); }
    void type(const std::string& line) {
        face->line(line);
        h.queue.runUntilIdle();
    }
};

TEST_F(TerminalFaceTest, ShowsAPairingLinkOnceTheAgentListensAndANewOneOnRequest) {
    ASSERT_TRUE(h.host->published().ticket->has_value());
    auto first = (*h.host->published().ticket)->uri;
    auto text = taken();
    EXPECT_NE(text.find("  " + first + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("quendrift-test-viewer pair '" + first + "'"), std::string::npos) << text;

    h.queue.advance(120);  // the code lapses
    EXPECT_NE(taken().find("no longer valid"), std::string::npos);
    type("");
    ASSERT_TRUE(h.host->published().ticket->has_value());
    EXPECT_NE((*h.host->published().ticket)->uri, first);
    EXPECT_NE(taken().find((*h.host->published().ticket)->uri), std::string::npos);
}

// Without a LAN port the Korean notice is joined by a line a reader of English follows: why there is no
// link and which setting counts a port; it is said again when the problem comes back after a link.
TEST_F(TerminalFaceTest, WithoutALanPortTheTerminalSaysWhyAndNamesTheSetting) {
    taken();
    h.host->localNetwork().clearTicket();
    const struct {
        std::vector<platform::InterfaceAddress> interfaces;
        std::string advice;
    } cases[] = {
        {{}, "or name its network port in QUENDRIFT_LAN_PORTS (for example QUENDRIFT_LAN_PORTS=eth0 in a container "
             "or a virtual machine) and start the agent again."},
        {{ScriptedInterfaces::entry("veth1", InterfaceKind::other, "10.77.0.1", "255.255.255.0"),
          ScriptedInterfaces::entry("docker0", InterfaceKind::other, "172.17.0.1", "255.255.0.0"),
          ScriptedInterfaces::entry("tun0", InterfaceKind::tunnel, "10.8.0.2", "255.255.255.0")},
         "or, if veth1 or docker0 is your local network port, start the agent again with QUENDRIFT_LAN_PORTS=veth1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.advice);
        h.computer.interfaces->set(c.interfaces);
        type("");
        auto text = taken();
        EXPECT_NE(text.find("Notice: 같은 Wi-Fi 또는 Ethernet 네트워크에 연결하세요.\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Nobody can pair: this computer has no private IPv4 address on an Ethernet or Wi-Fi port, "
                            "so there is no pairing link. Connect it to your local network, " + c.advice + "\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("pair '"), std::string::npos);

        // A LAN port again: a link, and the problem is gone.
        h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
        type("");
        EXPECT_NE(taken().find("pair '"), std::string::npos);
        EXPECT_FALSE(h.host->published().pairingProblem->has_value());
        h.host->localNetwork().clearTicket();
    }
}

TEST_F(TerminalFaceTest, APairingIsAllowedOnlyByAYes) {
    for (const std::string answer : {"", "n", "whatever", "y"}) {
        SCOPED_TRACE(answer);
        auto peer = h.presentApproval(Approval::Pair{}, "Tablet");
        h.queue.runUntilIdle();
        EXPECT_NE(taken().find("\"Tablet\" asks to pair with this computer. Allow? [y/N]"), std::string::npos);
        type(answer);
        EXPECT_FALSE(h.host->published().approval->has_value());
        ASSERT_TRUE(peer->finished);
        EXPECT_EQ((*peer->finished)["type"], answer == "y" ? "paired" : "error");
        EXPECT_NE(taken().find(answer == "y" ? "Allowed." : "Refused."), std::string::npos);
    }
}

// A pairing question that goes without an answer typed here says what became of it: answered on the
// dashboard (and how), or withdrawn by the viewer. The code the request used is said to be gone only
// after that, never between the request and its question.
TEST_F(TerminalFaceTest, APairingQuestionSaysWhoAnsweredAndTheUsedCodeIsSaidGoneAfterTheAnswer) {
    const struct {
        const char* name;
        std::function<void(const std::shared_ptr<RecordingPeer>&)> settle;
        std::string said;
    } cases[] = {
        {"allowed on the dashboard", [&](auto&) { h.host->decide({.allow = true}); },
         "Answered on the dashboard: allowed.\n"},
        {"refused on the dashboard", [&](auto&) { h.host->decide({.allow = false}); },
         "Answered on the dashboard: refused.\n"},
        {"the viewer leaves",
         [&](const std::shared_ptr<RecordingPeer>& peer) {
             peer->close(true);
             h.host->peerClosed(peer);
         },
         "The request was withdrawn.\n"},
        {"answered here", [&](auto&) { type("y"); }, "Allowed.\n"},
    };
    const std::string gone = "The pairing code is no longer valid. Press Enter for a new one.\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!h.host->published().ticket->has_value()) type("");
        ASSERT_TRUE(h.host->published().ticket->has_value());
        const std::string code = (*h.host->published().ticket)->code;
        taken();

        auto peer = std::make_shared<RecordingPeer>();
        h.host->handle(peer, {{"type", "pair"}, {"version", 1}, {"code", code}, {"name", "Tablet"}});
        h.queue.runUntilIdle();
        const auto asked = taken();
        EXPECT_NE(asked.find("\"Tablet\" asks to pair with this computer."), std::string::npos) << asked;
        EXPECT_EQ(asked.find("no longer valid"), std::string::npos) << "the code is in use, not lapsed: " << asked;

        c.settle(peer);
        h.queue.runUntilIdle();
        const auto after = taken();
        EXPECT_TRUE(after.starts_with(c.said + gone)) << after;  // a notice may follow
    }
}

TEST_F(TerminalFaceTest, AShareIsAllowedWithTheSourceThePersonPicks) {
    h.host->persist({HostHarness::device()});
    auto peer = h.presentApproval(Approval::Share{HostHarness::device()}, "Phone");
    h.queue.runUntilIdle();
    auto question = taken();
    EXPECT_NE(question.find("\"Phone\" asks to see this computer.\n  1) Main"), std::string::npos) << question;

    type("2");
    EXPECT_NE(taken().find("There is no source 2"), std::string::npos);
    EXPECT_TRUE(h.host->published().approval->has_value()) << "the question still waits";

    type("1");
    ASSERT_TRUE(h.host->session());
    EXPECT_EQ(h.host->session()->input()->source().displayID(), main);
    EXPECT_NE(taken().find("Sharing Main"), std::string::npos);

    type("stop");
    EXPECT_FALSE(h.host->session());
    EXPECT_NE(taken().find("The share has ended."), std::string::npos);
}

// Windows the list cannot offer are counted under it with the reason: one whose owner no process id or
// client id names, and ones too small to share.
TEST_F(TerminalFaceTest, TheQuestionSaysWhichWindowsWereLeftOutAndWhy) {
    h.openWindow(20, 500, 800, 600, 0, true, "Editor");
    h.openWindow(21, 501, 60, 40, 0, true, "Tiny");
    h.openWindow(22, 502, 100, 50, 0, true, "Tinier");
    platform::CaptureKit::Window orphan;
    orphan.windowID = 23;
    orphan.title = "Eyes";
    orphan.frame = Rect{{0, 0}, {300, 300}};
    h.computer.content->putWindow(orphan);
    h.host->persist({HostHarness::device()});
    h.host->sources().refresh(false);
    h.queue.runUntilIdle();
    taken();
    h.presentApproval(Approval::Share{HostHarness::device()}, "Phone");
    h.queue.runUntilIdle();
    auto question = taken();
    EXPECT_NE(question.find("  (1 window left out: no process could be found that owns them, so they cannot be shared)\n"),
              std::string::npos)
        << question;
    EXPECT_NE(question.find("  (2 windows left out: smaller than 120 × 80 points)\n"), std::string::npos) << question;
    EXPECT_NE(question.find("Editor"), std::string::npos) << question;
    EXPECT_EQ(question.find("Eyes"), std::string::npos) << question;
}

// The number typed picks from the list the question showed, by identity, and that list is the one of
// the moment it is shown: a window opened just before the request is in it, and a window closed since is
// refused with a line and the question asked again, never swapped for its neighbour.
TEST(TerminalFaceShare, TheAnswerPicksFromExactlyTheListShown) {
    enum class Pick { alpha, beta };
    const struct {
        const char* name;
        bool agentRelisted;  // the agent's own list was refreshed after the question was shown
        Pick pick;
        std::optional<std::uint32_t> shared;  // none: refused and asked again
    } cases[] = {
        {"closed window, agent relisted", true, Pick::alpha, std::nullopt},
        {"closed window, agent's list stale", false, Pick::alpha, std::nullopt},
        {"its neighbour after the list shifted", true, Pick::beta, 11},
        {"its neighbour, agent's list stale", false, Pick::beta, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness h;
        h.plugInDisplay("Main", 1);
        h.openWindow(10, 100, 800, 600, 0, true, "Alpha");
        h.start();
        h.host->persist({HostHarness::device()});
        std::string shown;
        auto face = TerminalFace::make(h.queue, h.host, h.computer.displays,
                                       [&](const std::string& text) { shown += text; }, false);
        h.queue.runUntilIdle();
        shown.clear();

        h.openWindow(11, 101, 800, 600, 0, true, "Beta");  // after the agent's last listing
        h.computer.captureKit->setListing({.delay = 1, .neverAnswers = false, .error = std::nullopt});
        auto peer = std::make_shared<RecordingPeer>();
        h.host->requestShare(peer, HostHarness::device(), false);
        h.queue.runUntilIdle();
        EXPECT_EQ(shown.find("asks to see"), std::string::npos) << "not before the request's listing returns";
        h.queue.advance(1);
        auto number = [&](const std::string& title) -> std::string {
            auto at = shown.rfind(") Editor · " + title + "\n");
            if (at == std::string::npos) return "";
            auto start = shown.rfind("  ", at);
            return shown.substr(start + 2, at - start - 2);
        };
        std::string alpha = number("Alpha"), beta = number("Beta");
        ASSERT_NE(beta, "") << "the window opened just before the request is offered\n" << shown;
        ASSERT_NE(alpha, "") << shown;

        h.computer.content->removeWindow(10);
        h.computer.windowOwners->closeWindow(10);
        h.computer.captureKit->setListing({});
        if (c.agentRelisted) {
            h.host->sources().refresh();
            h.queue.runUntilIdle();
        }
        shown.clear();
        face->line(c.pick == Pick::alpha ? alpha : beta);
        h.queue.runUntilIdle();
        if (c.shared) {
            ASSERT_TRUE(h.host->session()) << shown;
            EXPECT_EQ(h.host->session()->input()->source().id(), "window-" + std::to_string(*c.shared));
            continue;
        }
        EXPECT_FALSE(h.host->session()) << shown;
        EXPECT_TRUE(h.host->published().approval->has_value()) << "the question still waits";
        EXPECT_NE(shown.find("Editor · Alpha is no longer there to share."), std::string::npos) << shown;
        ASSERT_NE(shown.find("asks to see this computer"), std::string::npos) << "asked again\n" << shown;
        EXPECT_EQ(number("Alpha"), "") << shown;
        beta = number("Beta");
        ASSERT_NE(beta, "") << shown;
        face->line(beta);
        h.queue.runUntilIdle();
        ASSERT_TRUE(h.host->session()) << shown;
        EXPECT_EQ(h.host->session()->input()->source().id(), "window-11");
    }
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// What a viewer or another program names reaches the terminal only as visible text: an escape
// sequence in a device name could otherwise clear the screen and rewrite the question.
TEST(TerminalFaceText, ControlCharactersAndInvalidBytesAreShownEscaped) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "Tablet", "Tablet"},
        {"korean and emoji", "\xEC\x95\x84\xEC\x9D\xB4\xED\x8C\xA8\xEB\x93\x9C \xF0\x9F\x93\xB1",
         "\xEC\x95\x84\xEC\x9D\xB4\xED\x8C\xA8\xEB\x93\x9C \xF0\x9F\x93\xB1"},
        {"escape sequence", "\x1b[2J\x1b[1;1HAllowed.", "\\x1b[2J\\x1b[1;1HAllowed."},
        {"line breaks and bell", "a\r\nb\x07", "a\\x0d\\x0ab\\x07"},
        {"delete", "x\x7fy", "x\\x7fy"},
        {"nul", std::string("a\0b", 3), "a\\x00b"},
        {"c1 control sequence introducer", "\xC2\x9B" "2J", "\\u009b2J"},
        {"lone byte 0x9b", "\x9b" "2J", "\\x9b2J"},
        {"truncated sequence", "ok\xE2\x80", "ok\\xe2\\x80"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"no-break space stays", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        // Characters that reorder or hide what follows them, or break the line.
        {"right-to-left override", "Phone\xE2\x80\xAE" "deneid", "Phone\\u202edeneid"},
        {"isolates and marks", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F", "\\u2066x\\u2069\\u200f"},
        {"zero-width space and joiner", "a\xE2\x80\x8B" "b\xE2\x80\x8D", "a\\u200bb\\u200d"},
        {"byte order mark", "\xEF\xBB\xBFname", "\\ufeffname"},
        {"soft hyphen", "a\xC2\xAD" "b", "a\\u00adb"},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
        {"tag characters", "x\xF3\xA0\x81\x81", "x\\U000e0041"},
        {"hangul and emoji with joiner stay visible", "\xED\x95\x9C", "\xED\x95\x9C"},
        // Names drawn as nothing, or smeared over the lines around them.
        {"hangul fillers", "\xE3\x85\xA4\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0", "\\u3164\\u115f\\u1160\\uffa0"},
        {"combining grapheme joiner", "a\xCD\x8F" "b", "a\\u034fb"},
        {"an emoji's variation selector stays", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4\xEF\xB8\x8F"},
        {"accents on a letter stay", "e\xCC\x81\xCC\x82 Vi\xE1\xBB\x87t", "e\xCC\x81\xCC\x82 Vi\xE1\xBB\x87t"},
        {"marks past the fourth on one letter", "a" + repeated("\xCC\x81", 6) + "b",
         "a" + repeated("\xCC\x81", 4) + "\\u0301\\u0301b"},
        {"a mark with nothing before it", "\xCC\x81x", "\\u0301x"},
        {"a mark after an escape", "\xE3\x85\xA4\xCC\x81", "\\u3164\\u0301"},
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalFace::escaped(c.in), c.out) << c.name;
}

TEST_F(TerminalFaceTest, NamesFromOutsideReachTheTerminalEscaped) {
    h.plugInDisplay("Side\x1b]0;owned\x07", 2);
    h.queue.runUntilIdle();
    h.host->persist({HostHarness::device()});
    taken();
    h.presentApproval(Approval::Pair{}, "Evil\x1b[2K\rAllowed.");
    h.queue.runUntilIdle();
    auto pairing = taken();
    EXPECT_EQ(pairing.find('\x1b'), std::string::npos) << pairing;
    EXPECT_NE(pairing.find("\"Evil\\x1b[2K\\x0dAllowed.\" asks to pair"), std::string::npos) << pairing;
    type("n");
    taken();

    h.presentApproval(Approval::Share{HostHarness::device()}, "Phone\x1b[8m");
    h.queue.runUntilIdle();
    auto question = taken();
    EXPECT_EQ(question.find('\x1b'), std::string::npos) << question;
    EXPECT_EQ(question.find('\x07'), std::string::npos) << question;
    EXPECT_NE(question.find("Side\\x1b]0;owned\\x07"), std::string::npos) << question;
}

// An endpoint with a user name and password is never shown whole.
TEST(TerminalFaceRelay, ARelayEndpointIsShownWithoutItsPassword) {
    HostHarness h;
    RemoteSettings stored;
    stored.relay = RelayProfile{"https://me:hunter2secret@signal.example.net", std::string(64, 'b'), "", false};
    h.files().write(stored.encode(), h.files().file(RemoteSettings::fileName));
    h.start();
    std::string shown;
    auto face = TerminalFace::make(h.queue, h.host, h.computer.displays, [&](const std::string& text) { shown += text; },
                                   false);
    h.queue.runUntilIdle();
    face->line("status");
    EXPECT_NE(shown.find("Signaling relay: https://***@signal.example.net (your own) · not valid"), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("hunter2secret"), std::string::npos) << shown;
}

TEST_F(TerminalFaceTest, StatusShowsTheRelayAndWhatEachDeviceWouldGetNow) {
    auto device = HostHarness::device();
    device.allowsAutomaticPrimary = true;
    h.host->persist({device, RegisteredDevice("DEVICE-2", "Tablet\x1b[2J", std::string(64, 'c'))});
    taken();
    type("status");
    auto text = taken();
    EXPECT_NE(text.find("Signaling relay: "), std::string::npos) << text;
    EXPECT_NE(text.find("  Phone: Main · 1920 × 1080 · 자동 연결\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Tablet\\x1b[2J: 사전 승인 없음 · 컴퓨터에서 첫 화면을 승인하세요.\n"), std::string::npos) << text;

    h.host->setScreenBlock(ScreenBlocker::lock, true);
    h.queue.runUntilIdle();
    type("status");
    text = taken();
    EXPECT_NE(text.find("  Phone: 주 화면 · 공유 대상 확인 대기 — 컴퓨터를 켜고 로그인한 상태에서 잠금을 해제하세요.\n"),
              std::string::npos)
        << text;

    // The settings sheet's Off: the new state is shown as it happens.
    type("relay off");
    EXPECT_NE(taken().find("Signaling relay: off\n"), std::string::npos);
    EXPECT_EQ(h.host->published().remoteSettings->automaticRelayOff, true);
}

TEST_F(TerminalFaceTest, ListsTheRegisteredDevicesAndRemovesOneByItsNumberThroughTheCoordinator) {
    auto phone = HostHarness::device();
    h.host->persist({phone, RegisteredDevice("DEVICE-2", "Tablet\xE2\x80\xAE", std::string(64, 'c')),
                     RegisteredDevice("DEVICE-3", "Laptop", std::string(64, 'd'))});
    taken();
    type("remove 1");
    EXPECT_NE(taken().find("There is no device 1"), std::string::npos) << "a number means nothing before a list";

    type("devices");
    auto list = taken();
    EXPECT_NE(list.find("  1) Phone (" + phone.id() + ")\n  2) Tablet\\u202e (DEVICE-2)\n  3) Laptop (DEVICE-3)\n"),
              std::string::npos)
        << list;
    // One that never came back with its token says so.
    auto devices = *h.host->published().devices;
    devices[2].neverConnected = true;
    h.host->persist(devices);
    h.queue.runUntilIdle();
    taken();
    type("devices");
    list = taken();
    EXPECT_NE(list.find("  2) Tablet\\u202e (DEVICE-2)\n  3) Laptop (DEVICE-3) · never connected\n"), std::string::npos)
        << list;

    // A device removed meanwhile does not shift the numbers onto another.
    h.host->remove(phone);
    h.queue.runUntilIdle();
    taken();
    type("remove 1");
    EXPECT_NE(taken().find("no longer registered"), std::string::npos);
    type("remove 3");
    EXPECT_NE(taken().find("Removed \"Laptop\""), std::string::npos);
    ASSERT_EQ(h.host->published().devices->size(), 1u);
    EXPECT_EQ(h.host->published().devices->front().id(), "DEVICE-2");
    for (const std::string junk : {"remove", "remove x", "remove 0", "remove 9", "remove -1"}) {
        type(junk);
        EXPECT_NE(taken().find("There is no device"), std::string::npos) << junk;
    }
    EXPECT_EQ(h.host->published().devices->size(), 1u);
    // What is left, numbered afresh.
    type("devices");
    EXPECT_EQ(taken(), "Registered devices:\n  1) Tablet\\u202e (DEVICE-2)\nType \"remove N\" to remove one.\n");
}

// A failing default server once showed "did not answer" whatever had gone wrong.
TEST(TerminalFaceRelay, TheRelayLineNamesTheSettingBehindADefaultServersFailure) {
    using Fault = testing::FakeSignalServer::Fault;
    struct Case {
        const char* name;
        std::function<void(testing::FakeSignalServer&, std::string& pin)> arrange;
        std::string shown;
    };
    const Case cases[] = {
        {"an upper-case pin",
         [](testing::FakeSignalServer&, std::string& pin) {
             for (auto& c : pin) c = char(std::toupper(static_cast<unsigned char>(c)));
         },
         "the default server cannot be used: QUENDRIFT_DEFAULT_SIGNAL_PIN must be 64 lower-case hexadecimal digits"},
        {"another certificate", [](testing::FakeSignalServer&, std::string& pin) { pin = std::string(64, 'a'); },
         "the default server's certificate does not match QUENDRIFT_DEFAULT_SIGNAL_PIN; asking again later"},
        {"a refused bearer",
         [](testing::FakeSignalServer& server, std::string&) { server.script(Fault::reply(401), "/v1/hosts"); },
         "the default server refused QUENDRIFT_DEFAULT_SIGNAL_BEARER; asking again later"},
        {"a redirect",
         [](testing::FakeSignalServer& server, std::string&) {
             server.script(Fault::redirect("https://127.0.0.1:1/"), "/v1/hosts");
         },
         "the default server redirects elsewhere; check QUENDRIFT_DEFAULT_SIGNAL; asking again later"},
        {"a server error",
         [](testing::FakeSignalServer& server, std::string&) { server.script(Fault::reply(500), "/v1/hosts"); },
         "the default server failed with a server error; asking again later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness h;
        testing::FakeSignalServer server;
        h.computer.https = server.memoryClients(h.queue);
        std::string pin = server.pin();
        c.arrange(server, pin);
        Host::Configuration configuration(h.files());
        configuration.defaultSignal = [&]() -> std::optional<std::string> { return server.endpoint(); };
        configuration.defaultSignalPin = [&] { return pin; };
        configuration.hostKeyBearer = []() -> std::optional<std::string> { return std::string(64, '0'); };
        h.start(configuration);
        std::string shown;
        auto face = TerminalFace::make(h.queue, h.host, h.computer.displays,
                                       [&](const std::string& text) { shown += text; }, false);
        h.queue.runUntilIdle();
        h.queue.advance(1);
        EXPECT_NE(shown.find("Signaling relay: " + c.shown), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace quendrift
