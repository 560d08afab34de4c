// The remote settings and the signaling relay as the coordinator manages them: remote.json, the host
// key that the default server issues (with its back-off on the virtual clock), the settings sheet's
// operations, and what a change of the relay ends. The road is first built on its own, the test as its
// coordinator; then through the Host.

#include "support/FakeSignalServer.hpp"
#include "support/HostHarness.hpp"
#include "support/LogRecorder.hpp"

#include "host/relay/RelayHost.hpp"
#include "host/relay/RelayRoad.hpp"
#include "transport/LanStream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::FakeSignalServer;
using testing::HostHarness;
using testing::RecordingPeer;
using Fault = FakeSignalServer::Fault;
using Provisioning = RelayRoad::Provisioning;

// Compared whole with the notice the road gives, so a change of wording there must be made here
// too. It asks the user to check the HTTPS address and the 64-digit hexadecimal access key.
const std::string invalidProfileNotice = "HTTPS 주소와 64자리 16진수 액세스 키를 확인하세요.";
// The text a running WebRTC share ends with: the WebRTC settings were changed on the computer. It
// is compared whole as well.
const std::string relayChangedMessage = "컴퓨터에서 WebRTC 설정을 변경했습니다.";

// Joins the harness to an in-memory signaling server on the same queue, so delays and back-off
// pass only as a test advances the virtual clock. Besides being a fixture base it is made as a
// local in the table tests, which gives each case its own server, journal and Host.
struct RelayRig : HostHarness {
    RelayRig() { computer.https = server.memoryClients(queue); }

    Host::Configuration configuration() {
        Host::Configuration c(files());
        // This and the two lambdas below read the members when they are called, not when the
        // configuration is built. A test therefore sets the endpoint, pin or bearer on the rig
        // before run().
        c.defaultSignal = [this]() -> std::optional<std::string> { return defaultEndpoint; };
        c.defaultSignalPin = [this] { return defaultPin; };
        c.hostKeyBearer = [this]() -> std::optional<std::string> { return bearer; };
        return c;
    }
    Host& run() { return start(configuration()); }

    const RemoteSettings& settings() const { return *host->published().remoteSettings; }
    // Reads remote.json from disk and not through the Host, so a test can compare what was saved
    // with what was published. A file that cannot be opened gives nullopt.
    std::optional<RemoteSettings> stored() const {
        std::ifstream in(files().file(RemoteSettings::fileName));
        if (!in) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return RemoteSettings::decode(asBytes(text));
    }
    void writeSettings(const RemoteSettings& settings) {
        std::filesystem::create_directories(files().directory());
        std::ofstream(files().file(RemoteSettings::fileName)) << settings.encode();
    }
    // remote.json can no longer be replaced: a folder stands in its place.
    void blockSettingsFile() {
        // Does nothing when no file is there yet. A second call would throw, because the folder
        // made below is not empty and remove() does not delete a folder with content.
        std::filesystem::remove(files().file(RemoteSettings::fileName));
        // The child "x" keeps the folder from being empty, so clearing the way again takes
        // remove_all.
        std::filesystem::create_directories(files().file(RemoteSettings::fileName) / "x");
    }

    // Counts journal entries whose method and path both match exactly. The journal covers the
    // server's whole life, so a test that wants only a later stretch calls clearJournal() first.
    std::size_t count(const std::string& method, const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.journal())
            if (r.method == method && r.path() == path) ++n;
        return n;
    }
    std::size_t keyRequests() const { return count("POST", "/v1/hosts"); }
    // The keys given back, in order.
    std::vector<std::string> revoked() const {
        // A key is given back by a DELETE that carries that same key as its bearer, so the bearer
        // tells which key it was.
        std::vector<std::string> keys;
        for (const auto& r : server.journal())
            if (r.method == "DELETE" && r.path() == "/v1/hosts") keys.push_back(r.bearer);
        return keys;
    }
    // A well-formed profile for the same server and pin that an issued profile names. What tells
    // the two apart is the access key, so tests compare whole profiles or keys and not the
    // endpoint.
    RelayProfile userProfile() const { return RelayProfile{server.endpoint(), std::string(64, 'b'), server.pin(), false}; }
    // Where provisioning stands, checked against what the Host publishes for the faces.
    Provisioning provisioning() const {
        // Each use of this helper also checks the published copy, so a state that changed without
        // being published fails wherever a test asks. It needs a Host; the test of the road alone
        // asks the road directly.
        auto live = host->relay().provisioning();
        EXPECT_EQ(*host->published().relayProvisioning, live) << "published as it changes";
        return live;
    }

    // Must stay above the endpoint and the pin: members are initialised in the order they are
    // declared, and those two are read from the server.
    FakeSignalServer server;
    std::optional<std::string> defaultEndpoint = server.endpoint();
    std::string defaultPin = server.pin();
    std::optional<std::string> bearer = std::string(64, '0');
};

