// What a paired device would get if it connected now: the dashboard's away-readiness summary, the
// answer to a direct probe (re-checked after its listing), and the panels a running workspace may use.

#include "host/ShareRig.hpp"

#include "core/ApprovedSource.hpp"

namespace quendrift {
namespace {

using testing::RecordingPeer;
using testing::ShareRig;

// Checks what the Host says a device could share, from two kinds of state: consent, held in the
// stored device and the workspace pre-approvals, and blockers such as a lock, a lost permission, a
// running share or an unfinished listing. A ReadinessRig comes up with two displays, a window, one
// registered device and a finished listing; each case changes that state and then asks. The
// dashboard summary reads what the Host already knows, so tests relist or update permissions
// first, while the direct probe does its own listing on the queue. The last tests open sessions
// and ask which further panels they may use.
const std::string noConsent = "사전 승인 없음";
const std::string checkRegistration = "이 기기의 등록을 확인하세요.";
const std::string unlock = "컴퓨터를 켜고 로그인한 상태에서 잠금을 해제하세요.";
// One text for two situations: a share that is running and an approval prompt that is still
// waiting.
const std::string busyText = "진행 중인 공유 또는 승인 요청을 끝낸 뒤 새로 연결하세요.";
// The Host builds these labels from the listing, a display's name followed by its size. The label
// of a workspace pre-approval is given by the test instead, which is why those summaries read just
// "Side".
const std::string mainLabel = "Main · 1920 × 1080";
const std::string sideLabel = "Side · 1920 × 1080";
const std::string windowLabel = "Editor · Document";

struct ReadinessRig : ShareRig {
    // Set up in the constructor, so a rig declared inside a loop is ready at once. Displays and
    // window exist before the Host starts, and the final relist leaves a finished listing for the
    // first question.
    ReadinessRig() {
        display = plugInDisplay("Main", 1);
        side = plugInDisplay("Side", 2);
        computer.applications->launch(700, 1000.0);
        openWindow(40, 700);
        start();
        host->persist(std::vector{device()});
        relist();
    }
    // The refresh only starts a listing; running the queue lets it finish. If the listing is set
    // never to answer, it is still pending when this returns.
    void relist() {
        host->sources().refresh();
        queue.runUntilIdle();
    }
    // Returns a copy, so a test can edit the device freely; nothing changes until the copy is
    // stored.
    RegisteredDevice stored() const { return host->published().devices->front(); }
    // Replaces the whole device list with this one device.
    void store(RegisteredDevice d) { host->persist(std::vector{std::move(d)}); }
    // The device's first panel approved on the source, as the device card does it.
    void approve(const CaptureSource& source, std::optional<bool> automatic = std::nullopt) {
        // Goes through the real pick and the real enabling call, so the source must be listed and
        // the screen unlocked at this point. Cases that hide, unplug or lock something therefore
        // do it afterwards.
        host->sources().select(source.id());
        host->setPreapproval(device(), true);
        auto d = stored();
        // On failure this leaves only the helper, not the test that called it. The notice is
        // printed because it holds the Host's reason for refusing.
        ASSERT_TRUE(d.approvedSource) << *host->published().notice;
        // Written after enabling, because enabling empties the value. Left empty, it still counts
        // as automatic when an independent display is approved.
        d.allowsAutomaticPrimary = automatic;
        store(d);
    }
    void unplug(platform::DisplayID id) {
        // The display leaves both the display system and the shareable content. Cases that remove
        // it from the content alone get a display that is online but not listed, which has a
        // summary of its own.
        computer.displays->unplug(id);
        computer.content->removeDisplay(id);
        queue.runUntilIdle();
        relist();
    }
    // Sets only the flag and leaves an approved source alone. With no approved source it means the
    // main display.
    void automatic() {
        auto d = stored();
        d.allowsAutomaticPrimary = true;
        store(d);
    }
    WorkspacePreapproval preapproval(WorkspacePanel panel, platform::DisplayID id, const std::string& label) {
        WorkspacePreapproval p;
        p.id = Uuid::random();
        p.deviceID = device().id();
        p.panel = panel;
        p.sourceLabel = label;
        p.displayID = id;
        // Dereferenced unchecked, so the display must still be attached when the entry is made.
        // Geometry and epoch are those of this moment.
        p.mapping = *RemoteInput::DisplayMapping::read(id, *computer.displays, host->ownedMirror());
        p.nativeEpoch = host->workspaceDisplays().epoch(id);
        return p;
    }
    // Replaces the whole list and skips the Host's checks, so first panel entries on physical
    // displays can be planted too.
    void keep(std::vector<WorkspacePreapproval> list) { probe().published().workspacePreapprovals = std::move(list); }
    // Keeps the order in which the Host reports the panels, so comparisons check the order as well
    // as the contents.
    std::vector<std::int64_t> panelsOf(const RemoteReadiness& readiness) {
        std::vector<std::int64_t> panels;
        for (const auto& p : readiness.additionalPanels) panels.push_back(p.panel.rawValue());
        return panels;
    }
    // Runs the device's probe to its end.
    std::optional<DirectProbeScreen> probeScreen(RegisteredDevice d = device()) {
        // The probe is a task on the manual queue and makes no progress until the queue runs. Its
        // result is read only once it has finished.
        auto handle = spawn(queue, host->directProbeScreen(d));
        queue.runUntilIdle();
        EXPECT_TRUE(handle.isFinished());
        return handle.result();
    }

