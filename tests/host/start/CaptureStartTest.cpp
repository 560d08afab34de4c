// Capture preparation and start: what the viewer is told, when the session publishes, and how the start
// ends when something goes wrong on the way.

#include "host/ShareRig.hpp"

#include "host/Texts.hpp"

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::RecordingPeer;
using testing::ShareRig;

// A display offers three gestures more than a window: spotlight, spaceLeft and spaceRight. Arrays
// are compared in order, so the order here must be the one the host sends.
const Json displayGestures = {"zoomIn", "zoomOut", "pageBack", "pageForward", "spotlight", "spaceLeft", "spaceRight"};
const Json windowGestures = {"zoomIn", "zoomOut", "pageBack", "pageForward"};
// The size of the source itself, which stays the same when a smaller format is sent. Logical and
// pixel sizes are equal, so this display has a scale of 1.
const Json fullHD = {{"logicalWidth", 1920}, {"logicalHeight", 1080}, {"pixelWidth", 1920}, {"pixelHeight", 1080}};

// Each test puts a session on the rig, prepares its capture and reads what the peer recorded.
// After prepare(s) a LAN session is already publishing, while tests that call
// host->prepareCapture(s) run the queue themselves. A WebRTC session goes no further until its
// peer is opened, so those tests call opened() after the preparation.
struct CaptureStart : ::testing::Test, ShareRig {
    void SetUp() override { startWithDisplay(); }

    // The messages a recording or fake WebRTC peer received.
    static const std::vector<Json>& sent(const SessionPeer& peer) {
        // A peer that is not a FakeRTCPeer is taken to be a RecordingPeer without a check, so only
        // these two kinds may be passed. The result refers into the peer and lives only as long as
        // it does.
        if (auto rtc = dynamic_cast<const FakeRTCPeer*>(&peer)) return rtc->recorder.sent;
        return static_cast<const RecordingPeer&>(peer).sent;
    }
};