struct RelaySettings : ::testing::Test, RelayRig {};


// The relay road alone: no Host is made; the fixture answers and records what the road asks.
struct RelayRoadAlone : ::testing::Test, RelayRig, RelayRoad::Coordinator {
    // Overrides the coordinator's question and at the same time hides the rig's settings(), which
    // reads through a Host that does not exist in this fixture.
    const RemoteSettings& settings() const override { return published; }
    void publishSettings(const RemoteSettings& settings) override {
        published = settings;
        // Counted because comparing settings alone would not show that equal settings had been
        // published a second time.
        ++publications;
    }
    void notice(const std::string& text) override { notices.push_back(text); }
    void relayStatus(const std::string&) override {}
    void endSignalingUsers() override { ++signalingEnds; }
    // Records the profile and returns null, so the road is tested as the one that decides when a
    // relay host starts, without one polling the server. With null returned here there is no host
    // for closeRelayHost to close.
    std::shared_ptr<RelayHost> startRelayHost(const RelayProfile& profile) override {
        started.push_back(profile);
        return nullptr;
    }
    void closeRelayHost(RelayHost&) override {}
    void provisioningChanged() override {}

    RemoteSettings published;
    int publications = 0;
    std::vector<std::string> notices;
    int signalingEnds = 0;
    std::vector<RelayProfile> started;  // the profiles a relay host was started for, in order
    // Declared last so that the members the road may report into exist before it is made. The base
    // constructor has already run by then, so computer.https is the in-memory client and not the
    // harness's own.
    std::shared_ptr<RelayRoad> road = RelayRoad::make(
        queue, files(), computer.https,
        RelayRoad::DefaultServer{[this] { return defaultEndpoint; }, [this] { return defaultPin; },
                                 [this] { return bearer; }},
        *this);
};

TEST_F(RelayRoadAlone, AnIssuedKeyIsStoredBeforeItIsUsedAndEveryChangeOfRelayEndsWhatHungOnTheOldOne) {
    // Only starts the request. The key arrives, is stored and is published while the queue runs,
    // so nothing can be checked before runUntilIdle().
    road->provisionIfNeeded();
    queue.runUntilIdle();
    ASSERT_EQ(keyRequests(), 1u);
    ASSERT_TRUE(published.relay);
    const auto issued = *published.relay;
    EXPECT_EQ(published.automaticRelay, true);
    EXPECT_EQ(stored(), published) << "what is published was stored first";
    EXPECT_EQ(started, std::vector{issued});
    // Going from no relay to the issued one already counts as a change, so the first adoption ends
    // signaling users once.
    EXPECT_EQ(signalingEnds, 1);
    EXPECT_EQ(road->provisioning(), Provisioning::idle);

    // An invalid profile only says so.
    const int before = publications;
    // The key is well formed and only the scheme is wrong, so the notice must come from the check
    // for https.
    road->setRelay(RelayProfile{"http://relay.example", std::string(64, 'b'), "", false});
    EXPECT_EQ(notices, std::vector{invalidProfileNotice});
    EXPECT_EQ(publications, before);

    // The user's own relay replaces the issued key, which goes back to its server.
    road->setRelay(userProfile());
    // The save itself takes effect at once; the DELETE that gives the old key back is a request
    // and needs the queue to run.
    queue.runUntilIdle();
    EXPECT_EQ(published.relay, userProfile());
    EXPECT_EQ(started.back(), userProfile());
    EXPECT_EQ(signalingEnds, 2);
    EXPECT_EQ(revoked(), std::vector{issued.accessKey});

    // remote.json cannot be written: nothing is published and nothing hanging on the relay ends.
    blockSettingsFile();
    road->setRelay(std::nullopt);
    EXPECT_EQ(published.relay, userProfile());
    EXPECT_EQ(signalingEnds, 2);
    // The first notice came from the invalid profile, the second from this failed save.
    EXPECT_EQ(notices.size(), 2u);

    // Switched off: no relay host, and no key is asked for.
    std::filesystem::remove_all(files().file(RemoteSettings::fileName));
    // With the folder gone the same call as before succeeds, which shows that the earlier refusal
    // came from the file and not from the request to switch off.
    road->setRelay(std::nullopt);
    // Asking outright must still do nothing, because the stored off mark outweighs the lack of a
    // relay.
    road->provisionIfNeeded();
    queue.runUntilIdle();
    EXPECT_EQ(published.automaticRelayOff, true);
    // The issued profile and the user's own; switching off starts nothing.
    EXPECT_EQ(started.size(), 2u);
    // One end each for the adopted key, the user's relay and switching off. The invalid profile
    // and the failed save added none.
    EXPECT_EQ(signalingEnds, 3);
    EXPECT_EQ(keyRequests(), 1u);
}