    platform::DisplayID side = 0;
};

struct Readiness : ::testing::Test, ReadinessRig {};

TEST_F(Readiness, TheFirstPanelsSummaryFollowsTheDevicesConsent) {
    struct Case {
        const char* name;
        std::function<void(ReadinessRig&)> arrange;
        std::string summary;
        std::optional<std::string> blocker;
    };
    const std::vector<Case> cases = {
        {"no consent", [](ReadinessRig&) {}, "사전 승인 없음 · 컴퓨터에서 첫 화면을 승인하세요.", std::nullopt},
        {"automatic on the main display", [](ReadinessRig& t) { t.automatic(); }, mainLabel + " · 자동 연결",
         std::nullopt},
        {"an approved display", [](ReadinessRig& t) { t.approve(t.displaySource(t.side)); },
         sideLabel + " · 사전 승인", std::nullopt},
        {"an approved window", [](ReadinessRig& t) { t.approve(t.windowSource(40)); }, windowLabel + " · 사전 승인",
         std::nullopt},
        {"an approved window that is hidden",
         [](ReadinessRig& t) {
             // Approved while visible, then put back under the same id as hidden. The approval
             // stays, and the summary keeps the window's label while saying why it cannot be seen.
             t.approve(t.windowSource(40));
             t.openWindow(40, 700, 800, 600, 0, false);
             t.relist();
         },
         windowLabel + " · 보이는 창 목록에 없습니다. 창이 가려졌을 수 있습니다.", std::nullopt},
        {"an approved display that was unplugged, no automatic start",
         [](ReadinessRig& t) {
             // With the automatic start off, no other display can stand in, so the summary names
             // the missing one.
             t.approve(t.displaySource(t.side), false);
             t.unplug(t.side);
             t.relist();
         },
         sideLabel + " · 현재 화면 목록에 없습니다. 연결과 승인을 확인하세요.", std::nullopt},
        {"an approved display that is online but not listed, automatic",
         [](ReadinessRig& t) {
             t.approve(t.displaySource(t.side));
             // Only the listing loses the display; the display system still has it. The summary
             // then asks to check again shortly, instead of asking about the connection as it does
             // after unplugging.
             t.computer.content->removeDisplay(t.side);
             t.relist();
         },
         sideLabel + " · 현재 화면 목록에 없습니다. 잠시 후 다시 확인하세요.", std::nullopt},
        {"an approved display stored without its mirroring",
         [](ReadinessRig& t) {
             t.approve(t.displaySource(t.side), false);
             auto d = t.stored();
             // The display itself is unchanged and listed. An approval that does not record the
             // mirroring cannot be compared with the present state, so a new approval is asked
             // for.
             d.approvedSource->displayMirroring.reset();
             t.store(d);
         },
         sideLabel + " · 화면을 다시 사전 승인하세요.", std::nullopt},
        {"automatic with nothing to share",
         [](ReadinessRig& t) {
             t.automatic();
             // Side is still listed, yet the summary says there is nothing to share: the automatic
             // start covers the main display and does not move on to another one.
             t.computer.content->removeDisplay(t.display);
             t.relist();
         },
         "현재 공유 가능한 화면이 없습니다.", std::nullopt},
        {"a first-screen pre-approval on a listed display",
         [](ReadinessRig& t) { t.keep({t.preapproval(WorkspacePanel::primary, t.side, "Side")}); },
         "Side · 사전 승인", std::nullopt},
        {"a first-screen pre-approval whose display is not listed",
         [](ReadinessRig& t) {
             // The entry is made first because it reads the display's mapping. It stays in the
             // list after the display drops out of the listing, and its own label is still shown.
             t.keep({t.preapproval(WorkspacePanel::primary, t.side, "Side")});
             t.computer.content->removeDisplay(t.side);
             t.relist();
         },
         "Side · 현재 공유 대상을 확인하세요.", std::nullopt},
        {"a share runs: the consent is still described",
         [](ReadinessRig& t) {
             t.automatic();
             // A running share blocks a new connection but leaves the summary in place, so both
             // fields are filled.
             t.session(std::make_shared<RecordingPeer>(), t.displaySource(t.display));
         },
         mainLabel + " · 자동 연결", busyText},
        {"a prompt waits", [](ReadinessRig& t) { t.presentApproval(Approval::Share{t.device()}); },
         "사전 승인 없음 · 컴퓨터에서 첫 화면을 승인하세요.", busyText},
        {"the device stopped its share on purpose",
         [](ReadinessRig& t) {
             t.automatic();
             // The consent is untouched by a stop made on purpose. It shows up as a blocker that
             // asks for a new connection from the phone.
             t.host->sessionResume().explicitlyStopped(t.device().id());
         },
         mainLabel + " · 자동 연결", "이전 연결은 자동으로 복구되지 않습니다. 휴대폰에서 새 연결을 시작하세요."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadinessRig t;
        c.arrange(t);
        auto readiness = t.host->remoteReadiness(t.device());
        EXPECT_EQ(readiness.primarySummary, c.summary);
        EXPECT_EQ(readiness.localBlocker, c.blocker);
    }
}

TEST_F(Readiness, ALocalBlockerShowsTheWaitingSummaryInItsOrder) {
    struct Case {
        const char* name;
        // Consent runs before the block, since approving a source needs a finished listing and an
        // unlocked screen.
        std::function<void(ReadinessRig&)> consent;
        std::function<void(ReadinessRig&)> block;
        std::string summary;
        std::string blocker;
    };
    // The queue has to run after the block is set, so the Host has dealt with the lock before the
    // question is asked.
    auto locked = [](ReadinessRig& t) { t.host->setScreenBlock(ScreenBlocker::lock, true);
                                           t.queue.runUntilIdle(); };
    const std::vector<Case> cases = {
        {"locked, automatic", [](ReadinessRig& t) { t.automatic(); }, locked, "주 화면 · 공유 대상 확인 대기", unlock},
        {"locked, approved display", [](ReadinessRig& t) { t.approve(t.displaySource(t.side)); }, locked,
         sideLabel + " · 공유 대상 확인 대기", unlock},
        {"listing, first-screen pre-approval",
         [](ReadinessRig& t) { t.keep({t.preapproval(WorkspacePanel::primary, t.side, "Side")}); },
         [](ReadinessRig& t) {
             // A listing that never answers keeps the Host in the listing state even after the
             // queue has gone idle.
             t.computer.captureKit->setListing({.delay = 0, .neverAnswers = true, .error = std::nullopt});
             t.host->sources().refresh();
             t.queue.runUntilIdle();
         },
         "Side · 공유 대상 확인 대기", "공유 대상 목록을 확인하는 중입니다."},
        {"locked, no consent", [](ReadinessRig&) {}, locked, noConsent, unlock},
        {"locked and a permission missing: the lock comes first", [](ReadinessRig& t) { t.automatic(); },
         [&](ReadinessRig& t) {
             t.computer.permissions->setAccessibility(false);
             // The summary works from the permissions the Host read last, so the test makes it
             // read them again. The direct probe further down needs no such call.
             t.host->updatePermissions();
             // Both blockers now stand, and the expected text is the lock's alone: one blocker is
             // reported at a time.
             locked(t);
         },
         "주 화면 · 공유 대상 확인 대기", unlock},
        {"accessibility missing", [](ReadinessRig& t) { t.automatic(); },
         [](ReadinessRig& t) {
             t.computer.permissions->setAccessibility(false);
             t.host->updatePermissions();
         },
         "주 화면 · 공유 대상 확인 대기", "컴퓨터의 손쉬운 사용 권한을 허용하세요."},
        {"a listing under way", [](ReadinessRig& t) { t.automatic(); },
         [](ReadinessRig& t) {
             t.computer.captureKit->setListing({.delay = 0, .neverAnswers = true, .error = std::nullopt});
             t.host->sources().refresh();
             t.queue.runUntilIdle();
         },
         "주 화면 · 공유 대상 확인 대기", "공유 대상 목록을 확인하는 중입니다."},
        {"the listing failed", [](ReadinessRig& t) { t.automatic(); },
         [](ReadinessRig& t) {
             // This listing answers, but with an error. The earlier successful listing does not
             // hide it: the summary falls back to waiting and the blocker says the list could not
             // be loaded.
             t.computer.captureKit->setListing({.delay = 0, .neverAnswers = false, .error = platform::CaptureKitError{-3801, "no content"}});
             t.host->sources().refresh(false);
             t.queue.runUntilIdle();
         },
         "주 화면 · 공유 대상 확인 대기", "공유 대상 목록을 불러오지 못했습니다. 점검을 다시 열어 확인하세요."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadinessRig t;
        c.consent(t);
        c.block(t);
        auto readiness = t.host->remoteReadiness(t.device());
        EXPECT_EQ(readiness.primarySummary, c.summary);
        EXPECT_EQ(readiness.localBlocker, c.blocker);
        EXPECT_TRUE(readiness.additionalPanels.empty());
    }
}

TEST_F(Readiness, ADeviceThatIsNotRegisteredGetsNeitherSummaryNorProbeAnswer) {
    RegisteredDevice gone("GONE", "Old", std::string(64, 'c'));
    auto readiness = host->remoteReadiness(gone);
    EXPECT_EQ(readiness.primarySummary, noConsent);
    EXPECT_EQ(readiness.localBlocker, checkRegistration);
    EXPECT_EQ(probeScreen(gone), std::nullopt);

    // The same id under another token is not the registered device.
    automatic();
    // Only the token differs from the registered device. The stored device gets "ready" from the
    // same state just below, so the mismatch alone withholds the answer.
    RegisteredDevice impostor(device().id(), "Phone", std::string(64, 'b'));
    EXPECT_EQ(probeScreen(impostor), std::nullopt);
    EXPECT_EQ(probeScreen(stored()), DirectProbeScreen::ready);
}

TEST_F(Readiness, AdditionalPanelsRideOnlyBesideAReadyIndependentFirstPanel) {
    struct Case {
        const char* name;
        // The third display is plugged in by the loop, so its id has to be handed in.
        std::function<void(ReadinessRig&, platform::DisplayID third)> arrange;
        std::vector<std::int64_t> panels;
    };
    const std::vector<Case> cases = {
        {"first panel on the main display", [](ReadinessRig& t, platform::DisplayID) { t.automatic(); }, {2, 3}},
        {"first panel is a window", [](ReadinessRig& t, platform::DisplayID) { t.approve(t.windowSource(40)); },
         {2, 3}},
        {"no consent: nothing is ready", [](ReadinessRig&, platform::DisplayID) {}, {}},
        {"the main display mirrors another: no further panels",
         [](ReadinessRig& t, platform::DisplayID third) {
             t.automatic();
             // The first panel would now show the third display's picture. It is no longer
             // independent, and all three entries drop out together.
             t.computer.displays->mirror(t.display, third);
             t.queue.runUntilIdle();
             t.relist();
         },
         {}},
        {"a panel the Mac stopped is left out, and the next on its display takes its place",
         [](ReadinessRig& t, platform::DisplayID) {
             t.automatic();
             // Panels 2 and 4 both sit on Side. With 2 stopped, 4 is the lowest one left on that
             // display, and 3 keeps its own, which gives {3, 4}.
             t.host->sessionResume().stoppedPanels()[t.device().id()].insert(WorkspacePanel::second);
         },
         {3, 4}},
        {"a panel on the first panel's display is left out",
         [](ReadinessRig& t, platform::DisplayID) { t.approve(t.displaySource(t.side)); }, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadinessRig t;
        auto t3 = t.plugInDisplay("Third", 3);
        t.relist();
        c.arrange(t, t3);
        // Panels 2 and 4 share a display: only the lower counts. Panel 3 is on a display of its own.
        auto p2 = t.preapproval(WorkspacePanel::second, t.side, "Side");
        auto p4 = t.preapproval(WorkspacePanel::fourth, t.side, "Side");
        auto p3 = t.preapproval(WorkspacePanel::third, t3, "Third");
        // Stored as 4, 3, 2 but reported as 2, 3: the answer is ordered by panel number, and 4
        // gives way to 2 on Side whatever the order of the list.
        t.keep({p4, p3, p2});
        EXPECT_EQ(t.panelsOf(t.host->remoteReadiness(t.device())), c.panels);
    }
}

// ---- Direct probes ----------------------------------------------------------------------------------

TEST_F(Readiness, TheProbesAnswerFollowsBlockersThenConsentThenTheListing) {
    struct Case {
        const char* name;
        std::function<void(ReadinessRig&)> arrange;
        std::optional<DirectProbeScreen> screen;
    };
    const std::vector<Case> cases = {
        {"no consent", [](ReadinessRig&) {}, DirectProbeScreen::approval},
        {"automatic", [](ReadinessRig& t) { t.automatic(); }, DirectProbeScreen::ready},
        {"approved display", [](ReadinessRig& t) { t.approve(t.displaySource(t.side)); }, DirectProbeScreen::ready},
        {"approved display gone, not automatic",
         [](ReadinessRig& t) {
             t.approve(t.displaySource(t.side), false);
             // The probe gives one value where the dashboard gives a sentence. This value covers a
             // missing display, an approval without its mirroring and an unlisted pre-approved
             // display alike.
             t.unplug(t.side);
         },
         DirectProbeScreen::source},
        {"approved display without its mirroring",
         [](ReadinessRig& t) {
             t.approve(t.displaySource(t.side), false);
             auto d = t.stored();
             d.approvedSource->displayMirroring.reset();
             t.store(d);
         },
         DirectProbeScreen::source},
        {"a hidden approved window still counts",
         [](ReadinessRig& t) {
             t.approve(t.windowSource(40));
             // No relist is needed, because the probe makes its own listing. A hidden window
             // passes here, although the dashboard summary reports it as not visible.
             t.openWindow(40, 700, 800, 600, 0, false);
         },
         DirectProbeScreen::ready},
        {"first-screen pre-approval", [](ReadinessRig& t) { t.keep({t.preapproval(WorkspacePanel::primary, t.side, "Side")}); },
         DirectProbeScreen::ready},
        {"first-screen pre-approval whose display is not listed",
         [](ReadinessRig& t) {
             t.keep({t.preapproval(WorkspacePanel::primary, t.side, "Side")});
             // The Host's last listing still contains the display; only the probe's own listing
             // finds that it is gone.
             t.computer.content->removeDisplay(t.side);
         },
         DirectProbeScreen::source},
        {"locked", [](ReadinessRig& t) { t.host->setScreenBlock(ScreenBlocker::lock, true);
                                           t.queue.runUntilIdle(); },
         DirectProbeScreen::locked},
        {"a permission lost since the last tick is asked afresh",
         [](ReadinessRig& t) {
             t.automatic();
             // The Host is deliberately not told. The probe reads the permission itself and
             // answers "permission", whereas the dashboard would go by the last reading.
             t.computer.permissions->setScreenRecording(false);
         },
         DirectProbeScreen::permission},
        {"a share starts", [](ReadinessRig& t) {
             t.automatic();
             // There is no session yet. A share that is only starting is enough to make the probe
             // answer "busy".
             t.host->setStartingShare(Host::StartingShare{std::make_shared<RecordingPeer>(), "OTHER"});
         },
         DirectProbeScreen::busy},
        {"the listing fails",
         [](ReadinessRig& t) {
             t.automatic();
             // The rig's earlier listing succeeded, but the probe goes by its own. When that fails
             // it cannot judge the source, so the answer is "checking" and not "source".
             t.computer.captureKit->setListing({.delay = 0, .neverAnswers = false, .error = platform::CaptureKitError{-3801, "no content"}});
         },
         DirectProbeScreen::checking},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadinessRig t;
        c.arrange(t);
        EXPECT_EQ(t.probeScreen(t.stored()), c.screen);
    }
}

TEST_F(Readiness, AConsentThatChangesWhileTheProbeListsGivesChecking) {
    struct Case {
        const char* name;
        // Runs halfway through the probe's listing, after the probe has started with the automatic
        // consent in place.
        std::function<void(ReadinessRig&)> change;
        std::optional<DirectProbeScreen> screen;
    };
    const std::vector<Case> cases = {
        {"automatic start switched off",
         [](ReadinessRig& t) {
             auto d = t.stored();
             // Consent is gone by the time the listing ends. The probe does not answer "approval"
             // for the new state; it answers "checking", because what it started from no longer
             // holds.
             d.allowsAutomaticPrimary = false;
             t.store(d);
         },
         DirectProbeScreen::checking},
        {"a source approved", [](ReadinessRig& t) { t.approve(t.displaySource(t.side), true); },
         DirectProbeScreen::checking},
        {"a first-screen pre-approval added",
         [](ReadinessRig& t) { t.keep({t.preapproval(WorkspacePanel::primary, t.side, "Side")}); },
         DirectProbeScreen::checking},
        {"an additional panel's pre-approval added",
         [](ReadinessRig& t) { t.keep({t.preapproval(WorkspacePanel::second, t.side, "Side")}); },
         DirectProbeScreen::ready},
        {"the device removed", [](ReadinessRig& t) { t.host->persist({}); }, std::nullopt},
        {"the screen locked", [](ReadinessRig& t) { t.host->setScreenBlock(ScreenBlocker::lock, true);
                                           t.queue.runUntilIdle(); },
         DirectProbeScreen::locked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadinessRig t;
        t.automatic();
        // The listing takes 1 s. The probe starts at 0, the change comes at 0.5 and the clock then
        // reaches 1.5, so the listing ends after the change and within the last step.
        t.computer.captureKit->setListing({.delay = 1, .neverAnswers = false, .error = std::nullopt});
        auto handle = spawn(t.queue, t.host->directProbeScreen(t.stored()));
        t.queue.advance(0.5);
        c.change(t);
        t.queue.advance(1);
        t.queue.runUntilIdle();
        // The result may be read only from a finished task, so a probe still waiting ends the test
        // here.
        ASSERT_TRUE(handle.isFinished());
        EXPECT_EQ(handle.result(), c.screen);
    }

    // A probe whose task is cancelled while it lists gives no answer.
    ReadinessRig t;
    t.automatic();
    t.computer.captureKit->setListing({.delay = 1, .neverAnswers = false, .error = std::nullopt});
    auto handle = spawn(t.queue, t.host->directProbeScreen(t.stored()));
    t.queue.advance(0.5);
    // Cancelled at 0.5 s, while the listing is still due at 1 s. The clock then goes past that
    // point, so an answer from the late listing would show up as a result.
    handle.cancel();
    t.queue.advance(1);
    t.queue.runUntilIdle();
    // A cancelled probe still comes to an end; it finishes with an empty result instead of staying
    // suspended.
    ASSERT_TRUE(handle.isFinished());
    EXPECT_EQ(handle.result(), std::nullopt);
}

// ---- What a running workspace may use ---------------------------------------------------------------

TEST_F(Readiness, APanelCapacityAndApprovedPanelsOfARunningWorkspace) {
    struct Case {
        const char* name;
        // A function and not a ready source, since display ids and windows belong to the rig that
        // each pass of the loop creates. Being a plain function pointer, it takes only lambdas
        // without captures.
        CaptureSource (*primarySource)(ReadinessRig&);
        std::function<void(ReadinessRig&, platform::DisplayID)> arrange;
        std::int64_t capacity;
        std::vector<std::int64_t> approved;
    };
    auto onMain = [](ReadinessRig& t) { return t.displaySource(t.display); };
    const std::vector<Case> cases = {
        {"pre-approved panels 2 and 4 on other displays", onMain, [](ReadinessRig&, platform::DisplayID) {}, 4, {2, 4}},
        {"a window as the first panel", [](ReadinessRig& t) { return t.windowSource(40); },
         [](ReadinessRig&, platform::DisplayID) {}, 4, {2, 4}},
        {"the Mac stopped panel 4", onMain,
         [](ReadinessRig& t, platform::DisplayID) {
             // Capacity falls from 4 to 3 and not to 2: panel 4 no longer counts, but three
             // independent displays still allow three panels.
             t.host->sessionResume().stoppedPanels()[t.device().id()].insert(WorkspacePanel::fourth);
         },
         3, {2}},
        {"panel 4's display no longer the approved one", onMain,
         [](ReadinessRig& t, platform::DisplayID third) {
             // Only the position changes. For a physical display that is enough: the stored
             // mapping no longer matches, and panel 4 loses its approval.
             t.computer.displays->move(third, {0, 5000});
             t.queue.runUntilIdle();
             t.relist();
         },
         3, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadinessRig t;
        auto third = t.plugInDisplay("Third", 3);
        t.relist();
        // Made before the case is arranged, so the entries hold the old geometry and a later move
        // can invalidate them.
        t.keep({t.preapproval(WorkspacePanel::fourth, third, "Third"), t.preapproval(WorkspacePanel::second, t.side, "Side")});
        c.arrange(t, third);
        auto s = t.session(std::make_shared<RecordingPeer>(), c.primarySource(t));
        // A first offer of two panels. The capacity asked for next can still come out as 4, so it
        // is not limited by what was offered before.
        s->workspace().offerPanels(2);
        // Three independent displays are listed: the capacity is at least 3 even without pre-approvals.
        auto capacity = t.host->workspacePanelCapacity(*s);
        EXPECT_EQ(capacity, c.capacity);
        // The approved panels are asked for only after the workspace offers the full capacity.
        // With capacity 4, panels 2 and 4 are both within the offer; with 3, only panel 2 remains
        // approved.
        s->workspace().offerPanels(capacity);
        EXPECT_EQ(t.host->workspaceApprovedPanels(*s, std::nullopt), c.approved);
    }
}

TEST_F(Readiness, ApprovedPanelsLeaveOutThePrimarysOwnDisplayAndUnlistedOnes) {
    // Panel 3 is pre-approved on Main, the display the first panel is about to show, so it has to
    // drop out even though three panels are offered.
    keep({preapproval(WorkspacePanel::second, side, "Side"), preapproval(WorkspacePanel::third, display, "Main")});
    auto s = session(std::make_shared<RecordingPeer>(), displaySource(display));
    s->workspace().offerPanels(3);
    EXPECT_EQ(host->workspaceApprovedPanels(*s, std::nullopt), (std::vector<std::int64_t>{2}));
    // The set names the displays that count as listed. It holds Main alone, so panel 2 on Side
    // goes too, and panel 3 was already out as the first panel's own display.
    EXPECT_EQ(host->workspaceApprovedPanels(*s, std::set<platform::DisplayID>{display}), std::vector<std::int64_t>{});
    // Only the first panel's viewer hears of further panels.
    auto panel = session(std::make_shared<RecordingPeer>(), displaySource(side), WorkspacePanel::second);
    // Offered as many panels as the first session, so the empty answer comes from its being the
    // second panel and not from a smaller offer.
    panel->workspace().offerPanels(3);
    EXPECT_TRUE(host->workspaceApprovedPanels(*panel, std::nullopt).empty());
    // A first panel that mirrors shows none.
    computer.displays->mirror(display, side);
    queue.runUntilIdle();
    // A new first session, opened once the mirroring is in place and given the same offer of
    // three. The pre-approval on Side is still in the list, yet no panel is approved.
    auto mirrored = session(std::make_shared<RecordingPeer>(), displaySource(display));
    mirrored->workspace().offerPanels(3);
    EXPECT_TRUE(host->workspaceApprovedPanels(*mirrored, std::nullopt).empty());
}

}  // namespace
}  // namespace quendrift
