/*
 * Exercises RelayHost through the mailboxes of a fake signaling server, with an in-process WebRTC
 * engine and one manually run queue as the clock. A test posts a viewer's message, runs the queue
 * past the next poll, and then looks at what the host's callbacks recorded in the fixture or at
 * the reply mailbox of the request. Nothing happens between those steps unless the queue is run,
 * so each check depends on the run before it. The probe fixture builds on the offer fixture and
 * adds the viewer's end of a data channel. The check of data-only descriptions stands apart: it
 * calls the parser directly, without a relay or a clock.
 */
#include "host/RelayRig.hpp"

#include "host/relay/RelayHost.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "platform/sim/ScriptedVideoEncoder.hpp"
#include "webrtc/RTCProbeDescription.hpp"
#include "webrtc/EngineHostPeer.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::FakeSignalServer;
using testing::RelayRig;

// The callbacks given to the relay capture this fixture and write into its members, so the relay
// must be closed before they go; the destructor sees to that for the one held in relay.
struct RelayHostTest : ::testing::Test {
    sim::ManualQueue queue{1000};
    std::shared_ptr<sim::InProcessEngine> engine = sim::InProcessEngine::make(queue);
    RelayRig rig{queue, engine};
    RelayRig::Viewer viewer = RelayRig::pairedViewer();
    // Read afresh on each devices callback, so a test registers or removes a device under a
    // running relay by changing this list.
    std::vector<RegisteredDevice> devices{viewer.device};
    // From the second call on after it is set (the re-check before a fetched message is taken): this
    // list instead.
    std::optional<std::vector<RegisteredDevice>> devicesAtCheck;
    // Counts only while devicesAtCheck is set; a test that sets the list must put this back to 0
    // first.
    int deviceCalls = 0;
    std::vector<std::string> statuses;
    // One call of the offer callback. The shared pointer keeps the peer alive after the callback
    // returns, and the test has to close it.
    struct Offered {
        std::shared_ptr<RTCHostPeer> peer;
        RegisteredDevice device;
        bool resume;
    };
    std::vector<Offered> offers;
    // What the next inspection reports. It is read when the inspection runs, so a test may set it
    // after the relay has started.
    std::optional<DirectProbeScreen> screen = DirectProbeScreen::ready;
    int inspections = 0;
    std::shared_ptr<RelayHost> relay;

    // The order matters: closing the relay first stops new offers from being added to the list
    // that is walked next. The short run then lets work queued by the closing finish, before the
    // engine settles and the members are destroyed.
    ~RelayHostTest() override {
        if (relay) relay->close();
        for (auto& offered : offers) offered.peer->close(true);
        rig.run(0.1);
        engine->settle();
    }

    // A static function with a pointer parameter, since a coroutine keeps its parameters in its
    // own frame. A lambda that captured this and was itself the coroutine would lose its captures
    // once the lambda object is gone.
    static Task<std::optional<DirectProbeScreen>> answer(RelayHostTest* test) {
        ++test->inspections;
        co_return test->screen;
    }