TEST_F(RelaySettings, AFreshAgentAdoptsAKeyFromTheDefaultServer) {
    testing::LogRecorder log;
    // When run() returns, an undelayed reply has already been handled, so the checks below need no
    // further turn of the queue. Tests that want the request still under way script a delay first.
    run();
    EXPECT_EQ(keyRequests(), 1u);
    // Asserted and not merely expected, since the next line dereferences the optional.
    ASSERT_TRUE(settings().relay);
    const auto issued = *settings().relay;
    EXPECT_EQ(issued.endpoint, server.endpoint());
    EXPECT_EQ(issued.certificatePin, server.pin());
    EXPECT_TRUE(server.hasAccessKey(issued.accessKey));
    EXPECT_EQ(settings().automaticRelay, true);
    EXPECT_EQ(stored(), settings()) << "what is published was stored first";
    EXPECT_EQ(provisioning(), Provisioning::idle);
    ASSERT_TRUE(host->relay().relayHost()) << "the issued key's relay host runs";
    EXPECT_EQ(host->relay().relayHost()->profile(), issued);
    EXPECT_NE(*host->published().relayStatus, "");
    EXPECT_FALSE(log.contains(issued.accessKey)) << "keys are never logged";
    EXPECT_FALSE(log.contains(*bearer));

    // A restarted agent finds the key in remote.json and asks for none.
    host.reset();
    // Without this the first run's request would still be counted, and the check for zero below
    // could not hold.
    server.clearJournal();
    run();
    EXPECT_EQ(keyRequests(), 0u);
    EXPECT_EQ(settings().relay, issued);
}

