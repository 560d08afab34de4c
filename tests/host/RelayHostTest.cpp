/*
 * Runs a relay host against the rig's fake signaling server on a virtual clock and checks which
 * viewer offers it takes, which it drops silently and which it refuses with a reply. A test builds
 * a message with the rig, alters it, posts it sealed to the device's "offer" mailbox and calls
 * nextPass(), because the host reads mailboxes only as the clock moves. A taken offer comes back
 * through the host's offer callback into the fixture's `offers`; a refusal is read from the
 * request's answer mailbox. The fixture's members are therefore shared between the test body and
 * the host's callbacks.
 */
#include "RelayRig.hpp"

#include "host/relay/RelayHost.hpp"
#include "webrtc/EngineHostPeer.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::FakeSignalServer;
using testing::RelayRig;

// The member order matters: the rig holds a reference to `queue` and a pointer to `engine`, so
// both are declared before it and outlive it. The relay's callbacks capture this fixture and read
// or fill its vectors.
struct RelayHostTest : ::testing::Test {
    sim::ManualQueue queue{1000};
    std::shared_ptr<sim::InProcessEngine> engine = sim::InProcessEngine::make(queue);
    RelayRig rig{queue, engine};
    RelayRig::Viewer viewer = RelayRig::pairedViewer();
    std::vector<RegisteredDevice> devices{viewer.device};
    // From the second call on after it is set (the re-check before a fetched message is taken): this
    // list instead.
    std::optional<std::vector<RegisteredDevice>> devicesAtCheck;
    // Counts calls only while `devicesAtCheck` is set, since the && in the callback stops before
    // the increment otherwise. A test sets it back to 0 together with the list.
    int deviceCalls = 0;
    std::vector<std::string> statuses;
    struct Offered {
        std::shared_ptr<RTCHostPeer> peer;
        RegisteredDevice device;
        bool resume;
    };
    std::vector<Offered> offers;
    std::optional<DirectProbeScreen> screen = DirectProbeScreen::ready;
    int inspections = 0;
    std::shared_ptr<RelayHost> relay;

    // Closing and then running the queue happens here, in the body, while the members still exist:
    // callbacks that are still pending use `this`, and the peers have work on the engine's
    // threads.
    ~RelayHostTest() override {
        if (relay) relay->close();
        for (auto& offered : offers) offered.peer->close(true);
        rig.run(0.1);
        engine->settle();
    }

    // A static coroutine that takes the fixture as a parameter: the pointer is copied into the
    // coroutine's frame, so it stays valid even if the task runs after the lambda that started it
    // is gone.
    static Task<std::optional<DirectProbeScreen>> answer(RelayHostTest* test) {
        ++test->inspections;
        co_return test->screen;
    }

    std::shared_ptr<RelayHost> make(RelayProfile profile) {
        RelayHost::Environment environment;
        environment.queue = &queue;
        environment.engine = engine;
        environment.https = rig.https;
        environment.interfaces = testing::lanInterfaces();
        environment.wallClock = [this] { return rig.wallNow(); };
        RelayHost::Callbacks callbacks;
        // With a replacement list set, the first call still returns `devices` and the second and
        // later ones return the replacement, which imitates a device changed between polling and
        // taking the message.
        callbacks.devices = [this] { return devicesAtCheck && ++deviceCalls > 1 ? *devicesAtCheck : devices; };
        callbacks.status = [this](const std::string& text) { statuses.push_back(text); };
        callbacks.inspectDirectProbe = [this](RegisteredDevice) { return answer(this); };
        callbacks.offer = [this](std::shared_ptr<RTCHostPeer> peer, RegisteredDevice device, bool resume) {
            offers.push_back({std::move(peer), std::move(device), resume});
        };
        return RelayHost::make(std::move(environment), std::move(profile), std::move(callbacks));
    }
    // Catches up without moving the clock, so the host has started but no poll interval has passed
    // when the test goes on.
    RelayHost& started() {
        relay = make(rig.profile());
        relay->start();
        rig.catchUp();
        return *relay;
    }
    // A viewer offer that negotiates: video and the control channel.
    std::string videoOffer() {
        auto offerer = engine->makeOfferer();
        offerer->createDataChannel("quendrift-control");
        return offerer->createOffer();
    }
    // The next poll pass has run over whatever is in the mailboxes now.
    void nextPass() { rig.run(RelayHost::pollInterval + 0.05); }
};