    std::shared_ptr<RelayHost> make(RelayProfile profile) {
        RelayHost::Environment environment;
        environment.queue = &queue;
        environment.engine = engine;
        environment.frameEncoders = std::make_shared<platform::webrtc::H264FrameEncoderFactory>(
            std::make_shared<sim::ScriptedVideoEncoderFactory>(queue));
        environment.https = rig.https;
        environment.interfaces = testing::lanInterfaces();
        // The same clock that dates the viewer's messages, so a test can place a request an exact
        // number of seconds inside or outside the accepted time window.
        environment.wallClock = [this] { return rig.wallNow(); };
        RelayHost::Callbacks callbacks;
        // With devicesAtCheck set and the counter at 0, the first call raises it to 1 and returns
        // devices; the second raises it to 2 and returns the other list. That places a change of
        // registration between the fetch and the re-check.
        callbacks.devices = [this] { return devicesAtCheck && ++deviceCalls > 1 ? *devicesAtCheck : devices; };
        callbacks.status = [this](const std::string& text) { statuses.push_back(text); };
        // The device is ignored: one screen value serves whichever device asks.
        callbacks.inspectDirectProbe = [this](RegisteredDevice) { return answer(this); };
        callbacks.offer = [this](std::shared_ptr<RTCHostPeer> peer, RegisteredDevice device, bool resume) {
            offers.push_back({std::move(peer), std::move(device), resume});
        };
        return RelayHost::make(std::move(environment), std::move(profile), std::move(callbacks));
    }
    // Keeps the relay in the member, where the destructor finds it; make alone only returns it.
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

// Changes one property of a good offer per case and checks whether the offer callback hears of it.
TEST_F(RelayHostTest, OnlyFreshWellFormedRequestsOfStillRegisteredDevicesAreTaken) {
    const std::string sdp = videoOffer();
    // The same id and name with another token digest, so a re-check that compared ids alone would
    // wrongly let the message through.
    auto repaired = RegisteredDevice(viewer.device.id(), viewer.device.name(), Mailbox::tokenDigest("a new token"));
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::optional<std::vector<RegisteredDevice>> devicesAtCheck;
        bool taken;
    };
    // The refused values sit just past the accepted ones: 59 s of clock difference passes and 61 s
    // does not, 65000 bytes pass and 65001 do not. The accepted text of 65000 letters is no real
    // SDP, which shows that its content is not judged at this stage. The time given as text holds
    // the right moment and is refused for its type.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One relay serves all the cases, so the recordings of the case before must be cleared,
        // and the call count must start at 0 for the swap of the lists to fall on the re-check.
        offers.clear();
        devicesAtCheck = c.devicesAtCheck;
        deviceCalls = 0;
        auto message = rig.offer(sdp);
        c.change(message);
        rig.post(viewer.device, message);
        nextPass();
        // A fatal check, because the lines below read offers[0].
        ASSERT_EQ(offers.size(), c.taken ? 1u : 0u);
        if (c.taken) {
            EXPECT_EQ(offers[0].device, viewer.device);
            EXPECT_FALSE(offers[0].resume);
            EXPECT_TRUE(offers[0].peer->directOnly());
            offers[0].peer->close(true);
        } else {
            // The id is taken from the changed message, so the malformed one is looked up as it
            // was sent.
            EXPECT_FALSE(rig.reply(viewer.device, message["request"].get<std::string>())) << "dropped without a reply";
        }
        // Holds for dropped messages as well: a fetch empties the offer mailbox, whatever becomes
        // of the message.
        EXPECT_TRUE(rig.server.mailbox(rig.accessKey, Mailbox::address(viewer.device.tokenDigest(), "offer")).empty());
        devicesAtCheck.reset();
    }
}

// The id is compared without regard to case, so a copy spelled differently does not open a second
// share.
TEST_F(RelayHostTest, ARequestIsTakenOncePerHundredSecondsWhateverTheCaseOfItsId) {
    started();
    const std::string sdp = videoOffer();
    auto request = Uuid::random().uuidString();
    std::string lower = request;
    // The cast is needed because std::tolower is undefined for a negative char.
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
    rig.run(2);
    // The lower-case spelling is taken now that the entry has expired, so the earlier refusal came
    // from the remembered id and not from the spelling.
    rig.post(viewer.device, rig.offer(sdp, lower));
    nextPass();
    EXPECT_EQ(offers.size(), 2u) << "after the entry expired";
}