TEST_F(RelaySettings, AnUnreachableDefaultServerIsAskedAgainWithADoublingWaitUpToAnHour) {
    // More failures than the loop uses up: one request at the start and one after each of nine
    // waits make ten, so no attempt meets a server that would issue a key.
    for (int i = 0; i < 12; ++i) server.script(Fault::reply(503), "/v1/hosts");
    run();
    EXPECT_EQ(keyRequests(), 1u);
    // Seconds. The wait doubles from 60 to 1920; the next doubling would give 3840 and is held at
    // 3600, and it stays there for later failures.
    const double waits[] = {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
    std::size_t requests = 1;
    for (double wait : waits) {
        SCOPED_TRACE(wait);
        EXPECT_EQ(provisioning(), Provisioning::waiting);
        ASSERT_TRUE(host->relay().nextRequest());
        // nextRequest() is a point on the queue's clock, not a length of time, hence the addition
        // of now().
        EXPECT_DOUBLE_EQ(*host->relay().nextRequest(), queue.now() + wait);
        // Stopping one second short and then going the last second pins the moment from both
        // sides: a request that came early or late would fail one of the two counts.
        queue.advance(wait - 1);
        EXPECT_EQ(keyRequests(), requests) << "not before the wait is over";
        queue.advance(1);
        EXPECT_EQ(keyRequests(), ++requests);
    }
    EXPECT_FALSE(settings().relay);
    EXPECT_EQ(*host->published().notice, "") << "failures are not shown";
}

TEST_F(RelaySettings, NoKeyIsAskedOfADefaultServerThatCannotServeThisAgent) {
    // Each row tells states that are final from the one that is retried: idle and refused must
    // make no further request in two hours, while waiting keeps asking.
    struct Case {
        const char* name;
        std::function<void(RelayRig&)> arrange;
        std::size_t requests;  // in the first two hours
        Provisioning state;
    };
    const std::vector<Case> cases = {
        {"no default server", [](RelayRig& t) { t.defaultEndpoint.reset(); }, 0, Provisioning::idle},
        {"an address that is not https", [](RelayRig& t) { t.defaultEndpoint = "http://127.0.0.1:1"; }, 0,
         Provisioning::refused},
        {"a pin that is not 64 hexadecimal digits", [](RelayRig& t) { t.defaultPin = "abc"; }, 0,
         Provisioning::refused},
        {"no request bearer", [](RelayRig& t) { t.bearer.reset(); }, 0, Provisioning::refused},
        {"switched off", [](RelayRig& t) { t.writeSettings(RemoteSettings{false, std::nullopt, std::nullopt, true}); },
         0, Provisioning::idle},
        {"a reply without a key is final for that server",
         [](RelayRig& t) { t.server.script(Fault::reply(200, "{}"), "/v1/hosts"); }, 1, Provisioning::refused},
        {"a refused bearer is asked again",
         [](RelayRig& t) {
             // Seven are needed: requests fall at 0, 60, 180, 420, 900, 1860 and 3780 seconds, and
             // the next would be at 7380, past the 7200 the test runs. The eighth keeps a spare,
             // so the default reply, which issues a key, is not reached.
             for (int i = 0; i < 8; ++i) t.server.script(Fault::reply(401), "/v1/hosts");
         },
         7, Provisioning::waiting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRig t;
        // Before run(), because the agent reads remote.json and asks for its key as it starts.
        c.arrange(t);
        t.run();
        t.queue.advance(7200);
        EXPECT_EQ(t.keyRequests(), c.requests);
        EXPECT_EQ(t.provisioning(), c.state);
        EXPECT_FALSE(t.settings().relay);
    }
}

// A failure of the default server once showed as "did not answer" whatever it was, and left no trace.
TEST_F(RelaySettings, EachKindOfDefaultServerFailureIsLoggedOnceAndNamed) {
    using Failure = RelayRoad::Failure;
    // Builds an arrange function that repeats one fault. The fault is captured by copy, since the
    // returned function outlives the call that made it.
    auto scripted = [](FakeSignalServer::Fault fault) {
        return [fault](RelayRig& t) {
            // Eight cover the seven requests that the back-off fits into 7200 seconds, so the same
            // failure repeats throughout and the once-only log line is put to the test.
            for (int i = 0; i < 8; ++i) t.server.script(fault, "/v1/hosts");
        };
    };
    struct Case {
        const char* name;
        std::function<void(RelayRig&)> arrange;
        Failure failure;
        Provisioning state;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"another certificate than the pin names", [](RelayRig& t) { t.defaultPin = std::string(64, 'a'); },
         Failure::pinMismatch, Provisioning::waiting, "its certificate is not the one the pin names"},
        {"an upper-case pin",
         [](RelayRig& t) {
             // The cast keeps toupper within its allowed range of arguments. The case relies on
             // the server's pin holding at least one letter from a to f; a pin of digits alone
             // would come out unchanged.
             for (auto& c : t.defaultPin) c = char(std::toupper(static_cast<unsigned char>(c)));
         },
         Failure::pinInvalid, Provisioning::refused, "pin is not 64 lower-case hexadecimal digits"},
        {"a refused bearer", scripted(Fault::reply(401)), Failure::accessDenied, Provisioning::waiting,
         "it refused the request bearer"},
        {"a server error", scripted(Fault::reply(503)), Failure::serverError, Provisioning::waiting,
         "a server error (HTTP 503)"},
        {"a redirect", scripted(Fault::redirect("https://127.0.0.1:1/v1/hosts")), Failure::redirected,
         Provisioning::waiting, "a redirect (HTTP 302)"},
        {"a connection closed without a reply", scripted(Fault::close()), Failure::unreachable, Provisioning::waiting,
         "it did not answer"},
        {"a reply without a key", [](RelayRig& t) { t.server.script(Fault::reply(200, "{}"), "/v1/hosts"); },
         Failure::invalidReply, Provisioning::refused, "its answer is not a host key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the rig, so it already listens when the agent starts and is destroyed after
        // the rig.
        testing::LogRecorder log;
        RelayRig t;
        c.arrange(t);
        t.run();
        t.queue.advance(7200);
        EXPECT_EQ(t.provisioning(), c.state);
        EXPECT_EQ(t.host->relay().failure(), c.failure);
        EXPECT_EQ(*t.host->published().relayFailure, c.failure) << "published for the faces";
        std::vector<std::string> lines;
        for (const auto& line : log.lines())
            if (line.message.find("No host key") != std::string::npos) lines.push_back(line.message);
        // An assertion because lines[0] is read next. For the waiting cases several requests have
        // failed by now, and for the refused ones the kind was final after the first finding.
        ASSERT_EQ(lines.size(), 1u) << "one line for the kind, however often it repeats";
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        EXPECT_FALSE(log.contains(*t.bearer)) << "the bearer is a secret";
    }
}

// A default server named with a user name and password is never asked, and the log never shows them.
TEST_F(RelaySettings, ADefaultServerWithAUserNameOrPasswordIsRefusedAndNeverLoggedWhole) {
    testing::LogRecorder log;
    auto url = *UrlComponents::parse(server.endpoint());
    // Same host and port as the reachable server, so only the user name and password can be the
    // reason that no request arrives.
    defaultEndpoint = "https://me:hunter2secret@" + *url.host + ":" + std::to_string(*url.port);
    run();
    // Counts requests of every kind, not only those for a key, so no other call may carry the
    // credentials out either.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(provisioning(), Provisioning::refused);
    EXPECT_FALSE(settings().relay);
    // The log keeps the host for diagnosis and puts *** where the user name and password stood.
    EXPECT_TRUE(log.contains("https://***@" + *url.host)) << "the server is still named";
    EXPECT_FALSE(log.contains("hunter2secret"));
    EXPECT_FALSE(log.contains("me:"));
}

// A relay in remote.json whose endpoint carries a password runs no relay host and goes to no viewer.
TEST_F(RelaySettings, AStoredRelayWithAPasswordIsNotUsedNorHandedOn) {
    auto url = *UrlComponents::parse(server.endpoint());
    RemoteSettings stored;
    stored.relay = RelayProfile{"https://me:hunter2secret@" + *url.host + ":" + std::to_string(*url.port),
                                std::string(64, 'b'), server.pin(), false};
    // Written straight to disk, so the endpoint comes in by loading and does not pass through
    // setRelay(), which has its own check of a profile.
    writeSettings(stored);
    run();
    EXPECT_FALSE(host->relay().relayHost());
    EXPECT_EQ(server.requestCount(), 0u);
    host->persist({HostHarness::device()});
    // A LAN viewer connection that proved the token of the harness's registered device.
    testing::LanRecordingPeer viewer(HostHarness::device().id());
    // The relay entry is left out altogether, not sent with the password cut from it. The viewer
    // here is a registered device, so the missing entry is not due to a lack of rights.
    EXPECT_FALSE(host->localNetwork().connectionDetails(viewer).contains("relay"));

    // The same relay without the password goes to the viewer that proved its device.
    stored.relay->endpoint = server.endpoint();
    host->relay().setRelay(stored.relay);
    EXPECT_EQ(host->localNetwork().connectionDetails(viewer)["relay"]["endpoint"], server.endpoint());
}

TEST_F(RelaySettings, AKeyThatCannotBeStoredIsGivenBack) {
    // The delay leaves the request under way when run() returns. That gives the test room to block
    // remote.json after the agent has started but before the key arrives.
    server.script(Fault::delay(3), "/v1/hosts");
    run();
    blockSettingsFile();
    // Three seconds for the reply, and the rest for the DELETE that follows it.
    queue.advance(6);
    ASSERT_EQ(keyRequests(), 1u);
    EXPECT_FALSE(settings().relay) << "nothing is published unless it was stored";
    EXPECT_NE(*host->published().notice, "");
    auto keys = revoked();
    // Asserted first because keys[0] is read below.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_FALSE(server.hasAccessKey(keys[0]));
    EXPECT_EQ(provisioning(), Provisioning::idle);
}

TEST_F(RelaySettings, SavingARelayWhileAKeyIsOnItsWayGivesTheLateKeyBack) {
    server.script(Fault::delay(3), "/v1/hosts");
    run();
    EXPECT_EQ(provisioning(), Provisioning::requesting);
    // Cancelling the task does not call back the request already sent, so the server still issues
    // a key that someone has to return.
    host->relay().setRelay(userProfile());
    EXPECT_EQ(provisioning(), Provisioning::idle) << "the task was cancelled";
    queue.advance(6);
    EXPECT_EQ(settings().relay, userProfile());
    // The mark that the relay was set automatically is gone: the relay is now the user's own
    // choice.
    EXPECT_EQ(settings().automaticRelay, std::nullopt);
    ASSERT_EQ(revoked().size(), 1u);
    EXPECT_NE(revoked()[0], userProfile().accessKey);
    EXPECT_FALSE(server.hasAccessKey(revoked()[0]));
    // Longer than the longest wait of an hour, so a retry left over from the cancelled
    // provisioning would show as a second request.
    queue.advance(7200);
    EXPECT_EQ(keyRequests(), 1u);
}

// A key the default server issues while the agent stops is given back, not adopted, and the agent waits
// for that (a bounded time) before it ends; a key that arrives after the coordinator itself went is given
// back too.
TEST_F(RelaySettings, AKeyIssuedWhileTheAgentStopsIsGivenBack) {
    server.script(Fault::delay(3), "/v1/hosts");
    run();
    EXPECT_EQ(provisioning(), Provisioning::requesting);
    int finished = 0;
    // The limit of 6 seconds is well beyond the 3 second reply, so here it is the finished request
    // that calls back and not the limit.
    host->relay().finish(6, [&] { ++finished; });
    queue.advance(2);
    EXPECT_EQ(finished, 0) << "the request still runs";
    // Four seconds in all: the reply came at three, and the DELETE for its key has been sent by
    // now.
    queue.advance(2);
    EXPECT_FALSE(settings().relay) << "not adopted while stopping";
    ASSERT_EQ(revoked().size(), 1u);
    EXPECT_FALSE(server.hasAccessKey(revoked()[0]));
    EXPECT_EQ(finished, 1);
    // Passes the 6 second limit as well, which must not call back a second time.
    queue.advance(7200);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(keyRequests(), 1u) << "nothing more is asked";

    // Nothing under way: done at once.
    host->relay().finish(6, [&] { ++finished; });
    EXPECT_EQ(finished, 2);
}

// The relay host closes as the agent stops, while the queue still runs: its polls, which wait on
// requests the network thread will not complete once it has stopped, unwind instead of staying
// suspended with the client that holds them.
TEST_F(RelaySettings, StoppingClosesTheRelayHostWhileTheQueueStillRuns) {
    run();
    ASSERT_TRUE(host->relay().relayHost());
    // Weak, so that the test does not itself keep the relay host alive and spoil the check for
    // expiry at the end.
    std::weak_ptr<RelayHost> relayHost = host->relay().relayHost();
    int finished = 0;
    host->relay().finish(6, [&] { ++finished; });
    // No key request is under way, so finish() calls back before it returns and the queue has not
    // had to run.
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(host->relay().relayHost());
    // Lets the cancelled polls unwind; until then they may still hold the relay host.
    queue.runUntilIdle();
    EXPECT_TRUE(relayHost.expired());
}

TEST_F(RelaySettings, TheWaitForAKeyWhileStoppingIsBounded) {
    server.script(Fault::silent(), "/v1/hosts");
    run();
    int finished = 0;
    // Two seconds is shorter than the request's own 4 second idle limit, so only the bound can end
    // this wait.
    host->relay().finish(2, [&] { ++finished; });
    queue.advance(1.9);
    EXPECT_EQ(finished, 0);
    queue.advance(0.2);
    EXPECT_EQ(finished, 1);
    // Long enough for the silent request to fail by itself. That late end must not call back again
    // after the bound already did.
    queue.advance(60);
    EXPECT_EQ(finished, 1) << "once";
}

TEST_F(RelaySettings, AKeyThatArrivesAfterTheCoordinatorWentIsGivenBack) {
    server.script(Fault::delay(3), "/v1/hosts");
    run();
    EXPECT_EQ(provisioning(), Provisioning::requesting);
    // Destroys the Host with the request still running, while the queue and the server live on in
    // the rig. What handles the late key must therefore not depend on the Host.
    host.reset();
    queue.advance(6);
    ASSERT_EQ(keyRequests(), 1u);
    ASSERT_EQ(revoked().size(), 1u);
    EXPECT_FALSE(server.hasAccessKey(revoked()[0]));
}

// A provisioning that was cancelled while its request ran must not end the one that replaced it.
TEST_F(RelaySettings, ALateProvisioningLeavesTheNewerOneAlone) {
    // Each within the request's 4 s idle limit.
    server.script(Fault::delay(2), "/v1/hosts");
    // The scripted delays are used in order: the first request answers after 2 seconds, this
    // second one after 3.5.
    server.script(Fault::delay(3.5), "/v1/hosts");
    run();
    host->relay().setRelay(std::nullopt);  // off: the first provisioning is cancelled, its request runs on
    host->relay().useDefaultRelay();       // a second provisioning starts
    EXPECT_EQ(provisioning(), Provisioning::requesting);
    // Between the two replies at 2 and 3.5 seconds. The state must still be requesting, because
    // the first provisioning's end may not reset the second's.
    queue.advance(2.5);
    // The first key arrived: with no relay and the relay on, it is adopted; the second request still runs.
    ASSERT_TRUE(settings().relay);
    auto first = settings().relay->accessKey;
    EXPECT_EQ(provisioning(), Provisioning::requesting);
    // At 4.5 seconds the second reply is in too, and its key goes back because a relay is already
    // set.
    queue.advance(2);
    // The second key is not wanted any more.
    EXPECT_EQ(settings().relay->accessKey, first);
    ASSERT_EQ(revoked().size(), 1u);
    EXPECT_NE(revoked()[0], first);
    EXPECT_EQ(provisioning(), Provisioning::idle);
}

TEST_F(RelaySettings, TheSettingsSheetsOperations) {
    // The issued key starts out in use in every row. The row that saves the issued profile again
    // differs from the one that leaves it alone only in automaticRelay, which is cleared: the key
    // stays, but the user has now chosen it.
    struct Case {
        const char* name;
        std::function<void(RelayRig&)> act;
        std::optional<bool> relayIsUsers;  // none: no relay; false: the issued one; true: the user's
        std::optional<bool> automaticRelay;
        std::optional<bool> automaticRelayOff;
        bool issuedKeyRevoked;
        // Exact text, empty for none, or "*" for some notice whose wording the row does not fix.
        std::string notice;
    };
    const std::vector<Case> cases = {
        {"save a profile of one's own", [](RelayRig& t) { t.host->relay().setRelay(t.userProfile()); }, true, std::nullopt,
         std::nullopt, true, ""},
        {"off", [](RelayRig& t) { t.host->relay().setRelay(std::nullopt); }, std::nullopt, std::nullopt, true, true, ""},
        {"save the issued profile again keeps its key",
         [](RelayRig& t) { t.host->relay().setRelay(*t.settings().relay); }, false, std::nullopt, std::nullopt, false, ""},
        {"a 63-digit key changes nothing but the notice",
         [](RelayRig& t) {
             auto p = t.userProfile();
             // Leaves 63 digits, one short of what a key needs, with every other field valid.
             p.accessKey.pop_back();
             t.host->relay().setRelay(p);
         },
         false, true, std::nullopt, false, invalidProfileNotice},
        {"an address with a path changes nothing but the notice",
         [](RelayRig& t) {
             auto p = t.userProfile();
             p.endpoint += "/x";
             t.host->relay().setRelay(p);
         },
         false, true, std::nullopt, false, invalidProfileNotice},
        {"a save that fails changes nothing, and gives nothing back",
         [](RelayRig& t) {
             // Done after the key was adopted, so the state to keep is a working issued relay.
             // Giving its key back before the save succeeded would leave the agent with a dead
             // one.
             t.blockSettingsFile();
             t.host->relay().setRelay(std::nullopt);
         },
         false, true, std::nullopt, false, "*"},
        {"the default server while the issued key is in use changes nothing",
         [](RelayRig& t) { t.host->relay().useDefaultRelay(); }, false, true, std::nullopt, false, ""},
        {"vpn", [](RelayRig& t) { t.host->setVPN(true); }, false, true, std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRig t;
        t.run();
        ASSERT_TRUE(t.settings().relay);
        auto issued = *t.settings().relay;
        // Copies, since settings() returns a reference to what the Host publishes and the
        // operation may change it.
        auto before = t.settings();
        c.act(t);
        t.queue.runUntilIdle();
        const auto& after = t.settings();
        if (!c.relayIsUsers)
            EXPECT_FALSE(after.relay);
        else
            EXPECT_EQ(after.relay, *c.relayIsUsers ? t.userProfile() : issued);
        EXPECT_EQ(after.automaticRelay, c.automaticRelay);
        EXPECT_EQ(after.automaticRelayOff, c.automaticRelayOff);
        EXPECT_FALSE(after.vpnEnabled);
        // A relay host runs exactly while a relay is set, always for the published profile.
        ASSERT_EQ(t.host->relay().relayHost() != nullptr, after.relay.has_value());
        if (after.relay) {
            EXPECT_EQ(t.host->relay().relayHost()->profile(), *after.relay);
        }
        EXPECT_EQ(t.host->published().relayStatus->empty(), !after.relay.has_value());
        EXPECT_EQ(t.revoked(), c.issuedKeyRevoked ? std::vector{issued.accessKey} : std::vector<std::string>{});
        // The journal shows that the DELETE was sent; this shows that the server acted on it, or
        // still honours a key that must stay valid.
        EXPECT_EQ(t.server.hasAccessKey(issued.accessKey), !c.issuedKeyRevoked);
        if (c.notice == "*")
            EXPECT_NE(*t.host->published().notice, "");
        else
            EXPECT_EQ(*t.host->published().notice, c.notice);
        // A row with a notice is a refused or failed operation, so the published settings must
        // equal those from before. The file is not read then, because in one such row a folder
        // stands in its place.
        if (c.notice.empty()) {
            EXPECT_EQ(t.stored(), after);
        } else {
            EXPECT_EQ(after, before);
        }
        // Still the single request from the start: no operation here may ask for another key, not
        // even switching off or the default server button.
        EXPECT_EQ(t.keyRequests(), 1u);
    }
}

TEST_F(RelaySettings, TheDefaultServerButtonProvisionsOnlyWithoutARelay) {
    // The last value is the off mark, so the agent starts without a relay and without asking for a
    // key.
    writeSettings(RemoteSettings{false, std::nullopt, std::nullopt, true});
    run();
    EXPECT_EQ(keyRequests(), 0u);
    host->relay().useDefaultRelay();
    queue.runUntilIdle();
    EXPECT_EQ(keyRequests(), 1u);
    EXPECT_EQ(settings().automaticRelay, true);
    EXPECT_EQ(settings().automaticRelayOff, std::nullopt);

    host->relay().setRelay(userProfile());
    // The button is pressed while a relay of the user's own is set, so it must neither replace it
    // nor ask for a key.
    host->relay().useDefaultRelay();
    queue.runUntilIdle();
    EXPECT_EQ(keyRequests(), 1u) << "the user's relay stays";
    EXPECT_EQ(settings().relay, userProfile());
}

// ---- What a change of the relay ends ------------------------------------------------------------------

TEST_F(RelaySettings, AChangeOfRelayEndsWebRTCViewersAndLeavesLANSharesRunning) {
    struct Case {
        const char* name;
        bool webrtc;
    };
    for (const Case c : {Case{"WebRTC share", true}, Case{"LAN share", false}}) {
        SCOPED_TRACE(c.name);
        RelayRig t;
        auto display = t.plugInDisplay("Main", 1);
        t.run();
        std::shared_ptr<SessionPeer> peer;
        auto rtc = std::make_shared<FakeRTCPeer>();
        auto lan = std::make_shared<RecordingPeer>();
        if (c.webrtc)
            peer = rtc;
        else
            peer = lan;
        t.addSession(peer, t.displaySource(display));

        // Saving the same profile rewrites the settings but is no change of relay, so a session
        // must survive it for both kinds of peer.
        t.host->relay().setRelay(*t.settings().relay);  // the same profile: nothing is reconfigured
        EXPECT_TRUE(t.host->session());
        t.host->relay().setRelay(t.userProfile());
        EXPECT_EQ(t.host->session() != nullptr, !c.webrtc);
        if (c.webrtc) {
            // Asserted because the message is read through it below. A running share ends with a
            // code and a text, unlike a waiting viewer, which is closed without a word.
            ASSERT_TRUE(rtc->recorder.finished);
            EXPECT_EQ(rtc->recorder.finished->value("code", ""), "ended");
            EXPECT_EQ(rtc->recorder.finished->value("message", ""), relayChangedMessage);
        } else {
            EXPECT_FALSE(lan->closed());
        }
    }
}

// Covers viewers that have no session yet, in two stages: one waiting for approval and one whose
// share is starting. Each stage is run with both kinds of peer, so the LAN runs show that the
// relay change spares the others.
TEST_F(RelaySettings, AChangeOfRelayClosesAWaitingWebRTCViewerAtOnce) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SessionPeer>(RelayRig&, std::shared_ptr<SessionPeer>)> arrange;
        bool webrtc;
    };
    const std::vector<Case> cases = {
        {"a prompt",
         [](RelayRig& t, std::shared_ptr<SessionPeer> peer) {
             t.presentApproval(peer, Approval::Share{HostHarness::device()});
             return peer;
         },
         true},
        {"a share that starts",
         [](RelayRig& t, std::shared_ptr<SessionPeer> peer) {
             t.host->setStartingShare(Host::StartingShare{peer, HostHarness::device().id()});
             return peer;
         },
         true},
    };
    for (const auto& c : cases) {
        for (bool webrtc : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (webrtc ? " of a WebRTC viewer" : " of a LAN viewer"));
            RelayRig t;
            t.run();
            auto rtc = std::make_shared<FakeRTCPeer>();
            auto lan = std::make_shared<RecordingPeer>();
            // The first branch is converted by hand because the two pointer types have no common
            // type that the conditional could choose; the second then converts to match.
            std::shared_ptr<SessionPeer> peer = webrtc ? std::shared_ptr<SessionPeer>(rtc) : lan;
            c.arrange(t, peer);
            // Switching off is enough: losing the relay counts as a change just as replacing it
            // does. The checks follow without running the queue, which holds the closing to "at
            // once".
            t.host->relay().setRelay(std::nullopt);
            if (webrtc) {
                EXPECT_EQ(rtc->recorder.closedImmediately, true);
                EXPECT_FALSE(rtc->recorder.finished) << "no message: its road is the one going away";
                EXPECT_FALSE(t.host->published().approval->has_value());
                EXPECT_FALSE(t.host->startingShare());
            } else {
                EXPECT_FALSE(lan->closed());
                // Which of the two still stands depends on the row: the prompt leaves an approval,
                // the other a starting share.
                EXPECT_TRUE(t.host->published().approval->has_value() || t.host->startingShare());
            }
        }
    }
}

}  // namespace
}  // namespace quendrift
