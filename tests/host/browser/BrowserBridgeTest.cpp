// The coordinator's browser road on the simulated computer and the virtual clock: the preview's JPEG
// ladder, a guest invited, approved and connected over the in-process WebRTC engine through the fake
// signaling server, the freeze cycle with marks from both sides, the host pointer's pace, and the gate
// that ends the browser share when its conditions go.

#include "support/FakeSignalServer.hpp"
#include "support/HostHarness.hpp"
#include "support/SessionFakes.hpp"

#include "browser/BrowserShare.hpp"
#include "browser/Texts.hpp"
#include "capture/Texts.hpp"
#include "capture/ScreenCapture.hpp"
#include "host/browser/BrowserBridge.hpp"
#include "platform/crypto/Crypto.hpp"
#include "platform/jpeg/JpegPicture.hpp"
#include "platform/sim/InProcessEngine.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

namespace quendrift {
namespace {

using testing::FakeSignalServer;
using testing::HostHarness;
using testing::RecordingPeer;
namespace webrtc = platform::webrtc;

// A picture with a grey gradient; `noise` adds random speckle that JPEG cannot compress well.
platform::PixelBufferRef picture(int width, int height, bool noise = false) {
    // The picture is built directly in two planes. A row starts at y times the plane's stride,
    // never at y times the width, because a buffer may pad its rows.
    auto made = std::make_shared<platform::PixelBuffer>(width, height);
    // The fixed seed makes the speckle the same on every run, so the JPEG sizes measured from a
    // noisy picture are reproducible.
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            made->luma()[y * made->lumaStride() + x] =
                noise ? std::uint8_t(random()) : std::uint8_t((x * 255) / std::max(1, width - 1));
    // The chroma plane interleaves two bytes per sample, hence the doubled width. The value 128 is
    // neutral in both, which leaves the gradient grey.
    for (int y = 0; y < made->chromaHeight(); ++y)
        for (int x = 0; x < made->chromaWidth() * 2; ++x)
            made->chroma()[y * made->chromaStride() + x] = noise ? std::uint8_t(random()) : 128;
    return made;
}

// The scale is 640 over the longer side, applied to both sides: 3840x2160 shrinks by 6 to 640x360,
// and 1080x1920 by 3 to 360x640. A picture of 640 or less on its longer side keeps its size, as
// 200x100 does.
TEST(BrowserPreview, TheLongerSideIs640PixelsAtMostAndAPictureIsNeverEnlarged) {
    struct Case {
        int width, height;
        platform::jpeg::Size expected;
    } cases[] = {
        {3840, 2160, {640, 360}},
        {1080, 1920, {360, 640}},
        {200, 100, {200, 100}},
        {640, 480, {640, 480}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // A smooth gradient compresses well enough to fit in 36,000 bytes at the first attempt, so
        // the expected sizes come from the 640 pixel rule alone and not from a step down the
        // ladder.
        auto made = BrowserBridge::makePreview(*picture(c.width, c.height), 36'000);
        ASSERT_TRUE(made);
        EXPECT_LE(made->jpeg.size(), 36'000u);
        EXPECT_EQ(platform::jpeg::decodedSize(made->jpeg), c.expected);
    }
}

// The byte limits are measured, not written down: each step of the ladder is encoded here first,
// and each limit is then set one byte below a step's size, so that this step just fails and the
// next smaller one is taken.
TEST(BrowserPreview, APictureTooLargeAt640PixelsStepsDownAndNoneThatFitsKeepsNothing) {
    auto noisy = picture(1280, 720, true);
    std::vector<std::size_t> sizes;
    // These sizes and the quality 68 have to match what makePreview encodes with. If its ladder or
    // quality changes, the limits derived here no longer fall between its steps.
    for (auto [w, h] : {std::pair{640, 360}, {480, 270}, {320, 180}})
        sizes.push_back(platform::jpeg::encode(*noisy, w, h, 68)->size());
    // The sizes must shrink strictly. Only then does a limit of sizes[0] - 1 still leave room for
    // the 480x270 picture, and sizes[1] - 1 for the 320x180 one.
    ASSERT_GT(sizes[0], sizes[1]);
    ASSERT_GT(sizes[1], sizes[2]);
    auto at480 = BrowserBridge::makePreview(*noisy, sizes[0] - 1);
    ASSERT_TRUE(at480);
    EXPECT_EQ(platform::jpeg::decodedSize(at480->jpeg), (platform::jpeg::Size{480, 270}));
    auto at320 = BrowserBridge::makePreview(*noisy, sizes[1] - 1);
    ASSERT_TRUE(at320);
    EXPECT_EQ(platform::jpeg::decodedSize(at320->jpeg), (platform::jpeg::Size{320, 180}));
    // One byte less than the smallest step needs leaves nothing to fall back on, so the result is
    // empty rather than a picture over the limit.
    EXPECT_FALSE(BrowserBridge::makePreview(*noisy, sizes[2] - 1));
}

// A whole host on the virtual clock with one display, one session and a fake signaling server.
// Tests act through the host's bridge, read what the host publishes and, once guestLive() has run,
// look at the guest's end of the connection too.
class BrowserRoad : public ::testing::Test {
protected:
    // The HTTPS clients, the network interface and the display are in place before the host
    // starts. The signaling settings are deliberately left out, as one test needs a host without
    // them; saveRelay() adds them.
    void SetUp() override {
        accessKey = server.issueAccessKey();
        h.computer.https = server.memoryClients(h.queue);
        h.computer.interfaces->set(
            {sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0")});
        main = h.plugInDisplay("Main", 1, 1920, 1080);
        h.start();
        peer = std::make_shared<RecordingPeer>();
        session = h.addSession(peer, h.displaySource(main));
        // The session gets a capture because frame() hands the bridge the session's current one
        // along with the picture. Its encoded output is dropped: these tests feed the bridge by
        // hand.
        ScreenCapture::Services services{h.queue, *h.computer.captureKit, *h.computer.videoEncoders, nullptr, nullptr};
        ScreenCapture::Callbacks callbacks;
        callbacks.output = [](EncodedFrame) {};
        session->capture().use(ScreenCapture::make(services, h.displaySource(main), {}, callbacks));
    }
    // The bridge is ended while the server, the engine and the queue still exist, and settling
    // then runs the work that ending it has queued. After TearDown the members are destroyed.
    void TearDown() override {
        h.host->browserBridge().end();
        settle();
    }

    // Only the relay is replaced; the other remote settings are copied from what the host
    // publishes now. The address, key and pin come from the fake server, so the host's requests
    // reach it.
    void saveRelay() {
        RemoteSettings settings = *h.host->published().remoteSettings;
        settings.relay = RelayProfile{server.endpoint(), accessKey, server.pin(), false};
        h.probe().published().remoteSettings = settings;
    }
    // Work in the engine can queue work for the host and the other way round, so the two are
    // drained in turn. Four rounds is a fixed number, not a test for idleness: a longer chain of
    // replies would need more.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            h.computer.rtcEngine->settle();
            h.queue.runUntilIdle();
        }
    }
    // Moves the virtual clock from timer to timer instead of in one jump, settling after each, so
    // that replies to one timer are handled before the next fires. The end is fixed at the start,
    // so timers set on the way do not prolong the wait. The last advance covers the rest after the
    // final timer, and the maximum with 0 keeps it from going backwards.
    void pass(double seconds) {
        const double end = h.queue.now() + seconds;
        settle();
        while (h.queue.advanceToNextTimer(end - h.queue.now())) settle();
        h.queue.advance(std::max(0.0, end - h.queue.now()));
        settle();
    }
    // The time is just the value handed over with the frame. It does not move the virtual clock,
    // so a test that depends on the pace of previews must call pass() as well.
    void frame(std::int64_t time) { h.host->browserBridge().frame(session, session->capture().current(), picture(1920, 1080), time); }
    const Host::Published& published() { return h.host->published(); }
    std::shared_ptr<BrowserShare> share() { return *published().browserShare; }

    // Preview, invitation, the guest's join over the in-process engine, approval and the direct route.
    void guestLive() {
        // The order matters: a preview needs the signaling settings, and an invitation needs a
        // preview, which exists only after a frame has arrived.
        saveRelay();
        h.host->browserBridge().preview(WorkspacePanel::primary);
        frame(1);
        ASSERT_TRUE(*published().browserPreview);
        h.host->browserBridge().invite();
        ASSERT_TRUE(share());
        pass(0.1);
        auto rooms = server.rooms();
        ASSERT_EQ(rooms.size(), 1u);
        room = rooms[0];
        sim::InProcessEngine::OffererOptions options;
        // The guest offers H.264 as its only video codec, under payload type 97.
        options.videoCodecs = {{97, "H264/90000"}};
        guest = h.computer.rtcEngine->makeOfferer(options);
        // The channel is created before the offer, because a WebRTC offer describes a data channel
        // only if one exists when the offer is made.
        channel = guest->createDataChannel("quendrift-guest");
        ASSERT_TRUE(server.guestJoin(room, *server.guestToken(room), "손님", guest->createOffer()));
        // The host learns of the guest only as virtual time passes. The name has to be published
        // before approve(), and being Korean it also shows that text outside ASCII survives the
        // trip through signaling.
        pass(0.5);
        ASSERT_EQ(*share()->published().guestName, "손님");
        h.host->browserBridge().approve();
        std::optional<std::string> answer;
        // Asks the server up to 40 times, 0.25 s apart, so for at most 10 s of virtual time, and
        // stops at the first answer.
        for (int i = 0; i < 40 && !answer; ++i) {
            pass(0.25);
            answer = server.guestAnswer(room, *server.guestToken(room));
        }
        ASSERT_TRUE(answer);
        guest->setAnswer(*answer);
        guest->connect();
        // Connecting takes further work on both sides, so the share is given up to 40 steps of
        // 0.05 s, 2 s of virtual time, to report itself live.
        for (int i = 0; i < 40 && !*share()->published().live; ++i) pass(0.05);
        ASSERT_TRUE(*share()->published().live);
    }
    // What reached the guest's page on its channel, as JSON.
    std::vector<Json> toGuest() {
        // The result is the channel's whole history, not just what is new since the last call.
        // Tests therefore look at the last message or compare sizes before and after an action.
        settle();
        std::vector<Json> messages;
        for (const auto& buffer : channel->received()) messages.push_back(Json::parse(toString(buffer.data)));
        return messages;
    }
    // Settles before returning, so the host has handled the message by the time the test looks at
    // what is published.
    void fromGuest(const Json& message) {
        const std::string text = message.dump();
        channel->send(webrtc::DataBuffer{Bytes(text.begin(), text.end()), false});
        settle();
    }

    // Members are destroyed in reverse order: the guest and its channel go before the harness
    // whose engine made them, and the harness goes before the server that supplied its HTTPS
    // clients.
    FakeSignalServer server;
    std::string accessKey;
    HostHarness h;
    platform::DisplayID main = 0;
    std::shared_ptr<RecordingPeer> peer;
    std::shared_ptr<Host::Session> session;
    std::string room;
    std::shared_ptr<sim::InProcessEngine::Offerer> guest;
    std::shared_ptr<sim::InProcessDataChannel> channel;
};

TEST_F(BrowserRoad, APreviewNeedsAPublishingPanelAndSignalingSettings) {
    // No relay is saved yet either, but the notice stays empty: the gate is checked before the
    // signaling settings. With the gate open again the same call gets as far as the missing
    // settings and says so.
    session->readiness().stopPublishing();
    h.host->browserBridge().preview(WorkspacePanel::primary);
    EXPECT_FALSE(published().browserScope->has_value());
    EXPECT_EQ(*published().notice, "") << "a closed gate says nothing";
    session->readiness().startPublishing();
    h.host->browserBridge().preview(WorkspacePanel::primary);
    EXPECT_EQ(*published().notice, std::string(browser_texts::needsSignalSettings));
    EXPECT_FALSE(published().browserScope->has_value());

    saveRelay();
    h.host->browserBridge().preview(WorkspacePanel::primary);
    ASSERT_TRUE(published().browserScope->has_value());
    EXPECT_TRUE(published().browserScope->value().fullDisplay);
    h.host->browserBridge().invite();
    EXPECT_FALSE(share()) << "no preview yet";
    frame(1);
    ASSERT_TRUE(*published().browserPreview);
    EXPECT_EQ(platform::jpeg::decodedSize(**published().browserPreview), (platform::jpeg::Size{640, 360}));
    auto first = *published().browserPreview;
    // The preview was made at 0 s. The frame at 0.3 s comes too early and is ignored; the one at
    // 0.3 + 0.2 = 0.5 s is taken, so a full interval is enough.
    pass(0.3);
    frame(2);
    EXPECT_EQ(*published().browserPreview, first) << "at most every 0.5 s";
    pass(0.2);
    frame(3);
    EXPECT_NE(*published().browserPreview, first);
}

TEST_F(BrowserRoad, AGuestSeesTheFramesFreezesAndMarksWithTheUser) {
    guestLive();
    // Pictures are encoded on the engine's encoder thread: the test waits for them to arrive.
    std::mutex mutex;
    // The count is written on the encoder thread and read on the test's thread, so both sides hold
    // the mutex, and each arrival wakes the waiting test.
    std::condition_variable arrived;
    std::size_t count = 0;
    guest->onVideo([&](const webrtc::EncodedImage&) {
        std::lock_guard lock(mutex);
        ++count;
        arrived.notify_all();
    });
    // Settling comes before the lock, since the video callback takes the same mutex. The 10 s are
    // real time, unlike pass(), because the encoder thread does not follow the virtual clock; a
    // timeout returns false instead of hanging the test.
    auto framesReach = [&](std::size_t n) {
        settle();
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    };
    frame(10);
    ASSERT_TRUE(framesReach(1)) << "frames reach the guest's video";

    fromGuest(Json{{"type", "pointer"}, {"x", 0.25}, {"y", 0.75}});
    EXPECT_EQ(*published().browserGuestPointer, (Point{0.25, 0.75}));

    // Freezing does three things checked below: it marks the state as frozen, removes the guest's
    // pointer, and sends the guest a message with the frame's identifier and picture.
    h.host->browserBridge().toggleFreeze();
    ASSERT_TRUE(*published().browserIsFrozen);
    EXPECT_FALSE(published().browserGuestPointer->has_value());
    auto sent = toGuest();
    ASSERT_FALSE(sent.empty());
    const Json freeze = sent.back();
    ASSERT_EQ(freeze["type"], "freeze");
    const std::string frameID = freeze["frame"];
    // The identifier has the length of a UUID written with its hyphens, 32 digits and 4 hyphens,
    // and is in lower case. Its exact spelling counts, as the guest's marks name the frame by this
    // string.
    EXPECT_EQ(frameID.size(), 36u);
    EXPECT_EQ(frameID, [&] {
        std::string lower = frameID;
        for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }());
    // The guest receives the very bytes the host publishes as its preview, so marks from both
    // sides refer to the same picture.
    EXPECT_EQ(crypto::base64Decode(freeze["jpeg"].get<std::string>()), **published().browserPreview);
    auto preview = *published().browserPreview;
    // Waiting 0.6 s gets past the 0.5 s between previews, so only the freeze can be what keeps
    // this frame from replacing the preview.
    pass(0.6);
    frame(20);
    EXPECT_EQ(*published().browserPreview, preview) << "no new preview while frozen";

    // A guest's mark on the frozen frame joins the user's and is echoed; one on another frame is not.
    fromGuest(Json{{"type", "mark"}, {"frame", "older"}, {"x", 0.1}, {"y", 0.1}});
    // Only this mark names the current frame. The list then holds one point, which shows that the
    // mark for the older frame was dropped, and the echo carries the same identifier and position.
    fromGuest(Json{{"type", "mark"}, {"frame", frameID}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(*published().browserMarks, (std::vector<Point>{{0.5, 0.5}}));
    EXPECT_EQ(toGuest().back(), (Json{{"type", "mark"}, {"frame", frameID}, {"x", 0.5}, {"y", 0.5}}));
    // One mark is already there and the loop offers 69 more: those up to i = 63 fill the list to
    // 64, and the last six are dropped.
    for (int i = 1; i < 70; ++i) h.host->browserBridge().mark(Point{0.01 * i, 0.2});
    EXPECT_EQ(published().browserMarks->size(), 64u) << "64 marks at most";
    const auto before = toGuest().size();
    h.host->browserBridge().mark(Point{0.9, 0.9});
    EXPECT_EQ(toGuest().size(), before) << "the 65th goes nowhere";
    // Clearing empties the list but does not end the freeze: the guest is told to clear, and the
    // next mark is accepted again.
    h.host->browserBridge().clearMarks();
    EXPECT_TRUE(published().browserMarks->empty());
    EXPECT_EQ(toGuest().back(), (Json{{"type", "clear"}}));
    h.host->browserBridge().mark(Point{0.3, 0.3});
    EXPECT_EQ(published().browserMarks->size(), 1u);

    // The second toggle goes back to live and takes the marks with it, as they belonged to the
    // frozen frame.
    h.host->browserBridge().toggleFreeze();
    EXPECT_FALSE(*published().browserIsFrozen);
    EXPECT_TRUE(published().browserMarks->empty());
    EXPECT_EQ(toGuest().back(), (Json{{"type", "live"}}));
    frame(21);
    ASSERT_TRUE(framesReach(2)) << "frames flow again";
    {
        // Frames 10 and 21 make the two. Had frame 20, offered during the freeze, been sent or
        // held back for later, the count could reach 3. The lock is needed because the encoder
        // thread may still be running.
        std::lock_guard lock(mutex);
        EXPECT_EQ(count, 2u) << "the frame offered while frozen never went";
    }
    EXPECT_NE(*published().browserPreview, preview) << "the first frame after live refreshes the preview";
}

TEST_F(BrowserRoad, TheHostPointerGoesAtMostEvery50Milliseconds) {
    guestLive();
    // Counts over the channel's whole history, so a dropped point leaves the number as it was.
    auto pointers = [&] {
        int count = 0;
        for (const auto& m : toGuest()) count += m["type"] == "pointer";
        return count;
    };
    // The first point goes at once. With it at 0 s, the second at 0.03 s is too early and the
    // third at 0.06 s is allowed. The dropped one does not restart the interval, or the third,
    // only 0.03 s after it, would be dropped too.
    h.host->browserBridge().sendPointer(Point{0.1, 0.1});
    EXPECT_EQ(pointers(), 1);
    pass(0.03);
    session->readiness().stopPublishing();  // the gate would end the share, but the early point is dropped first
    h.host->browserBridge().sendPointer(Point{0.2, 0.2});
    EXPECT_TRUE(share());
    EXPECT_EQ(pointers(), 1);
    // Publishing has to resume before the next point that is due, because that one does reach the
    // gate and would end the share.
    session->readiness().startPublishing();
    pass(0.03);
    h.host->browserBridge().sendPointer(Point{0.3, 0.3});
    EXPECT_EQ(pointers(), 2);
    // The last message holds the third position: the early point was discarded, not kept to be
    // sent later.
    EXPECT_EQ(toGuest().back(), (Json{{"type", "pointer"}, {"x", 0.3}, {"y", 0.3}}));
}

TEST_F(BrowserRoad, AUserActionThatFindsTheGateClosedEndsTheShareAndItsStopClosesTheRoom) {
    guestLive();
    session->readiness().stopPublishing();
    // There are no marks to clear; the call serves as a user action. It is the action that checks
    // the gate and ends the share, along with the scope and the preview.
    h.host->browserBridge().clearMarks();
    EXPECT_FALSE(share());
    EXPECT_FALSE(published().browserScope->has_value());
    EXPECT_FALSE(*published().browserPreview);
    // The published share is gone at once, but closing the room is a request to the signaling
    // server and needs virtual time to get there.
    pass(0.5);
    EXPECT_TRUE(server.roomClosed(room));
}

TEST_F(BrowserRoad, TheViewerTurningItsInputOffEndsTheShare) {
    guestLive();
    // No user action follows here: the viewer's message alone has to end the share.
    h.host->handle(peer, Json{{"type", "handoffInput"}, {"revision", 1}, {"enabled", false}});
    settle();
    EXPECT_FALSE(share());
    EXPECT_FALSE(published().browserScope->has_value());
}

TEST_F(BrowserRoad, TheGuestLeavingEndsTheBridgeWithTheSharesLastStatus) {
    guestLive();
    server.setRoom(room, Json{{"state", "closed"}});
    // The room is read no more once approved; the guest's connection ends instead.
    channel->close();
    pass(1);
    EXPECT_FALSE(share());
    // The share is already gone from what is published, so its last status has to be carried over
    // into the host's notice to remain visible.
    EXPECT_EQ(*published().notice, std::string(browser_texts::peerClosed));
}

// The owner's call link goes to the first panel's viewer only while it was heard from within ten
// seconds and its device is still registered with the same token.
TEST_F(BrowserRoad, TheOwnersCallLinkGoesOnlyToAViewerHeardFromLatelyOnARegisteredDevice) {
    auto owner = std::make_shared<testing::FakeRTCPeer>();
    // The member is pointed at the new session, so that frame(), and through it guestLive(), works
    // with the owner's session. That one needs a capture of its own, as SetUp equipped only the
    // first.
    session = h.addSession(owner, h.displaySource(main));
    ScreenCapture::Services services{h.queue, *h.computer.captureKit, *h.computer.videoEncoders, nullptr, nullptr};
    ScreenCapture::Callbacks callbacks;
    callbacks.output = [](EncodedFrame) {};
    session->capture().use(ScreenCapture::make(services, h.displaySource(main), {}, callbacks));
    session->liveness().noteOwnerCall(true);
    h.host->persist({HostHarness::device()});
    guestLive();
    // The link does not exist until the share has asked for it and time has passed. It is kept to
    // compare with what each case delivers.
    share()->inviteCall();
    pass(0.5);
    ASSERT_TRUE(share()->published().callInvite->has_value());
    const std::string link = **share()->published().callInvite;

    struct Case {
        const char* name;
        double heardAgo;
        std::vector<RegisteredDevice> devices;
        bool delivered;
    };
    // The limit excludes its end: 9.9 s ago still delivers, 10 s ago does not. The last two cases
    // show that another device does not do, and neither does the same identifier with a different
    // token.
    const Case cases[] = {
        {"heard from just now", 0, {HostHarness::device()}, true},
        {"heard from 9.9 s ago", 9.9, {HostHarness::device()}, true},
        {"heard from 10 s ago", 10, {HostHarness::device()}, false},
        {"its device removed", 0, {}, false},
        {"another device registered", 0, {HostHarness::device("DEVICE-2")}, false},
        {"its device registered again with another token", 0, {RegisteredDevice("DEVICE-1", "Phone", std::string(64, 'b'))},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The time last heard is set back instead of moving the clock forward, so no timers fire
        // between cases. Device list and recorder are reset too, so each case sees only its own
        // messages.
        session->liveness().signalled(h.queue.now() - c.heardAgo);
        h.host->persist(c.devices);
        owner->recorder.sent.clear();
        EXPECT_EQ(h.host->browserBridge().sendOwnerCallInvite(), c.delivered);
        std::vector<Json> invites;
        for (const auto& sent : owner->recorder.sent)
            if (sent.value("type", "") == "ownerCallInvite") invites.push_back(sent);
        const std::vector<Json> expected = c.delivered ? std::vector<Json>{Json{{"type", "ownerCallInvite"}, {"url", link}}}
                                                       : std::vector<Json>{};
        EXPECT_EQ(invites, expected);
    }
}

// The bridge on its own over a table of sessions, answering the coordinator's questions itself: every
// condition of the gate keeps the preview from starting, and what the bridge hands over to publish
// goes back to idle when a user action finds the gate closed.
class BrowserBridgeAlone : public ::testing::Test, public BrowserBridge::Coordinator {
public:
    // One session with a capture and a complete relay profile: together with the flags below,
    // which start out true, every condition for a preview is met, and a test closes just the one
    // it is about.
    void SetUp() override {
        main = computer.plugInDisplay(
            sim::SimDisplaySystem::monitor("Main", 1, {sim::SimDisplaySystem::mode(1920, 1080)}));
        CaptureSource source(*computer.content->display(main));
        session = sessions.add(std::make_shared<RecordingPeer>(),
                               std::make_shared<testing::RecordingInput>(
                                   source, RemoteInput::DisplayMapping::read(main, *computer.displays, ownedMirror)));
        ScreenCapture::Services services{queue, *computer.captureKit, *computer.videoEncoders, nullptr, nullptr};
        ScreenCapture::Callbacks callbacks;
        callbacks.output = [](EncodedFrame) {};
        session->capture().use(ScreenCapture::make(services, source, {}, callbacks));
        remote.relay = RelayProfile{"https://signal.example", std::string(64, 'a'), "", false};
    }

    // The bridge's questions are answered from plain fields, so a test opens or closes a condition
    // by assigning to one.
    bool screenAvailable() const override { return screen; }
    bool videoAllowed() override { return video; }
    bool displayIsCurrent(const std::shared_ptr<HostSession>&) override { return displayCurrent; }
    void updatePermissions() override {}
    const RemoteSettings& settings() const override { return remote; }
    const std::vector<RegisteredDevice>& devices() const override { return registered; }
    void notice(const std::string& text) override { notices.push_back(text); }
    // Each state handed over is kept in order: the last entry is the current one, and an empty
    // list means the bridge has published nothing.
    void publishBrowser(const BrowserBridge::State& state) override { published.push_back(state); }

    sim::ManualQueue queue{1000};
    sim::SimPlatform computer{queue};
    DisplayMirroring::OwnedMirrorSource ownedMirror;
    testing::FakeSessions sessions;
    platform::DisplayID main = 0;
    std::shared_ptr<HostSession> session;
    bool screen = true, video = true, displayCurrent = true;
    RemoteSettings remote;
    std::vector<RegisteredDevice> registered;
    std::vector<std::string> notices;
    std::vector<BrowserBridge::State> published;
    // Declared last because its initializer uses the queue, the computer, the sessions and the
    // fixture itself, and so also destroyed first, while all of these still exist.
    std::shared_ptr<BrowserBridge> bridge = BrowserBridge::make(
        {queue, computer.displays, computer.https, computer.rtcEngine, computer.interfaces}, sessions, *this);
};

TEST_F(BrowserBridgeAlone, EachClosedConditionOfTheGateKeepsThePreviewFromStarting) {
    struct Case {
        const char* name;
        std::function<void(BrowserBridgeAlone&)> close;
    } cases[] = {
        {"the screen cannot be shared", [](BrowserBridgeAlone& t) { t.screen = false; }},
        {"video may not be sent", [](BrowserBridgeAlone& t) { t.video = false; }},
        {"the display is no longer the approved one", [](BrowserBridgeAlone& t) { t.displayCurrent = false; }},
        {"the panel does not publish", [](BrowserBridgeAlone& t) { t.session->readiness().stopPublishing(); }},
        {"the panel is not shared", [](BrowserBridgeAlone& t) { t.sessions.first = nullptr; }},
        {"the viewer is handing its input over", [](BrowserBridgeAlone& t) { t.session->inputHandoff().begin(1, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything a case may change is put back at the end of the round: the first session, its
        // publishing, the three flags and the input handoff. Otherwise a later case could pass
        // because of an earlier one's closed condition.
        auto stored = session;
        const bool publishing = session->readiness().publishing();
        c.close(*this);
        bridge->preview(WorkspacePanel::primary);
        EXPECT_TRUE(published.empty());
        EXPECT_FALSE(bridge->hasSource());
        sessions.first = stored;
        if (publishing) session->readiness().startPublishing();
        screen = video = displayCurrent = true;
        session->inputHandoff() = InputHandoff();
    }
    // With the gate fully open, only the missing relay stops the preview. The notices hold exactly
    // this one text, which also proves that none of the closed conditions above produced a notice.
    remote.relay.reset();
    bridge->preview(WorkspacePanel::primary);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(notices, (std::vector<std::string>{browser_texts::needsSignalSettings}));
}

// Over WebRTC the panel shared, and for a further panel the first one too, must be on a verified
// direct route; a viewer on the LAN has none to verify.
TEST_F(BrowserBridgeAlone, APanelOverWebRTCNeedsItsAndTheFirstPanelsVerifiedRoute) {
    using Route = RTCHostPeer::DirectRouteAvailability;
    struct Case {
        const char* name;
        std::optional<Route> first, further;  // none: the panel's viewer is on the LAN
        WorkspacePanel shared;
        bool previews;
    };
    // A further panel over WebRTC needs its own route and the first panel's verified, so a first
    // panel on the LAN does not satisfy it. A further panel on the LAN has no route of its own to
    // check and is refused here only when the first panel is on WebRTC and still checking.
    const Case cases[] = {
        {"the first panel, verified", Route::verified, std::nullopt, WorkspacePanel::primary, true},
        {"the first panel, still checking", Route::checking, std::nullopt, WorkspacePanel::primary, false},
        {"a further panel, both verified", Route::verified, Route::verified, WorkspacePanel::second, true},
        {"a further panel, its own still checking", Route::verified, Route::checking, WorkspacePanel::second, false},
        {"a further panel, the first on the LAN", std::nullopt, Route::verified, WorkspacePanel::second, false},
        {"a further panel on the LAN, the first checking", Route::checking, std::nullopt, WorkspacePanel::second, false},
        {"a further panel on the LAN, the first on the LAN", std::nullopt, std::nullopt, WorkspacePanel::second, true},
    };
    CaptureSource source(*computer.content->display(main));
    // The kind of peer decides the road: a plain recording peer stands for a viewer on the LAN, a
    // fake RTC peer for one over WebRTC with the given route state.
    auto peer = [](std::optional<Route> route) -> std::shared_ptr<SessionPeer> {
        if (!route) return std::make_shared<RecordingPeer>();
        auto rtc = std::make_shared<testing::FakeRTCPeer>();
        rtc->route = *route;
        return rtc;
    };
    auto add = [&](std::optional<Route> route, WorkspacePanel panel) {
        auto added = sessions.add(peer(route), std::make_shared<testing::RecordingInput>(
                                                   source, RemoteInput::DisplayMapping::read(main, *computer.displays, ownedMirror)),
                                  panel);
        ScreenCapture::Services services{queue, *computer.captureKit, *computer.videoEncoders, nullptr, nullptr};
        ScreenCapture::Callbacks callbacks;
        callbacks.output = [](EncodedFrame) {};
        added->capture().use(ScreenCapture::make(services, source, {}, callbacks));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Further panels and recorded states from the case before are cleared, and the first panel
        // is added anew with this case's peer. Together with end() at the bottom, no source or
        // state carries over.
        sessions.additional.clear();
        published.clear();
        add(c.first, WorkspacePanel::primary);
        if (c.shared != WorkspacePanel::primary) add(c.further, c.shared);
        bridge->preview(c.shared);
        EXPECT_EQ(bridge->hasSource(), c.previews);
        EXPECT_EQ(!published.empty(), c.previews);
        bridge->end();
    }
}

TEST_F(BrowserBridgeAlone, APreviewIsHandedOverAndAUserActionWithTheGateClosedHandsOverIdle) {
    bridge->preview(WorkspacePanel::primary);
    ASSERT_FALSE(published.empty());
    ASSERT_TRUE(published.back().scope);
    EXPECT_EQ(published.back().scope->name,
              std::string("Main") + texts::labelSeparator + "1920" + texts::sizeSeparator + "1080");
    EXPECT_TRUE(published.back().scope->fullDisplay);
    // The session's current capture is passed along with the picture, just as the host's own tests
    // do it in frame().
    bridge->frame(session, session->capture().current(), picture(1920, 1080), 1);
    ASSERT_TRUE(published.back().preview);
    EXPECT_EQ(platform::jpeg::decodedSize(*published.back().preview), (platform::jpeg::Size{640, 360}));
    // What the bridge reports when asked and what it last handed over must agree.
    EXPECT_EQ(bridge->state().preview, published.back().preview);

    // Closing the condition does nothing by itself; the next user action finds it. Instead of
    // freezing, the toggle drops the source and hands over a state with every part back to empty.
    displayCurrent = false;
    bridge->toggleFreeze();
    EXPECT_FALSE(bridge->hasSource());
    const auto& idle = published.back();
    EXPECT_FALSE(idle.share);
    EXPECT_FALSE(idle.scope);
    EXPECT_FALSE(idle.preview);
    EXPECT_FALSE(idle.frozen);
    EXPECT_TRUE(idle.marks.empty());
    EXPECT_FALSE(idle.guestPointer);
}

}  // namespace
}  // namespace quendrift