// Unlike the malformed requests above, which are dropped silently, these are well formed and the
// viewer is told why it gets no share.
TEST_F(RelayHostTest, OffersThatCannotBeServedAreRefusedInTheRequestsReplyMailbox) {
    started();
    const std::string sdp = videoOffer();
    const Json directRequired{{"type", "error"},
                              {"code", "directRequired"},
                              {"message", "이 컴퓨터에 연결하려면 직접 연결을 지원하는 뷰어로 업데이트하세요."}};
    const Json workspace{{"type", "error"}, {"code", "workspace"}, {"message", "지원하지 않는 화면 요청입니다."}};
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        Json expected;
    };
    // directOnly must be the boolean true: absent, false and the number 1 all get the same
    // refusal, although resume does accept 1. For workspace the presence of the key decides, so
    // even a null value is refused.
    const Case cases[] = {
        {"directOnly absent", [](Json& m) { m.erase("directOnly"); }, directRequired},
        {"directOnly false", [](Json& m) { m["directOnly"] = false; }, directRequired},
        {"directOnly the number 1", [](Json& m) { m["directOnly"] = 1; }, directRequired},
        {"a first panel that names a workspace", [](Json& m) { m["workspace"] = nullptr; }, workspace},
    };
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
        // The whole object is compared, so an extra field in the reply would fail the case too.
        EXPECT_EQ(rig.reply(viewer.device, request), c.expected);
    }
}

TEST_F(RelayHostTest, TakenOffersBecomeDirectOnlyPeersThatAnswerThroughTheMailbox) {
    started();
    auto offerer = engine->makeOfferer();
    offerer->createDataChannel("quendrift-control");
    auto message = rig.offer(offerer->createOffer());
    // Both fields are optional extras of an offer: the first must arrive as the callback's resume
    // flag, the second as a capability in the peer's workspace offer.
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

    // The test stands in for the callback's usual receiver here: it prepares the peer it was
    // handed, and the peer then sends its answer to the mailbox by itself, without another call on
    // the relay.
    offers[0].peer->prepare(320, 180, true, [] {});
    rig.run(8);
    auto answer = rig.reply(viewer.device, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "answer");
    EXPECT_EQ((*answer)["directOnly"], true);
}


// ---- status line ---------------------------------------------------------------------------------------

TEST_F(RelayHostTest, TheStatusLineFollowsTheIceCheckAndWhetherTheMailboxesAnswer) {
    // One STUN entry. The cases with an empty array instead expect the same status text with the
    // STUN remark added.
    const Json stun = Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}});
    struct Case {
        const char* name;
        Json iceServers;
        std::optional<FakeSignalServer::Fault> iceFault;
        bool withDevices;
        bool mailFails;
        bool unknownKey;
        std::string expected;
    };
    using Fault = FakeSignalServer::Fault;
    // The ICE check decides first. When the key is unknown or the ICE answer is unusable, the
    // expected text names that trouble alone, even with a device registered. Only after a good
    // check do the devices and their mailboxes matter: no device gives the waiting text, and
    // otherwise the result of the fetch decides.
    const Case cases[] = {
        {"no device yet", stun, {}, false, false, false, "시그널링 설정 확인됨 · 등록 기기 대기 중"},
        {"mailboxes answer", stun, {}, true, false, false, "시그널링 연결됨"},
        {"every fetch fails", stun, {}, true, true, false, "시그널링 연결 실패"},
        {"no STUN, no device", Json::array(), {}, false, false, false,
         "시그널링 설정 확인됨 · STUN 미설정 · 등록 기기 대기 중"},
        {"no STUN, mailboxes answer", Json::array(), {}, true, false, false, "시그널링 연결됨 · STUN 미설정"},
        {"no STUN, every fetch fails", Json::array(), {}, true, true, false, "시그널링 연결 실패 · STUN 미설정"},
        {"an unknown access key", stun, {}, true, false, true, "시그널링 액세스 키 확인 필요"},
        {"an unusable ICE answer", stun, Fault::reply(200, R"({"servers":5})"), true, false, false,
         "시그널링의 직접 연결용 ICE 응답 확인 필요"},
        {"the server fails", stun, Fault::reply(500, "{}"), false, false, false,
         "시그널링 HTTPS 접속 실패 · 주소 또는 인증서 확인"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that front() is the first status of this relay and not of the
        // one before.
        statuses.clear();
        devices = c.withDevices ? std::vector<RegisteredDevice>{viewer.device} : std::vector<RegisteredDevice>{};
        rig.server.setIceServers(c.iceServers);
        // Each fault is tied to one path, so the ICE check can fail while the mailboxes still
        // answer, and the other way round.
        if (c.iceFault) rig.server.script(*c.iceFault, "/v1/ice");
        if (c.mailFails) rig.server.script(Fault::reply(500, "{}"), "/v1/mail");
        auto profile = rig.profile();
        // A key of the same kind of text that differs from the rig's own, set in a copy of the
        // profile so that later cases keep the good one.
        if (c.unknownKey) profile.accessKey = std::string(64, 'e');
        relay = make(profile);
        relay->start();
        // Shorter than one poll interval, so the status checked below comes from the first check
        // and the first fetch.
        rig.run(0.5);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.front(), "시그널링 설정 확인 중");
        EXPECT_EQ(statuses.back(), c.expected);
        EXPECT_EQ(relay->status(), c.expected);
        // Closed before the next case replaces the pointer, so no old loop can add to the statuses
        // or use up a scripted fault.
        relay->close();
    }
}