TEST_F(CaptureStart, TheReadyMessageCarriesEveryCapabilityThatApplies) {
    openWindow(40, 700, 800, 600);
    // The expected message is a function of the session because the workspace identifier is known
    // only once the session exists.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Host::Session>(CaptureStart&)> share;
        std::function<Json(const Host::Session&)> expected;
    };
    auto lanDisplay = [](const Host::Session& s) {
        // Messages are compared whole, so a key too many fails the test just like a missing one. A
        // new capability has to be added to each row it applies to.
        return Json{{"type", "ready"}, {"width", 1920}, {"height", 1080}, {"bitrate", 5'000'000}, {"fps", 30},
                    {"codec", "h264"}, {"sourceKind", "physicalDisplay"}, {"keyboard", "physical-v1"},
                    {"inputPosition", true}, {"adaptive", false}, {"ceiling", 1080}, {"sourceSize", fullHD},
                    {"inputGestures", displayGestures}, {"inputScrollPosition", true}, {"inputSpotlightPosition", true},
                    {"inputDisplayActionPosition", true}, {"inputHandoff", true}, {"remoteVersion", 1},
                    {"secondDisplay", true}, {"workspace", *s.workspace().identifier()}, {"workspacePanels", 4},
                    {"workspaceResume", true}, {"workspaceVisibility", true}};
    };
    const std::vector<Case> cases = {
        {"LAN viewer, primary display", [](CaptureStart& t) {
             return t.session(std::make_shared<RecordingPeer>(), t.displaySource(t.display));
         },
         lanDisplay},
        {"LAN viewer, dynamic workspace: the approved panels are listed even when none",
         [](CaptureStart& t) {
             // The dynamic workspace is switched on by the last argument. It adds a single key to
             // the plain display message, an empty list of approved panels.
             return t.session(std::make_shared<RecordingPeer>(), t.displaySource(t.display), WorkspacePanel::primary,
                              std::nullopt, {VideoProfile::mobile, true});
         },
         [&](const Host::Session& s) {
             auto m = lanDisplay(s);
             m["workspaceApprovedPanels"] = Json::array();
             return m;
         }},
        {"LAN viewer, a window", [](CaptureStart& t) {
             return t.session(std::make_shared<RecordingPeer>(), t.windowSource(40));
         },
         [](const Host::Session& s) {
             // A window takes its size from openWindow and has the kind "other". It loses the
             // scroll, spotlight and display action positions, and gains windowPosition, by
             // timestamp for a LAN viewer.
             return Json{{"type", "ready"}, {"width", 800}, {"height", 600}, {"bitrate", 5'000'000}, {"fps", 30},
                         {"codec", "h264"}, {"sourceKind", "other"}, {"keyboard", "physical-v1"},
                         {"inputPosition", true}, {"adaptive", false}, {"ceiling", 1080},
                         {"sourceSize", {{"logicalWidth", 800}, {"logicalHeight", 600}, {"pixelWidth", 800}, {"pixelHeight", 600}}},
                         {"inputGestures", windowGestures}, {"windowPosition", "timestamp-v1"}, {"inputHandoff", true},
                         {"remoteVersion", 1}, {"secondDisplay", true}, {"workspace", *s.workspace().identifier()},
                         {"workspacePanels", 4}, {"workspaceResume", true}, {"workspaceVisibility", true}};
         }},
        {"LAN viewer, an additional panel", [](CaptureStart& t) {
             // The window is the primary panel here, which leaves the display free to be shared as
             // the additional one.
             t.session(std::make_shared<RecordingPeer>(), t.windowSource(40))->readiness().startPublishing();
             return t.session(std::make_shared<RecordingPeer>(), t.displaySource(t.display), WorkspacePanel::second);
         },
         [](const Host::Session&) {
             // An additional panel is told about its own picture and input only. The handoff,
             // remote version, second display and workspace keys are absent.
             return Json{{"type", "ready"}, {"width", 1920}, {"height", 1080}, {"bitrate", 5'000'000}, {"fps", 30},
                         {"codec", "h264"}, {"sourceKind", "physicalDisplay"}, {"keyboard", "physical-v1"},
                         {"inputPosition", true}, {"adaptive", false}, {"ceiling", 1080}, {"sourceSize", fullHD},
                         {"inputGestures", displayGestures}, {"inputScrollPosition", true},
                         {"inputSpotlightPosition", true}, {"inputDisplayActionPosition", true}};
         }},
        {"WebRTC viewer of a dynamic workspace, a window with frame identities",
         [](CaptureStart& t) {
             RTCWorkspaceOffer offer;
             offer.dynamic = true;
             offer.workspace = "OFFERED";
             offer.supportsH264WindowPosition = true;
             auto peer = std::make_shared<FakeRTCPeer>(offer);
             peer->windowPosition = true;
             auto s = t.session(peer, t.windowSource(40));
             // This row prepares its own capture, because the peer may open only after the
             // preparation. The loop below therefore skips the preparation for WebRTC peers.
             t.host->prepareCapture(s);
             peer->opened();
             return s;
         },
         [](const Host::Session& s) {
             // What differs from the LAN window row: the bitrate is 0, the window position travels
             // with the H.264 frames instead of by timestamp, and workspaceFocusAck takes the
             // place of remoteVersion. The dynamic offer adds the approved panels.
             return Json{{"type", "ready"}, {"width", 800}, {"height", 600}, {"bitrate", 0}, {"fps", 30},
                         {"codec", "h264"}, {"sourceKind", "other"}, {"keyboard", "physical-v1"},
                         {"inputPosition", true}, {"adaptive", false}, {"ceiling", 1080},
                         {"sourceSize", {{"logicalWidth", 800}, {"logicalHeight", 600}, {"pixelWidth", 800}, {"pixelHeight", 600}}},
                         {"inputGestures", windowGestures}, {"windowPosition", "h264-sei-v1"}, {"inputHandoff", true},
                         {"workspaceFocusAck", true}, {"secondDisplay", true}, {"workspace", *s.workspace().identifier()},
                         {"workspacePanels", 4}, {"workspaceResume", true}, {"workspaceVisibility", true},
                         {"workspaceApprovedPanels", Json::array()}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the sessions of the row before, so that a session left over as primary or
        // additional panel cannot change what the next viewer is told.
        probe().session() = nullptr;
        probe().additionalSessions().clear();
        auto s = c.share(*this);
        if (!dynamic_cast<const FakeRTCPeer*>(s->peer().get())) host->prepareCapture(s);
        queue.runUntilIdle();
        ASSERT_EQ(sent(*s->peer()).size(), 1u);
        EXPECT_EQ(sent(*s->peer())[0], c.expected(*s));
        EXPECT_TRUE(s->readiness().publishing());
        EXPECT_FALSE(s->capture().changingFormat());
    }
}

TEST_F(CaptureStart, AFormatMessageRepeatsOnlyWhatTheCaptureChanges) {
    auto s = session(std::make_shared<RecordingPeer>(), displaySource(display));
    prepare(s);
    // With this mark set, the next preparation announces itself as "format" instead of "ready".
    // The finished start clears the mark again, which the last check of the test confirms.
    s->capture().beginFormatChange();
    s->capture().useProfile(s->requestedProfile().atHeight(720));
    prepare(s);
    const auto& messages = static_cast<const RecordingPeer&>(*s->peer()).sent;
    ASSERT_EQ(messages.size(), 2u);
    // Width, height and ceiling follow the new profile while sourceSize keeps the full display.
    // Compared with the ready message, inputHandoff, remoteVersion and workspaceVisibility are
    // left out.
    EXPECT_EQ(messages[1], (Json{{"type", "format"}, {"width", 1280}, {"height", 720}, {"bitrate", s->capture().profile().bitrate},
                                 {"fps", 30}, {"codec", "h264"}, {"sourceKind", "physicalDisplay"},
                                 {"keyboard", "physical-v1"}, {"inputPosition", true}, {"adaptive", false},
                                 {"ceiling", 720}, {"sourceSize", fullHD}, {"inputGestures", displayGestures},
                                 {"inputScrollPosition", true}, {"inputSpotlightPosition", true},
                                 {"inputDisplayActionPosition", true}, {"secondDisplay", true},
                                 {"workspace", *s->workspace().identifier()}, {"workspacePanels", 4}, {"workspaceResume", true}}));
    EXPECT_FALSE(s->capture().changingFormat());
}

TEST_F(CaptureStart, PreparationArmsTheLanDeadlineAndTheStartAsksForAFirstKeyFrame) {
    auto s = session(std::make_shared<RecordingPeer>(), displaySource(display));
    const auto generation = s->videoFlow().generation();
    // Leaves a dropped-frame mark behind, so that the test can see the start clear it and not
    // merely find it unset.
    s->videoFlow().dropForCongestion();
    prepare(s);
    // Exactly one deadline of 12 s is set for the LAN peer during the whole preparation and start.
    EXPECT_EQ(static_cast<const RecordingPeer&>(*s->peer()).deadlines, (std::vector<double>{12.0}));
    EXPECT_TRUE(s->readiness().publishing());
    EXPECT_TRUE(s->videoFlow().forcingKeyFrame());
    EXPECT_FALSE(s->videoFlow().droppedFrame());
    // One step and no more: the start moves to a new generation once, and asks for the key frame
    // in that generation.
    EXPECT_EQ(s->videoFlow().generation(), generation + 1);
    // The start itself counts as a sign of life, so the time until the viewer's first ping is
    // measured from here.
    EXPECT_EQ(s->liveness().lastSignal(), queue.now());
    // The published state must already list the panel as publishing when the start has finished,
    // without another event to refresh it.
    ASSERT_EQ(host->published().sharedPanels->size(), 1u);
    EXPECT_TRUE(host->published().sharedPanels->front().publishing);

    // The key frame of that generation is the first picture encoded.
    picture();
    auto sessions = computer.encoders->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_EQ(sessions[0].submissions.size(), 1u);
    EXPECT_TRUE(sessions[0].submissions[0].forceKeyFrame);
}

TEST_F(CaptureStart, ThePhysicalDisplayLookupIsCachedAndAnUnreadableListMeansNoHardwareDisplay) {
    auto own = ownDisplay(7, {1920, 0});
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Host::Session>()> share;
        int failingReads;
        std::string kind;
        // Three answers are possible: true or false once a lookup was made, and empty when none
        // was stored. The own virtual display leaves it empty, since it is reported as "other"
        // without a stored answer.
        std::optional<bool> cached;
    };
    const std::vector<Case> cases = {
        {"a physical display", [&] { return session(std::make_shared<RecordingPeer>(), displaySource(display)); }, 0,
         "physicalDisplay", true},
        {"an own virtual display", [&] {
             return session(std::make_shared<RecordingPeer>(), displaySource(own), WorkspacePanel::primary, liveEpoch(own));
         },
         0, "other", std::nullopt},
        // An unreadable display list is an empty set of hardware displays, not a failed lookup.
        {"an unreadable display list", [&] { return session(std::make_shared<RecordingPeer>(), displaySource(display)); },
         1000, "other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = c.share();
        // The count of 1000 is simply large enough to make the list unreadable for the whole
        // preparation. It goes back to 0 right afterwards, so the failure cannot reach the next
        // row.
        computer.displays->failOnlineListReads(c.failingReads);
        prepare(s);
        computer.displays->failOnlineListReads(0);
        ASSERT_FALSE(static_cast<const RecordingPeer&>(*s->peer()).sent.empty());
        EXPECT_EQ(static_cast<const RecordingPeer&>(*s->peer()).sent.back()["sourceKind"], c.kind);
        EXPECT_EQ(s->capture().physicalDisplaySource(), c.cached);
    }

    // A cached answer is used as it is: the next start does not ask the system again.
    auto s = session(std::make_shared<RecordingPeer>(), displaySource(display));
    // A real lookup would answer true for this display, as the first row shows. Getting "other"
    // therefore proves that the stored false was used.
    s->capture().notePhysicalDisplaySource(false);
    prepare(s);
    EXPECT_EQ(static_cast<const RecordingPeer&>(*s->peer()).sent.back()["sourceKind"], "other");
}

TEST_F(CaptureStart, ACaptureThatDoesNotStartEndsThePanelWithItsReason) {
    auto primary = session(std::make_shared<RecordingPeer>(), displaySource(display));
    primary->readiness().startPublishing();
    openWindow(40, 700);
    // The additional panel must come first: it ends alone and leaves the share running, while the
    // end of the primary panel takes the whole share with it.
    for (auto panel : {WorkspacePanel::second, WorkspacePanel::primary}) {
        SCOPED_TRACE(panel.rawValue());
        auto s = panel == WorkspacePanel::primary ? primary : session(std::make_shared<RecordingPeer>(), windowSource(40), panel);
        // Only the next stream start fails, so it has to be set again in each round, just before
        // the preparation.
        computer.captureKit->failNextStreamStart(platform::CaptureKitError(platform::CaptureKitError::failedToStart, "no stream"));
        prepare(s);
        const auto& peer = static_cast<const RecordingPeer&>(*s->peer());
        ASSERT_TRUE(peer.finished);
        EXPECT_EQ(*peer.finished, (Json{{"type", "ended"}, {"message", std::string(texts::host::captureStartFailedPrefix) + "no stream"},
                                        {"code", "source"}}));
        EXPECT_FALSE(host->isActive(s));
        // Both sides are true for the second panel and both are false for the primary, so one line
        // checks the two outcomes.
        EXPECT_EQ(host->session() != nullptr, panel != WorkspacePanel::primary) << "an additional panel ends alone";
    }
}

TEST_F(CaptureStart, AStartThatLostItsCaptureMeanwhileSendsNothingAndStopsThatCapture) {
    auto s = session(std::make_shared<RecordingPeer>(), displaySource(display));
    // Calls the host directly and leaves the queue alone, so the first start is still waiting when
    // the second preparation replaces its capture.
    host->prepareCapture(s);
    auto first = s->capture().current();
    host->prepareCapture(s);  // prepared again before the first start got anywhere
    queue.runUntilIdle();
    EXPECT_EQ(static_cast<const RecordingPeer&>(*s->peer()).sent.size(), 1u) << "one announcement, for the capture in use";
    // Together with the single message this shows that the first capture neither announced itself
    // nor left a stream running.
    EXPECT_EQ(computer.captureKit->runningStreamCount(), 1u);
    EXPECT_NE(s->capture().current(), first);
}

TEST_F(CaptureStart, NothingStartsWhileTheScreenIsLockedOrAPermissionIsMissing) {
    struct Case {
        const char* name;
        std::function<void(testing::HostHarness&)> block;
        const char* code;
    } cases[] = {
        {"locked", [](testing::HostHarness& t) { t.computer.session->lockScreen(); }, "locked"},
        {"no screen recording", [](testing::HostHarness& t) { t.computer.permissions->setScreenRecording(false); }, "permission"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a harness of its own, so a locked screen or a withdrawn permission does
        // not carry over to the next.
        HostHarness fresh;
        fresh.computer.captureKit->setManualPictures(true);
        auto id = fresh.plugInDisplay("Main", 1);
        fresh.start();
        auto peer = std::make_shared<RecordingPeer>();
        auto s = std::make_shared<Host::Session>(peer, HostHarness::device(), fresh.inputFor(fresh.displaySource(id)),
                                                 WorkspacePanel::primary, false, std::nullopt, fresh.queue.now());
        // The session is put in place by hand before the block is applied. It thus exists already
        // when the screen is locked or the permission goes, and the preparation itself has to
        // notice.
        fresh.probe().session() = s;
        c.block(fresh);
        fresh.host->prepareCapture(s);
        fresh.queue.runUntilIdle();
        EXPECT_FALSE(s->readiness().publishing());
        EXPECT_TRUE(peer->sent.empty());
        // The share is ended, not kept waiting for the screen to be unlocked or the permission to
        // return.
        EXPECT_FALSE(fresh.host->session());
        EXPECT_EQ(fresh.computer.captureKit->runningStreamCount(), 0u);
    }
}

// ---- WebRTC viewers --------------------------------------------------------------------------------

TEST_F(CaptureStart, AWebRTCViewerIsToldOnceItsPeerIsOpenAndAFormatChangeKeepsItsTrack) {
    RTCWorkspaceOffer offer;
    offer.supportsReadyRequest = true;
    auto peer = std::make_shared<FakeRTCPeer>(offer);
    auto s = session(peer, displaySource(display));
    // The preparation sets up the track at the capture's size but cannot finish: the peer has to
    // be open before anything is announced or published.
    prepare(s);
    ASSERT_EQ(peer->prepared.size(), 1u);
    EXPECT_EQ(peer->prepared[0].width, 1920);
    EXPECT_FALSE(s->readiness().publishing()) << "the start waits for the peer to open";
    EXPECT_TRUE(peer->recorder.sent.empty());

    peer->opened();
    queue.runUntilIdle();
    ASSERT_EQ(peer->recorder.sent.size(), 1u);
    EXPECT_EQ(peer->recorder.sent[0]["bitrate"], 0);
    EXPECT_TRUE(s->readiness().publishing());
    ASSERT_TRUE(s->readiness().ready());
    // The ready message is kept together with the capture revision it was made for, and must equal
    // what the viewer was sent.
    EXPECT_EQ(s->readiness().ready()->captureRevision, s->capture().revision());
    EXPECT_EQ(s->readiness().ready()->message, peer->recorder.sent[0]);
    // A copy, so that the revision can still be compared after the format change below.
    auto cached = *s->readiness().ready();

    // A format change: the same track at the new size, no message, and publishing again at the end.
    s->capture().beginFormatChange();
    s->readiness().stopPublishing();
    s->capture().useProfile(s->requestedProfile().atHeight(720));
    prepare(s);
    // Still one prepared track: the format change goes through adapted, so the viewer keeps its
    // track and only the picture size changes.
    EXPECT_EQ(peer->prepared.size(), 1u);
    ASSERT_EQ(peer->adapted.size(), 1u);
    EXPECT_EQ(peer->adapted[0].height, 720);
    EXPECT_EQ(peer->recorder.sent.size(), 1u);
    EXPECT_TRUE(s->readiness().publishing());
    EXPECT_FALSE(s->capture().resumingRTCVideo());
    EXPECT_EQ(s->readiness().ready()->captureRevision, cached.captureRevision) << "the first ready message stays cached";

    // Raw pictures go to the track; a viewer still confirming its workspace gets none.
    picture();
    EXPECT_EQ(peer->frames.size(), 1u);
    // The session is still publishing here, so it is this flag alone that holds the second picture
    // back and leaves the frame count at 1.
    peer->awaitingViewer = true;
    picture();
    EXPECT_EQ(peer->frames.size(), 1u);
}

TEST_F(CaptureStart, AReadyMessageThatCannotBeQueuedEndsTheShareWithNetwork) {
    auto peer = std::make_shared<FakeRTCPeer>();
    // With the control channel closed the ready message cannot be queued. The viewer would never
    // learn that the share began, so the whole share ends instead of running on unannounced.
    peer->controlOpen = false;
    auto s = session(peer, displaySource(display));
    prepare(s);
    peer->opened();
    queue.runUntilIdle();
    EXPECT_FALSE(host->session());
    ASSERT_TRUE(peer->recorder.finished);
    EXPECT_EQ(*peer->recorder.finished, (Json{{"type", "ended"}, {"message", texts::host::startupNetworkFailed},
                                              {"code", "network"}}));
}

TEST_F(CaptureStart, AnAdditionalWebRTCPanelNeedsVerifiedDirectRoutesOnBothPeers) {
    auto primaryPeer = std::make_shared<FakeRTCPeer>();
    session(primaryPeer, displaySource(display))->readiness().startPublishing();
    openWindow(40, 700);
    auto peer = std::make_shared<FakeRTCPeer>();
    // Only the primary peer's route is changed, and the refused session belongs to the other peer.
    // A route still being checked counts as not verified, so the new panel ends although its own
    // peer has opened.
    primaryPeer->route = FakeRTCPeer::DirectRouteAvailability::checking;
    auto s = session(peer, windowSource(40), WorkspacePanel::second);
    prepare(s);
    peer->opened();
    queue.runUntilIdle();
    EXPECT_FALSE(host->isActive(s));
    EXPECT_FALSE(s->readiness().publishing());
    ASSERT_TRUE(peer->recorder.finished);
    EXPECT_EQ((*peer->recorder.finished)["code"], "network");
    EXPECT_TRUE(host->session()) << "the primary panel stays";
}

TEST_F(CaptureStart, AWindowsFramesCarryTokensOnlyForAViewerThatAskedForThem) {
    openWindow(40, 700);
    for (bool asked : {true, false}) {
        SCOPED_TRACE(asked);
        RTCWorkspaceOffer offer;
        offer.supportsH264WindowPosition = asked;
        auto peer = std::make_shared<FakeRTCPeer>(offer);
        peer->windowPosition = asked;
        auto s = session(peer, windowSource(40));
        // A known starting value shows whether the start picks a new base: it must be gone for the
        // viewer that asked, and still 77 for the other.
        s->windowInput().baseRTCFramesAt(77);
        prepare(s);
        peer->opened();
        queue.runUntilIdle();
        picture(Source::window(40));
        ASSERT_EQ(peer->frames.size(), 1u);
        if (asked) {
            // The base lies between 1 and 2^62 - 1. It is thus never zero, and the revisions added
            // to it have ample room in 64 bits.
            EXPECT_GE(s->windowInput().rtcFrameBase(), 1u);
            EXPECT_LT(s->windowInput().rtcFrameBase(), std::uint64_t(1) << 62);
            ASSERT_TRUE(s->windowInput().snapshot());
            // The token is the base plus the revision of the window snapshot: with a base of 1000
            // and revision 3, the frame would carry 1003. The frame is also remembered, which is
            // why one entry is expected next.
            EXPECT_EQ(peer->frames[0].token, s->windowInput().rtcFrameBase() + s->windowInput().snapshot()->revision);
            EXPECT_EQ(s->windowInput().frames().size(), 1u);
        } else {
            EXPECT_EQ(s->windowInput().rtcFrameBase(), 77u) << "kept from before";
            // The token is absent, not zero: a viewer that did not ask gets a plain frame.
            EXPECT_FALSE(peer->frames[0].token);
        }
    }
}

}  // namespace
}  // namespace quendrift