TEST_F(RelayHostTest, OnlyFreshWellFormedRequestsOfStillRegisteredDevicesAreTaken) {
    const std::string sdp = videoOffer();
    // Same id and name as the paired viewer but another token digest, so comparing ids alone would
    // wrongly accept it.
    auto repaired = RegisteredDevice(viewer.device.id(), viewer.device.name(), Mailbox::tokenDigest("a new token"));
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::optional<std::vector<RegisteredDevice>> devicesAtCheck;
        bool taken;
    };
    const Case cases[] = {
        {"a well-formed offer", [](Json&) {}, std::nullopt, true},
        {"dated 59 s ahead", [&](Json& m) { m["time"] = rig.wallNow() + 59; }, std::nullopt, true},
        {"an SDP of exactly 65000 bytes", [](Json& m) { m["sdp"] = std::string(65000, 'v'); }, std::nullopt, true},
        {"another type", [](Json& m) { m["type"] = "answer"; }, std::nullopt, false},
        {"a request that is no UUID", [](Json& m) { m["request"] = "request-1"; }, std::nullopt, false},
        {"dated 61 s ago", [&](Json& m) { m["time"] = rig.wallNow() - 61; }, std::nullopt, false},
        {"a time that is text", [&](Json& m) { m["time"] = std::to_string(rig.wallNow()); }, std::nullopt, false},
        {"an SDP one byte over", [](Json& m) { m["sdp"] = std::string(65001, 'v'); }, std::nullopt, false},
        {"no SDP", [](Json& m) { m.erase("sdp"); }, std::nullopt, false},
        {"the device removed before the message is read", [](Json&) {}, std::vector<RegisteredDevice>{}, false},
        {"the device paired again with another token", [](Json&) {}, std::vector<RegisteredDevice>{repaired}, false},
    };
    started();
    // The changes that need a date call wallNow() here and not when the table is built, because
    // each pass moves the clock. The message is read a little later than it is dated, so 61 s ago
    // has grown older by then and 59 s ahead has come nearer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offers.clear();
        devicesAtCheck = c.devicesAtCheck;
        deviceCalls = 0;
        auto message = rig.offer(sdp);
        c.change(message);
        rig.post(viewer.device, message);
        nextPass();
        // Stops the test on a mismatch, because offers[0] is read next.
        ASSERT_EQ(offers.size(), c.taken ? 1u : 0u);
        if (c.taken) {
            EXPECT_EQ(offers[0].device, viewer.device);
            EXPECT_FALSE(offers[0].resume);
            EXPECT_TRUE(offers[0].peer->directOnly());
            // Closed here because the clear() at the next case drops the peer from `offers`, out
            // of the destructor's reach.
            offers[0].peer->close(true);
        } else {
            EXPECT_FALSE(rig.reply(viewer.device, message["request"].get<std::string>())) << "dropped without a reply";
        }
        // Holds for both outcomes: a refused message is removed from the mailbox too, so it is not
        // read again on the next pass.
        EXPECT_TRUE(rig.server.mailbox(rig.accessKey, Mailbox::address(viewer.device.tokenDigest(), "offer")).empty());
        devicesAtCheck.reset();
    }
}

