// The coordinator's LAN road on the in-memory network in virtual time: what listen() loads, the
// listener's states, the admission of connections as Peers, and the Bonjour advertisement.

#include "core/ProvenAddresses.hpp"
#include "host/Texts.hpp"
#include "support/HostHarness.hpp"
#include "support/LogRecorder.hpp"
#include "support/TestViewer.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <regex>

namespace quendrift {
namespace {

using platform::InterfaceKind;
using sim::ScriptedInterfaces;
using testing::HostHarness;
using testing::TestViewer;

// Creates the parent directory first because tests call this before the Host starts, and an
// ofstream does not make directories. The stream is a temporary, so the text is flushed and the
// file closed when the statement ends, before the Host can read it.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Each case gets a fresh harness and puts its file in place before start(), since the list is read
// during the start. A missing file and an empty list both count as no devices; text that does not
// parse, or parses to something other than a list, stops the road.
TEST(HostListen, LoadsTheDevicesAndTheIdentityBeforeListening) {
    struct Case {
        const char* name;
        // nullopt writes no file at all, which is a different case from a file holding an empty
        // list.
        std::optional<std::string> devicesFile;
        // Also the expected answer to two further checks, whether the network was asked for a
        // listener and whether the identity was loaded: in these cases the three go together.
        bool listening;
        std::size_t devices;
        bool noticeShown;
    };
    auto device = HostHarness::device("A1B2");
    const std::vector<Case> cases = {
        {"noFile", std::nullopt, true, 0, false},
        {"emptyList", "[]", true, 0, false},
        {"oneDevice", RegisteredDevice::encodeList({device}), true, 1, false},
        {"invalidJSON", "[{", false, 0, true},
        {"wrongShape", "{}", false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness h;
        if (c.devicesFile) writeFile(h.files().file(RegisteredDevice::fileName), *c.devicesFile);
        auto& host = h.start();
        EXPECT_EQ(*host.published().listening, c.listening);
        EXPECT_EQ(h.computer.network->lastListener != nullptr, c.listening) << "a damaged file: no listener at all";
        EXPECT_EQ(h.host->localNetwork().identity().has_value(), c.listening);
        EXPECT_EQ(host.published().devices->size(), c.devices);
        EXPECT_EQ(!host.published().notice->empty(), c.noticeShown);
        // Ten seconds of virtual time would let a scheduled retry run and show up as a listener.
        h.queue.advance(10);
        EXPECT_EQ(h.computer.network->lastListener != nullptr, c.listening) << "never tried again";
    }
}

TEST(HostListen, LoadedDevicesMustReconnectByHand) {
    HostHarness h;
    writeFile(h.files().file(RegisteredDevice::fileName), RegisteredDevice::encodeList({HostHarness::device("D1")}));
    h.start();
    // The same id is asked about twice and only the second argument differs: with true the device
    // is held back as restarted, with false nothing blocks it.
    auto block = h.host->sessionResume().blockedBy("D1", true);
    // A fatal check, because the next line dereferences the block.
    ASSERT_TRUE(block);
    EXPECT_EQ(block->kind(), SessionResume::Block::Kind::restarted);
    EXPECT_FALSE(h.host->sessionResume().blockedBy("D1", false));
}

// A damaged file keeps the road down; the notice and the log name the file and say what to do.
TEST(HostListen, ADamagedFileIsNamedInTheNoticeAndTheLog) {
    const char* files[] = {RegisteredDevice::fileName, HostIdentity::fileName};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        // Made before the Host starts, so that it is already recording when the damaged file is
        // read.
        testing::LogRecorder log;
        HostHarness h;
        auto path = h.files().file(name);
        // Cut off inside an open string, array and object, so it fails as JSON whichever of the
        // two files holds it.
        writeFile(path, "[{\"id\":");
        auto& host = h.start();
        EXPECT_FALSE(*host.published().listening);
        const std::string& notice = *host.published().notice;
        // The notice is prefix, path, a detail in parentheses and then the advice. Only the two
        // ends are compared, which leaves the parser's own wording free to change.
        EXPECT_TRUE(notice.starts_with(texts::host::damagedFilePrefix + path.string() + " (")) << notice;
        EXPECT_TRUE(notice.ends_with(texts::host::damagedFileAdvice)) << notice;
        EXPECT_TRUE(log.contains(path.string())) << "the log names the file too";
        EXPECT_EQ(LocalFiles::read(path), toBytes("[{\"id\":")) << "never replaced";
    }
}

// The two blocks fail at different points of the start: a damaged identity stops it before a
// listener is requested, while a refusal by the network comes after the identity has been loaded.
TEST(HostListen, ADamagedIdentityOrARefusedListenerLeavesTheRoadDown) {
    {
        HostHarness h;
        writeFile(h.files().file(HostIdentity::fileName), "{\"broken\":");
        auto& host = h.start();
        EXPECT_FALSE(*host.published().listening);
        EXPECT_FALSE(h.computer.network->lastListener);
        EXPECT_FALSE(host.published().notice->empty());
    }
    {
        HostHarness h;
        // Has to be set before start(), because the listener is requested there.
        h.computer.network->makeError = crypto::CryptoError("refused");
        auto& host = h.start();
        EXPECT_FALSE(*host.published().listening);
        EXPECT_TRUE(h.host->localNetwork().identity()) << "the identity stays loaded";
        // An error thrown while making the listener is shown as it is, without the Korean opening
        // that a failure reported later by a running listener gets.
        EXPECT_EQ(*host.published().notice, "refused");
    }
}

// The notice says why in Korean where the error number tells; other failures keep the system's words.
TEST(HostListen, AFailedListenerIsDroppedAndNeverMadeAgain) {
    // The error number picks the sentence: EADDRINUSE and EACCES have their own, both naming the
    // port, and 0 falls through to the description, appended to the common opening.
    struct Case {
        platform::NetworkError error;
        const char* notice;
    } cases[] = {
        {{"Address already in use", EADDRINUSE}, "로컬 연결을 시작할 수 없습니다. 다른 프로그램이 포트 45873을(를) 사용 중입니다."},
        {{"Permission denied", EACCES}, "로컬 연결을 시작할 수 없습니다. 포트 45873을(를) 열 권한이 없습니다."},
        {{"the network went away", 0}, "로컬 연결을 시작할 수 없습니다. the network went away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.description);
        HostHarness h;
        auto& host = h.start();
        // Kept for the last check: if lastListener is still this one after ten more seconds, no
        // second listener was made.
        auto listener = h.computer.network->lastListener;
        ASSERT_TRUE(*host.published().listening);
        // The state arrives through the queue, so nothing changes until the queue runs.
        listener->reportLater(platform::Listener::State::failed, c.error);
        h.queue.runUntilIdle();
        EXPECT_FALSE(*host.published().listening);
        EXPECT_EQ(*host.published().notice, c.notice);
        EXPECT_FALSE(h.host->localNetwork().listener());
        h.queue.advance(10);
        EXPECT_EQ(h.computer.network->lastListener, listener);
    }
}

// A Host listening on the in-memory network with one LAN address, 192.168.1.5/24.
struct ListeningHost : ::testing::Test {
    // Members are destroyed in reverse order, so the viewers go before the harness whose queue
    // they were given. Keep h declared first.
    HostHarness h;
    // Points into the harness, which owns the Host. A test that resets h.host must assign this
    // again after the new start.
    Host* host = nullptr;
    std::vector<std::unique_ptr<TestViewer>> viewers;

    void SetUp() override {
        h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
        host = &h.start();
    }
    // The address must parse, as the result is dereferenced unchecked. The viewer is kept even
    // when the Host refuses it, so indexes into viewers count refused connections too. Running the
    // queue to idle means the Host has decided before this returns.
    void connectFrom(const std::string& address) {
        auto connection = h.computer.network->lastListener->connect({*platform::parseIpAddress(address), 50000});
        viewers.push_back(std::make_unique<TestViewer>(h.queue, connection));
        h.queue.runUntilIdle();
    }
    // Returns a copy, so a name saved by a test stays comparable after the Host publishes another.
    std::optional<std::string> alias() const { return *host->published().lanDiscoveryAlias; }
};

TEST_F(ListeningHost, AdmitsAtMostTwentyViewersFromItsOwnNetwork) {
    connectFrom("192.168.2.7");  // private, but outside every LAN subnet of the computer
    connectFrom("8.8.8.8");
    EXPECT_TRUE(h.host->localNetwork().connections().empty());
    EXPECT_EQ(viewers[0]->end(), TestViewer::End::endOfStream);

    // From twenty addresses: one address holds only a few places before it proves itself.
    for (int i = 0; i < 20; ++i)
        connectFrom(i == 0 ? "127.0.0.1" : (i % 2 ? "" : "::ffff:") + ("192.168.1." + std::to_string(20 + i)));
    EXPECT_EQ(h.host->localNetwork().connections().size(), 20u);
    // Inside the subnet and not used before, so only the total of twenty can be the reason to
    // close it.
    connectFrom("192.168.1.99");
    EXPECT_EQ(h.host->localNetwork().connections().size(), 20u);
    EXPECT_EQ(viewers.back()->end(), TestViewer::End::endOfStream) << "the 21st is closed";

    // Entries 0 and 1 are the two refused outsiders, which makes entry 2 the loopback viewer, the
    // first one admitted.
    viewers[2]->close();  // one of the admitted viewers leaves
    h.queue.runUntilIdle();
    EXPECT_EQ(h.host->localNetwork().connections().size(), 19u);
    connectFrom("192.168.1.99");
    EXPECT_EQ(h.host->localNetwork().connections().size(), 20u);
}

// An address is trusted with a place under a flood only once a viewer proved a device's token from it or
// paired a device the user allowed; nothing a stranger sends adds one, and 127.0.0.1 belongs to every
// local user.
TEST_F(ListeningHost, OnlyATokenProofOrAnAllowedPairingMakesAnAddressTrusted) {
    const std::string token(64, 'c');
    // The list holds the digest of the token, while the viewer sends the token itself.
    h.files().write(RegisteredDevice::encodeList({RegisteredDevice("PHONE-1", "Phone", Host::digest(token))}),
                    h.files().file(RegisteredDevice::fileName));
    // SetUp already started a Host, before this list existed. Devices are read at the start, so a
    // new Host is needed to know PHONE-1; until the next line, host points at the destroyed one.
    h.host.reset();
    host = &h.start();
    const Json status = {{"type", "status"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}};
    Json wrongToken = status;
    wrongToken["token"] = std::string(64, 'd');
    struct Case {
        const char* address;
        std::optional<Json> message;  // none: pairs with the current code
        // Read only for the cases that pair; those with a message never reach decide().
        bool allow;
        bool trusted;
    };
    // All cases run against one Host, so its trusted addresses add up. Each case has an address of
    // its own, so a match can only come from that case.
    const Case cases[] = {
        {"192.168.1.30", status, false, true},
        {"192.168.1.31", wrongToken, false, false},
        {"192.168.1.32", Json{{"type", "status"}, {"version", 1}}, false, false},
        {"127.0.0.1", status, false, false},
        {"::ffff:192.168.1.33", status, false, true},
        {"192.168.1.34", std::nullopt, true, true},
        {"192.168.1.35", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        connectFrom(c.address);
        if (c.message) {
            viewers.back()->send(*c.message);
        } else {
            // Made for each pairing, just before its code is read back from the published state
            // and sent.
            h.host->localNetwork().createTicket();
            viewers.back()->send({{"type", "pair"}, {"version", 1}, {"code", (*host->published().ticket)->code}, {"name", "Tablet"}});
            // The pair message has to reach the Host first; otherwise decide() would have no
            // request to answer.
            h.queue.runUntilIdle();
            h.host->decide({.allow = c.allow});
        }
        h.queue.runUntilIdle();
        auto host4 = *platform::parseIpAddress(c.address);
        if (host4.size() == 16) host4 = Bytes(host4.end() - 4, host4.end());
        EXPECT_EQ(host->localNetwork().provenAddresses().contains(host4), c.trusted);
    }
    // A second object reading the same files shows that the addresses reached the disk. The order
    // is newest first: .30, .33 and .34 were proved in that order and come back reversed.
    ProvenAddresses stored(h.files());
    EXPECT_FALSE(stored.load(0));
    EXPECT_EQ(stored.addresses(), (std::vector<Bytes>{{192, 168, 1, 34}, {192, 168, 1, 33}, {192, 168, 1, 30}}));
}

TEST_F(ListeningHost, AViewerThatSaysNothingIsClosedAfterEightSeconds) {
    connectFrom("127.0.0.1");
    // Just short of the limit; the next 0.1 s completes the eight seconds.
    h.queue.advance(7.9);
    EXPECT_EQ(h.host->localNetwork().connections().size(), 1u);
    h.queue.advance(0.1);
    EXPECT_TRUE(h.host->localNetwork().connections().empty());
}

// One Host is taken through switching on, a changed address, a lock and unlock, and the loss of
// its address. Every step builds on the state left by the one before, so their order matters.
TEST_F(ListeningHost, AdvertisesOnlyWhileSwitchedOnUnderANewNameForEveryNewAddressSet) {
    const std::regex name("Quendrift-[0-9a-f]{12}");
    auto& advertiser = *h.computer.network->advertiser;
    EXPECT_FALSE(alias()) << "off by default";

    host->localNetwork().setDiscovery(true);
    // Fatal, since the following lines dereference the name.
    ASSERT_TRUE(alias());
    EXPECT_TRUE(std::regex_match(*alias(), name));
    ASSERT_TRUE(advertiser.current);
    EXPECT_EQ(advertiser.current->name, *alias());
    EXPECT_EQ(advertiser.current->type, "_quendrift._tcp");
    EXPECT_EQ(advertiser.current->domain, "local.");
    EXPECT_EQ(advertiser.currentPort, 45873);
    EXPECT_TRUE(h.computer.defaults->boolean(LocalNetwork::discoveryKey));

    auto first = *alias();
    h.queue.advance(10);
    EXPECT_EQ(alias(), first) << "unchanged addresses keep the name";

    h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.6", "255.255.255.0")});
    // An address change is given two seconds of virtual time to be noticed, whereas the lock below
    // needs only the queued work to run.
    h.queue.advance(2);
    ASSERT_TRUE(alias());
    EXPECT_NE(*alias(), first);
    auto second = *alias();

    h.computer.session->lockScreen();
    h.queue.runUntilIdle();
    EXPECT_FALSE(alias()) << "a lock withdraws at once";
    EXPECT_FALSE(advertiser.current);
    h.computer.session->unlockScreen();
    h.queue.runUntilIdle();
    ASSERT_TRUE(alias());
    // The address is the same as before the lock, yet the name differs: a name is not reused after
    // a withdrawal.
    EXPECT_NE(*alias(), second);

    // The switch is still on here; the missing LAN address alone ends the advertisement.
    h.computer.interfaces->set({});
    h.queue.advance(2);
    EXPECT_FALSE(alias()) << "no LAN address, nothing advertised";

    host->localNetwork().setDiscovery(false);
    EXPECT_FALSE(h.computer.defaults->boolean(LocalNetwork::discoveryKey));
}

TEST_F(ListeningHost, SwitchingDiscoveryToItsCurrentValueWritesNothing) {
    host->localNetwork().setDiscovery(false);
    // Asks whether the key exists, because reading back false would not tell an unwritten setting
    // from one saved as off.
    EXPECT_FALSE(h.computer.defaults->contains(LocalNetwork::discoveryKey));
}

TEST(HostDiscovery, IsNotAdvertisedFromAListenerThatIsNotBoundToAnyAddress) {
    HostHarness h;
    h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
    h.computer.defaults->setBoolean(LocalNetwork::discoveryKey, true);
    Host::Configuration configuration(h.files());
    configuration.localBind = {127, 0, 0, 1};
    auto& host = h.start(configuration);
    EXPECT_TRUE(*host.published().listening);
    EXPECT_FALSE(host.published().lanDiscoveryAlias->has_value());
}

TEST(HostDiscovery, StartsAdvertisingAsSoonAsTheListenerIsReadyWhenSwitchedOn) {
    HostHarness h;
    h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
    // The saved switch is all that turns discovery on here; setDiscovery() is never called, so the
    // Host must read it during the start.
    h.computer.defaults->setBoolean(LocalNetwork::discoveryKey, true);
    auto& host = h.start();
    EXPECT_TRUE(host.published().lanDiscoveryAlias->has_value());
    h.computer.network->lastListener->reportLater(platform::Listener::State::waiting);
    h.queue.runUntilIdle();
    EXPECT_FALSE(host.published().lanDiscoveryAlias->has_value()) << "a waiting listener is withdrawn";
}

}  // namespace
}  // namespace quendrift
