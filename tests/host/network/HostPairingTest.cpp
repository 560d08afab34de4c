// The pairing ticket and its link, and the connection details, in virtual time.

#include "host/share/Texts.hpp"
#include "support/HostHarness.hpp"
#include "support/LogRecorder.hpp"

#include "core/UrlComponents.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quendrift {
namespace {

using platform::InterfaceKind;
using sim::ScriptedInterfaces;
using testing::HostHarness;
using testing::RecordingPeer;

// Start is a separate call and not part of SetUp, so a test can choose the computer's name or plug
// in a display first.
struct PairingTicket : ::testing::Test {
    HostHarness h;
    Host* host = nullptr;

    void start(std::optional<std::string> computerName = "Studio") {
        h.computer.computerName->setName(std::move(computerName));
        h.computer.interfaces->set({ScriptedInterfaces::entry("wlan0", InterfaceKind::lan, "10.0.0.2", "255.0.0.0"),
                                    ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
        host = &h.start();
    }
    // The bare name would mean the fixture in here; the qualified one finds the ticket type
    // declared directly in quendrift.
    const std::optional<quendrift::PairingTicket>& ticket() const { return *host->published().ticket; }
    // Usable only after start(), as the identity is dereferenced unchecked.
    std::string fingerprint() { return h.host->localNetwork().identity()->fingerprint; }
};

TEST_F(PairingTicket, CarriesTheFirstLANAddressTheFingerprintACodeAndTheName) {
    start("Studio Mac");
    host->localNetwork().createTicket();
    ASSERT_TRUE(ticket());
    EXPECT_TRUE(std::regex_match(ticket()->code, std::regex("[0-9a-f]{32}")));
    // The whole link is compared, so the order of the parameters is fixed too, and the space in
    // the name must be %20 and not a plus sign.
    EXPECT_EQ(ticket()->uri, "quendrift://192.168.1.5:45873/pair?fingerprint=" + fingerprint() +
                                 "&code=" + ticket()->code + "&name=Studio%20Mac");
    EXPECT_EQ(*host->published().address, "192.168.1.5") << "the same first address as the link";
    EXPECT_DOUBLE_EQ(ticket()->expires, h.queue.now() + 120);
    EXPECT_EQ(*host->published().notice, "");
}

TEST(PairingLink, TheNameIsCutToFortyEightUserPerceivedCharactersAndEncodedAsUTF8) {
    struct Case {
        const char* name;
        std::string computerName;
        std::string encoded;
    };
    std::string fifty(50, 'x');
    // "é" written as e and a combining accent: one character of three bytes.
    std::string accented;
    // Fifty characters made of 100 code points and 150 bytes, so a limit counted in either of
    // those units would cut at a different place.
    for (int i = 0; i < 50; ++i) accented += "e\xcc\x81";
    std::string accentedEncoded;
    // The cut leaves 48 whole characters, which is 144 bytes; no accent may be parted from its
    // letter.
    for (int i = 0; i < 48; ++i) accentedEncoded += "e%CC%81";
    const std::vector<Case> cases = {
        {"ascii", fifty, std::string(48, 'x')},
        {"korean", "맥북 프로", "%EB%A7%A5%EB%B6%81%20%ED%94%84%EB%A1%9C"},
        {"combining", accented, accentedEncoded},
        {"reserved", "A&B=C?", "A%26B%3DC%3F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness other;
        other.computer.computerName->setName(c.computerName);
        other.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
        auto& otherHost = other.start();
        otherHost.localNetwork().createTicket();
        ASSERT_TRUE(otherHost.published().ticket->has_value());
        const auto& uri = (*otherHost.published().ticket)->uri;
        // Parsing proves the link is still well formed with this name in it, which comparing the
        // name alone would not.
        auto parsed = UrlComponents::parse(uri);
        ASSERT_TRUE(parsed) << uri;
        // The name is the last parameter, so everything after the six characters of "&name="
        // belongs to it. A raw & in "A&B=C?" would instead have started another parameter.
        EXPECT_EQ(uri.substr(uri.find("&name=") + 6), c.encoded);
    }
}

// On the test's clock the first ticket would end at 120 s and the second, made at 60 s, at 180 s.
// The checks fall at 120, 179.9 and 180 s, so a leftover timer of the first ticket would be caught
// removing the second.
TEST_F(PairingTicket, ExpiresAfterTwoMinutesAndANewOneReplacesTheOld) {
    start();
    host->localNetwork().createTicket();
    auto first = ticket()->code;
    h.queue.advance(60);
    host->localNetwork().createTicket();
    ASSERT_TRUE(ticket());
    EXPECT_NE(ticket()->code, first);
    h.queue.advance(60);
    EXPECT_TRUE(ticket()) << "the first ticket's expiry was cancelled";
    h.queue.advance(59.9);
    EXPECT_TRUE(ticket());
    h.queue.advance(0.1);
    EXPECT_FALSE(ticket());
}

TEST_F(PairingTicket, IsNotMadeWhenItCouldNotBeUsed) {
    // Needed only by the sharing case, whose session takes this display as its source.
    auto display = h.plugInDisplay("Main", 9);
    start();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        // Empty means that the refusal is silent and the notice already on show must survive.
        std::string notice;
    };
    const std::vector<Case> cases = {
        {"screenLocked", [&] { h.computer.session->lockScreen(); }, [&] { h.computer.session->unlockScreen(); }, ""},
        {"approvalPending",
         [&] { h.presentApproval(Approval::Pair{}); },
         [&] { h.probe().published().approval = std::nullopt; },
         ""},
        {"sharing",
         [&] { h.addSession(std::make_shared<RecordingPeer>(), h.displaySource(display)); },
         [&] { h.probe().session() = nullptr; },
         ""},
        {"noLANAddress", [&] { h.computer.interfaces->set({}); }, [] {}, "같은 Wi-Fi 또는 Ethernet 네트워크에 연결하세요."},
    };
    // Each case is undone before the next, so that every refusal has a single cause. The last one
    // has nothing to undo; the address is put back after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker: if it is still there after createTicket(), the refusal did not touch the
        // notice.
        h.probe().published().notice = "earlier";
        c.arrange();
        h.queue.runUntilIdle();
        host->localNetwork().createTicket();
        EXPECT_FALSE(ticket());
        EXPECT_EQ(*host->published().notice, c.notice.empty() ? "earlier" : c.notice);
        c.undo();
        h.queue.runUntilIdle();
    }
    h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
    // Everything else now allows a ticket, as the plain call two lines on shows, so the argument
    // alone is what prevents this one.
    host->localNetwork().createTicket(true);
    EXPECT_FALSE(ticket()) << "never for the VPN";
    host->localNetwork().createTicket();
    EXPECT_TRUE(ticket());
}

TEST(PairingDecision, ADeviceThatCannotBeStoredIsRefusedWithoutThePathWhichGoesToTheLog) {
    testing::LogRecorder log;
    HostHarness h;
    h.start();
    auto devicesPath = h.files().file(RegisteredDevice::fileName);
    // A directory that is not empty cannot be replaced by renaming a file over it. It is made
    // after start(), so that loading the list does not run into it.
    std::filesystem::create_directories(devicesPath / "in-the-way");  // the rename over it fails
    auto peer = h.presentApproval(Approval::Pair{}, "Tablet");
    h.host->decide({.allow = true});
    ASSERT_TRUE(peer->finished);
    EXPECT_EQ((*peer->finished)["type"], "error");
    EXPECT_EQ((*peer->finished)["message"], texts::share::pairingRefused);
    // The user allowed the device, but the viewer is still told "denied", because a device that
    // was not stored could not come back.
    EXPECT_EQ((*peer->finished)["code"], "denied");
    // Searches the whole reply for the test directory, so a path leaking through any field would
    // be found.
    EXPECT_EQ(peer->finished->dump().find(h.dir.path().string()), std::string::npos) << *peer->finished;
    EXPECT_TRUE(log.contains(devicesPath.string())) << "the detail is in the log";
    EXPECT_TRUE(h.host->published().devices->empty());
}

TEST(ConnectionDetails, CarryTheRelayOnlyToAViewerThatProvedARegisteredDevice) {
    HostHarness h;
    RemoteSettings stored;
    // Saved before the start so that there is a relay to withhold; without one, the short answer
    // below would prove nothing.
    stored.relay = RelayProfile{"https://signal.example", std::string(64, 'b'), "", false};
    h.files().write(stored.encode(), h.files().file(RemoteSettings::fileName));
    auto& host = h.start();
    RecordingPeer stranger;
    // Compares the complete object, so any extra field given to a peer that has proved nothing
    // fails the test.
    EXPECT_EQ(host.localNetwork().connectionDetails(stranger), (Json{{"remoteVersion", 1}}));
}

}  // namespace
}  // namespace quendrift