TEST_F(RelayHostTest, StartingTwiceRunsEachLoopOnceAndTheStatusGoesBackWhenTheLastDeviceGoes) {
    started();
    // The second start must change nothing: with doubled loops the counts below would be 2.
    relay->start();
    rig.run(0.5);
    auto count = [&](const std::string& prefix) {
        std::size_t n = 0;
        // rfind with position 0 matches only at the beginning of the path, and the comparison adds
        // 1 or 0.
        for (const auto& request : rig.server.journal()) n += request.path().rfind(prefix, 0) == 0;
        return n;
    };
    EXPECT_EQ(count("/v1/ice"), 1u);
    EXPECT_EQ(count("/v1/mail"), 1u);
    EXPECT_EQ(relay->status(), "시그널링 연결됨");
    rig.run(RelayHost::iceCheckInterval);
    EXPECT_EQ(count("/v1/ice"), 2u) << "every 30 s";
    // A lower bound, since 30 s hold 31 whole intervals of 0.95 s and the exact count depends on
    // how long each fetch takes.
    EXPECT_GE(count("/v1/mail"), 31u) << "every 0.95 s";

    devices.clear();
    nextPass();
    // With no device left there is no mailbox to reach, so the earlier success must not linger in
    // the flag or in the status.
    EXPECT_FALSE(relay->mailboxReachable());
    EXPECT_EQ(relay->status(), "시그널링 설정 확인됨 · 등록 기기 대기 중");

    relay->close();
    // Cleared after the close, so what is counted is only what comes later. The run is longer than
    // the ICE interval, and thus both loops would have fallen due.
    rig.server.clearJournal();
    rig.run(RelayHost::iceCheckInterval + 1);
    EXPECT_EQ(rig.server.requestCount(), 0u) << "closed: both loops ended";
}

// ---- direct probes -------------------------------------------------------------------------------------