TEST_F(RelayHostTest, ARequestIsTakenOncePerHundredSecondsWhateverTheCaseOfItsId) {
    started();
    const std::string sdp = videoOffer();
    auto request = Uuid::random().uuidString();
    std::string lower = request;
    // The cast is needed because tolower is undefined for negative char values.
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    rig.post(viewer.device, rig.offer(sdp, request));
    nextPass();
    ASSERT_EQ(offers.size(), 1u);

    rig.post(viewer.device, rig.offer(sdp, lower));
    nextPass();
    EXPECT_EQ(offers.size(), 1u) << "the same request again, spelled in lower case";

    // The entry lives 100 s from the first copy's date; a copy dated now is still inside the time window.
    rig.run(RelayHost::seenLifetime - 2);
    rig.post(viewer.device, rig.offer(sdp, request));
    nextPass();
    EXPECT_EQ(offers.size(), 1u) << "98 s later";
    // The two runs add up to the full lifetime and the three passes before add more, so the last
    // copy is past it whatever the poll interval. It is taken only if the refused copies in
    // between did not renew the entry.
    rig.run(2);
    rig.post(viewer.device, rig.offer(sdp, lower));
    nextPass();
    EXPECT_EQ(offers.size(), 2u) << "after the entry expired";
}

TEST_F(RelayHostTest, OffersThatCannotBeServedAreRefusedInTheRequestsReplyMailbox) {
    started();
    const std::string sdp = videoOffer();
    const Json directRequired{{"type", "error"},
                              {"code", "directRequired"},
                              {"message", "이 Mac에 연결하려면 직접 연결을 지원하는 뷰어로 업데이트하세요."}};
    const Json workspace{{"type", "error"}, {"code", "workspace"}, {"message", "지원하지 않는 화면 요청입니다."}};
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        Json expected;
    };
    const Case cases[] = {
        {"directOnly absent", [](Json& m) { m.erase("directOnly"); }, directRequired},
        {"directOnly false", [](Json& m) { m["directOnly"] = false; }, directRequired},
        {"directOnly the number 1", [](Json& m) { m["directOnly"] = 1; }, directRequired},
        {"a first panel that names a workspace", [](Json& m) { m["workspace"] = nullptr; }, workspace},
    };
    // A fresh id per case gives each its own answer mailbox, so a reply cannot be mistaken for the
    // previous one. The whole JSON is compared, message text included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply goes to the request as the viewer spelled it.
        std::string request = Uuid::random().uuidString();
        for (auto& ch : request) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        auto message = rig.offer(sdp, request);
        c.change(message);
        rig.post(viewer.device, message);
        nextPass();
        EXPECT_TRUE(offers.empty());
        EXPECT_EQ(rig.reply(viewer.device, request), c.expected);
    }
}

TEST_F(RelayHostTest, TakenOffersBecomeDirectOnlyPeersThatAnswerThroughTheMailbox) {
    started();
    auto offerer = engine->makeOfferer();
    offerer->createDataChannel("quendrift-control");
    auto message = rig.offer(offerer->createOffer());
    // The number 1 counts as true for `resume`, whereas `directOnly` has to be a real boolean, as
    // the refusals above show.
    message["resume"] = 1;
    message["windowPosition"] = "h264-sei-v1";
    auto request = message["request"].get<std::string>();
    rig.post(viewer.device, message);
    nextPass();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(offers[0].resume) << "resume as the number 1";
    EXPECT_TRUE(offers[0].peer->workspaceOffer().supportsH264WindowPosition);
    EXPECT_TRUE(engine->lastFactoryOptions().encoderFactory) << "the frame-identity encoders";
    EXPECT_TRUE(engine->lastFactoryOptions().ignoreLoopbackNetworks);
    EXPECT_TRUE(engine->lastFactoryOptions().ignoreVpnNetworks);

    offers[0].peer->prepare(320, 180, true, [] {});
    // Moves the clock in steps of at most 0.05 s, about 160 of them, with the engine and queue
    // catching up around each, so that the answer can be made and posted.
    rig.run(8);
    auto answer = rig.reply(viewer.device, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "answer");
    EXPECT_EQ((*answer)["directOnly"], true);
}

}  // namespace
}  // namespace quendrift