TEST(RelayDataOnlyTest, OnlyOneApplicationLineOfTheFourExpectedFieldsIsDataOnlyWhateverWhiteSpaceHidesALine) {
    // A session part without any media line. Alone it is refused; the cases append the lines under
    // test.
    const std::string session = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    struct Case {
        const char* name;
        std::string sdp;
        bool dataOnly;
    };
    // The port must lie from 1 to 65535, so 0 and 65536 fail. Repeated spaces or a tab may
    // separate the fields, and white space before a line is skipped. Carriage return, line feed,
    // U+0085 and U+2028 each end a line: without the last, "v=0" and the media line would be one
    // line and no media line would be found.
    const Case cases[] = {
        {"port 9", session + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n", true},
        {"line feeds only", "v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:0\n", true},
        {"mixed breaks, indented with a tab", "v=0\r\n\t m=application 65535  UDP/DTLS/SCTP\twebrtc-datachannel\ra=x\n", true},
        {"a line separator", "v=0\u2028m=application 9 UDP/DTLS/SCTP webrtc-datachannel", true},
        {"port 0", session + "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n", false},
        {"port 65536", session + "m=application 65536 UDP/DTLS/SCTP webrtc-datachannel\r\n", false},
        {"a fifth field", session + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel 5000\r\n", false},
        {"an audio line too",
         session + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", false},
        {"video only", session + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", false},
        {"two media lines joined by a next-line break",
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\u0085m=video 9 UDP/TLS/RTP/SAVPF 96", false},
        {"no media line", session, false},
        // A second media line is found behind any white space; a line that is no description syntax
        // refuses the whole text.
        {"a video line behind a no-break space",
         session + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n\u00a0m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", false},
        {"a video line behind an ideographic space",
         session + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n\u3000m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", false},
        {"fields split at a no-break space", session + "m=application\u00a09 UDP/DTLS/SCTP webrtc-datachannel\r\n", true},
        {"a line without description syntax",
         session + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nhello world\r\n", false},
        {"an indented line without description syntax",
         session + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n \t=x\r\n", false},
        {"an upper-case type", session + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nA=x\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(RTCProbeDescription::isDataOnly(c.sdp), c.dataOnly) << c.name;
}

// Adds the viewer's side of a direct probe: it offers a data channel, connects with the host's
// answer, asks over the channel and collects what comes back.
struct RelayProbeTest : RelayHostTest {
    struct Probe {
        std::shared_ptr<sim::InProcessEngine::Offerer> viewer;
        std::string request = Uuid::random().uuidString();
    };
    // The request id is drawn by the member's default, so two probes made this way differ. Passing
    // true adds video, which makes the offer one that the host must refuse.
    Probe probe(bool video = false) {
        sim::InProcessEngine::OffererOptions options;
        options.video = video;
        Probe made{engine->makeOfferer(options)};
        made.viewer->createDataChannel("quendrift-readiness");
        return made;
    }
    // Creates the offer and dates it at the moment of the call, so build the message right before
    // posting it, or it may age out of the time window.
    Json probeMessage(const Probe& probe) {
        return Json{{"type", "directProbe"},
                    {"request", probe.request},
                    {"time", rig.wallNow()},
                    {"sdp", probe.viewer->createOffer()},
                    {"direct", true},
                    {"extendedDirectGathering", false}};
    }
    // Posts the probe, lets the host answer it, and connects the viewer's end.
    void connect(const Probe& probe) {
        rig.post(viewer.device, probeMessage(probe));
        nextPass();
        rig.run(0.5);  // the answer leaves once gathering completes
        auto answer = rig.reply(viewer.device, probe.request);
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // with a probe that is not connected.
        ASSERT_TRUE(answer);
        ASSERT_EQ((*answer)["type"], "answer");
        probe.viewer->setAnswer((*answer)["sdp"].get<std::string>());
        probe.viewer->connect();
        rig.catchUp();
    }
    // The text goes out as given, so a test can also send questions the host has to ignore. It
    // uses channel 0, the one that probe() created.
    void ask(const Probe& probe, const std::string& text) {
        probe.viewer->channels().at(0)->send({Bytes(text.begin(), text.end()), false});
        rig.catchUp();
    }
    // Everything the viewer's end has received so far, in order of arrival, so an empty list means
    // the host stayed silent.
    std::vector<Json> heard(const Probe& probe) {
        std::vector<Json> messages;
        for (const auto& buffer : probe.viewer->channels().at(0)->received())
            messages.push_back(parseJson(ByteView(buffer.data)));
        return messages;
    }
};

TEST_F(RelayProbeTest, ProbesThatAreNotDirectAndDataOnlyOrThatFindOneRunningAreRefused) {
    started();
    struct Case {
        const char* name;
        bool video;
        std::function<void(Json&)> change;
        std::string code;
    };
    const Case cases[] = {
        {"direct absent", false, [](Json& m) { m.erase("direct"); }, "probeInvalid"},
        {"direct false", false, [](Json& m) { m["direct"] = false; }, "probeInvalid"},
        {"an offer with video", true, [](Json&) {}, "probeInvalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = probe(c.video);
        auto message = probeMessage(made);
        c.change(message);
        rig.post(viewer.device, message);
        nextPass();
        EXPECT_EQ(rig.reply(viewer.device, made.request), (Json{{"type", "error"}, {"code", c.code}}));
        // A refusal must leave no probe behind, or the next case would be told that one is busy.
        EXPECT_FALSE(relay->hasDirectProbe(viewer.device.id()));
    }

    auto first = probe();
    rig.post(viewer.device, probeMessage(first));
    nextPass();
    // The probe counts as running from the moment its message is taken, although this viewer never
    // connects. The second one is therefore refused as busy and not as invalid.
    EXPECT_TRUE(relay->hasDirectProbe(viewer.device.id()));
    auto second = probe();
    rig.post(viewer.device, probeMessage(second));
    nextPass();
    EXPECT_EQ(rig.reply(viewer.device, second.request), (Json{{"type", "error"}, {"code", "probeBusy"}}));

    // The first probe's peer closes by its 20 s deadline at the latest; then a new probe is taken.
    rig.run(20);
    // Since the viewer never connected or closed, it is the deadline that frees the place.
    EXPECT_FALSE(relay->hasDirectProbe(viewer.device.id()));
    auto third = probe();
    rig.post(viewer.device, probeMessage(third));
    nextPass();
    EXPECT_TRUE(relay->hasDirectProbe(viewer.device.id()));
    rig.run(0.5);
    EXPECT_EQ(rig.reply(viewer.device, third.request).value_or(Json())["type"], "answer");
    EXPECT_TRUE(offers.empty()) << "a probe never reaches the coordinator";
}

TEST_F(RelayProbeTest, TheFirstValidQuestionIsAnsweredWithTheScreenStateAndItsNonceAsSent) {
    started();
    // Differs from the fixture's default, so the reply has to come from the inspection made for
    // this question.
    screen = DirectProbeScreen::approval;
    auto made = probe();
    connect(made);
    // Neither of these uses up the one reply: the first has a nonce that is no UUID, the second a
    // good nonce under the wrong type.
    ask(made, R"({"type":"directProbe","nonce":"not-a-uuid"})");
    ask(made, R"({"type":"probe","nonce":"6f1c2b1e-9d7a-4c55-8d0e-3a3c2f4b5e6d"})");
    EXPECT_EQ(inspections, 0) << "unusable questions get no reply";
    ask(made, R"({"type":"directProbe","nonce":"6f1c2b1e-9d7a-4c55-8d0e-3a3c2f4b5e6d"})");
    // Also valid, but the probe has had its question; one inspection and one reply are expected in
    // all.
    ask(made, R"({"type":"directProbe","nonce":"11111111-2222-3333-4444-555555555555"})");
    rig.run(0.5);
    EXPECT_EQ(inspections, 1);
    EXPECT_EQ(heard(made), (std::vector<Json>{Json{{"type", "directProbeAck"},
                                                    {"nonce", "6f1c2b1e-9d7a-4c55-8d0e-3a3c2f4b5e6d"},
                                                    {"screen", "approval"}}}));
}

TEST_F(RelayProbeTest, RevokingOrClosingEndsTheProbeAtOnceAndNoAnswerFollows) {
    started();
    auto made = probe();
    connect(made);
    auto connection = engine->connections().back();
    relay->revokeDirectProbe(viewer.device.id());
    // Checked before the queue runs again: the probe has to be gone when the revoking call
    // returns.
    EXPECT_FALSE(relay->hasDirectProbe(viewer.device.id()));
    // The viewer's end can still send, so this shows that a late question starts no inspection and
    // gets no reply.
    ask(made, R"({"type":"directProbe","nonce":"6f1c2b1e-9d7a-4c55-8d0e-3a3c2f4b5e6d"})");
    EXPECT_EQ(inspections, 0);
    EXPECT_TRUE(heard(made).empty());

    // Taken without waiting for the 20 s deadline, because revoking has freed the device's place.
    auto next = probe();
    connect(next);
    EXPECT_TRUE(relay->hasDirectProbe(viewer.device.id()));
    relay->close();
    EXPECT_FALSE(relay->hasDirectProbe(viewer.device.id()));
    relay->revokeDirectProbe(viewer.device.id());  // nothing left to end
    // The queue runs once more before the connection is checked, so closing work that was queued
    // gets its turn.
    rig.catchUp();
    EXPECT_TRUE(engine->connections().back()->closed());
}

}  // namespace
}  // namespace quendrift
