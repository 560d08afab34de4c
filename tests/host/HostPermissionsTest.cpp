/*
 * Drives a Host on a simulated computer through changes of its two desktop permissions, screen
 * recording and accessibility, and through the switch of its login item. The permission tests
 * change the simulated permissions and let the host notice, by moving virtual time on or by
 * calling one of its checks, or they hand the new state to applyPermissionState directly. The
 * outcome is read from the published state, from what the test peers recorded and from the session
 * resume blocks. The login tests toggle the switch and compare the published status with what the
 * login items did.
 */
#include "platform/linux/desktop/XdgAutostartLoginItems.hpp"
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::FakeRTCPeer;
using testing::HostHarness;
using testing::RecordingPeer;
using Status = Host::LoginStatus;

// Compared word for word with what the host produces. Between them the two texts turn up as the
// notice, as the reason of a resume block and in the messages to viewers, so a new wording in the
// host has to be copied here.
const char* screenRecording = "컴퓨터의 화면 기록 권한을 허용하세요.";
const char* accessibility = "컴퓨터의 손쉬운 사용 권한을 허용하세요.";

// Compared as a whole with what a peer was finished with, so an extra field in the host's reply
// fails the test too.
Json error(const std::string& message, const std::string& code) {
    return Json{{"type", "error"}, {"message", message}, {"code", code}};
}

TEST(HostPermissions, TheMissingPermissionNamesScreenRecordingFirst) {
    struct Case {
        bool capture, input;
        std::optional<std::string> message;
    };
    // Only one permission is named at a time: with both missing, {false, false} expects the same
    // text as {false, true}, and accessibility is named only once screen recording is there.
    const std::vector<Case> cases = {
        {true, true, std::nullopt}, {false, true, screenRecording}, {true, false, accessibility}, {false, false, screenRecording}};
    for (const auto& c : cases) {
        // A new harness for each row, with the permissions set before start(), so the host comes
        // up in that state instead of reacting to a loss.
        HostHarness h;
        h.computer.permissions->setScreenRecording(c.capture);
        h.computer.permissions->setAccessibility(c.input);
        auto& host = h.start();
        EXPECT_EQ(host.missingPermission(), c.message) << c.capture << c.input;
    }
}

// Accessibility revoked during a share: the share ends, every device must reconnect by hand, and the
// pre-approvals go.
TEST(HostPermissions, LosingOneDuringAShareEndsItAndBlocksSilentResumes) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    auto probe = h.probe();
    // A takes part in the share, B is merely registered. B's block from before lets the last check
    // tell "blocked by this loss" from "left as it was".
    h.host->persist(std::vector<RegisteredDevice>{HostHarness::device("A"), HostHarness::device("B")});
    h.host->sessionResume().locked({"B"});  // an older block stays
    probe.published().workspacePreapprovals = {
        WorkspacePreapproval{Uuid::random(), "A", WorkspacePanel::second, "Main", main, {}, std::nullopt}};
    auto lan = std::make_shared<RecordingPeer>();
    h.addSession(lan, h.displaySource(main), WorkspacePanel::primary, true, "A");

    h.computer.permissions->setAccessibility(false);
    // Nobody calls updatePermissions here: two seconds of virtual time are enough for the host's
    // own check to find the permission gone.
    h.queue.advance(2);
    EXPECT_FALSE(host.session());
    EXPECT_EQ(lan->closedImmediately, true) << "a LAN viewer is closed without a message on a permission loss";
    EXPECT_EQ(*host.published().notice, accessibility);
    EXPECT_TRUE(host.published().workspacePreapprovals->empty());
    EXPECT_EQ(h.host->sessionResume().blockedBy("A", true)->kind(), SessionResume::Block::Kind::permission);
    EXPECT_EQ(h.host->sessionResume().blockedBy("A", true)->reason(), accessibility);
    // Had the loss overwritten the blocks that were already there, B would now read permission
    // instead of locked.
    EXPECT_EQ(h.host->sessionResume().blockedBy("B", true)->kind(), SessionResume::Block::Kind::locked);
}

TEST(HostPermissions, AWebRTCViewerHearsWhyItsShareEnded) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    auto rtc = std::make_shared<FakeRTCPeer>();
    h.addSession(rtc, h.displaySource(main));
    h.computer.permissions->setScreenRecording(false);
    // Makes the host look at the permissions now, so no virtual time has to pass.
    host.updatePermissions();
    // A running share closes with "ended", while a request that is still waiting gets "error" with
    // the same code (see APendingPromptIsAnsweredUnlessItIsAPairing).
    EXPECT_EQ(rtc->recorder.finished, (Json{{"type", "ended"}, {"message", screenRecording}, {"code", "permission"}}));
}

TEST(HostPermissions, OnALockedScreenTheLossIsRecordedButNothingIsStoppedHere) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    auto probe = h.probe();
    h.host->persist(std::vector<RegisteredDevice>{HostHarness::device("A")});
    probe.published().workspacePreapprovals = {
        WorkspacePreapproval{Uuid::random(), "A", WorkspacePanel::second, "Main", main, {}, std::nullopt}};
    auto lan = std::make_shared<RecordingPeer>();
    h.addSession(lan, h.displaySource(main));
    // Has to come before the loss: the state of the screen at the moment the loss is applied
    // decides whether the share is stopped.
    h.computer.session->setConsoleSession(platform::SessionMonitor::ConsoleSession{true, true, true});

    // Hands over the new state directly; the simulated permissions are not touched in this test.
    host.applyPermissionState(true, false);
    EXPECT_TRUE(host.session()) << "the lock path deals with the share";
    EXPECT_FALSE(lan->closed());
    // The share goes on, yet the rest of the loss takes effect: the pre-approvals go and A cannot
    // resume silently.
    EXPECT_TRUE(host.published().workspacePreapprovals->empty());
    EXPECT_EQ(h.host->sessionResume().blockedBy("A", true)->kind(), SessionResume::Block::Kind::permission);
}

TEST(HostPermissions, APendingPromptIsAnsweredUnlessItIsAPairing) {
    {
        HostHarness h;
        auto& host = h.start();
        auto pairing = h.presentApproval(Approval::Pair{});
        host.applyPermissionState(false, true);
        EXPECT_TRUE(host.published().approval->has_value()) << "a pairing approval stays";
        EXPECT_FALSE(pairing->finished);
    }
    {
        HostHarness h;
        auto& host = h.start();
        // Revoked after start(), so the host sees a permission disappear under a prompt that is
        // already open.
        h.computer.permissions->setAccessibility(false);
        auto requester = h.presentApproval(Approval::Share{HostHarness::device()});
        auto starting = std::make_shared<RecordingPeer>();
        // A second peer, held apart from the published approval. The loss has to answer both peers
        // and empty this slot as well.
        host.setStartingShare(Host::StartingShare{starting, "DEVICE-2"});
        h.queue.advance(2);
        EXPECT_FALSE(host.published().approval->has_value());
        EXPECT_EQ(requester->finished, error(accessibility, "permission"));
        EXPECT_EQ(starting->finished, error(accessibility, "permission"));
        EXPECT_FALSE(host.startingShare());
    }
}

TEST(HostPermissions, GainingScreenRecordingStartsAListing) {
    HostHarness h;
    h.plugInDisplay("Main", 1);
    h.computer.permissions->setScreenRecording(false);
    auto& host = h.start();
    EXPECT_TRUE(host.published().sources->empty()) << "nothing is listed without the permission";
    h.computer.permissions->setScreenRecording(true);
    // The check that notices the grant also lists the sources; the test asks for no refresh
    // itself.
    h.queue.advance(2);
    EXPECT_TRUE(*host.published().captureAllowed);
    EXPECT_EQ(host.published().sources->size(), 1u);
}

TEST(HostPermissions, VideoChecksAccessibilityAndActsOnItsLossAtOnce) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    auto lan = std::make_shared<RecordingPeer>();
    h.addSession(lan, h.displaySource(main));
    EXPECT_TRUE(host.verifyInputPermissionForVideo());
    h.computer.permissions->setAccessibility(false);
    // The call reads the permission, finds it gone and handles the loss before it returns; the
    // queue is not advanced between here and the checks below.
    EXPECT_FALSE(host.verifyInputPermissionForVideo());
    EXPECT_FALSE(*host.published().inputAllowed);
    EXPECT_FALSE(host.session()) << "the loss ends the share without waiting for the tick";
    h.computer.permissions->setAccessibility(true);
    EXPECT_FALSE(host.verifyInputPermissionForVideo()) << "known missing: answered from the flag";
}

TEST(HostPermissions, TakingAnAdditionalDisplayPromptReturnsThePickToThePrimarySource) {
    HostHarness h;
    auto main = h.plugInDisplay("Main", 1);
    auto& host = h.start();
    h.addSession(std::make_shared<RecordingPeer>(), h.displaySource(main));
    // Picks something other than the session's display, so that a return to the primary source can
    // be told from a pick that never moved.
    h.host->sources().select(std::string("window-9"));

    h.presentApproval(Approval::Share{HostHarness::device()});
    EXPECT_TRUE(host.takeApproval());
    EXPECT_EQ(*host.published().sourceID, "window-9") << "a plain share prompt leaves the pick alone";

    h.presentApproval(Approval::AdditionalDisplay{HostHarness::device(), WorkspacePanel::second, "W"});
    EXPECT_TRUE(host.takeApproval());
    EXPECT_EQ(*host.published().sourceID, h.displaySource(main).id());
    // Taking a prompt removes it, so with both taken there is nothing left to return.
    EXPECT_FALSE(host.takeApproval());
}

TEST(HostLoginItem, TheSwitchActsByTheCurrentStatus) {
    struct Case {
        Status before;
        Status after;
        int registrations, unregistrations, settings;
    };
    // Both "not there" states register once, and enabled unregisters once. With requiresApproval
    // the switch can do neither: it opens the settings once and the status stays.
    const std::vector<Case> cases = {
        {Status::notRegistered, Status::enabled, 1, 0, 0},
        {Status::notFound, Status::enabled, 1, 0, 0},
        {Status::enabled, Status::notRegistered, 0, 1, 0},
        {Status::requiresApproval, Status::requiresApproval, 0, 0, 1},
    };
    for (const auto& c : cases) {
        HostHarness h;
        h.computer.loginItems->setStatus(c.before);
        auto& host = h.start();
        host.toggleLogin();
        EXPECT_EQ(*host.published().loginStatus, c.after);
        EXPECT_EQ(h.computer.loginItems->registrations(), c.registrations);
        EXPECT_EQ(h.computer.loginItems->unregistrations(), c.unregistrations);
        EXPECT_EQ(h.computer.loginItems->settingsOpened(), c.settings);
    }
}

TEST(HostLoginItem, AFailureBecomesTheNotice) {
    HostHarness h;
    auto& host = h.start();
    // The text given here has to reach the notice unchanged, and the status must not claim a
    // registration that failed.
    h.computer.loginItems->failNext("로그인 항목을 등록할 수 없습니다: 디스크가 가득 찼습니다");
    host.toggleLogin();
    EXPECT_EQ(*host.published().notice, "로그인 항목을 등록할 수 없습니다: 디스크가 가득 찼습니다");
    EXPECT_EQ(*host.published().loginStatus, Status::notRegistered);
}

TEST(HostLoginItem, TheSwitchWritesAndRemovesTheAutostartEntry) {
    HostHarness h;
    // The space and the percent sign are deliberate: in a desktop entry's Exec line a path with a
    // space needs quoting and a literal percent sign is doubled.
    auto executable = h.dir / "Programs 100%" / "quendrift agent";
    auto items = std::make_shared<platform::XdgAutostartLoginItems>(h.dir / "autostart", executable, false,
                                                                   h.computer.urlOpener);
    // The login items are swapped in the platform before the Host is made from it, which is why
    // this test replaces the harness's host and does not call h.start().
    auto platform = h.computer.platform();
    platform.loginItems = items;
    h.host = Host::make(h.queue, platform, Host::Configuration(h.files()));
    auto& host = *h.host;
    EXPECT_EQ(*host.published().loginStatus, Status::notRegistered);

    host.toggleLogin();
    EXPECT_EQ(*host.published().loginStatus, Status::enabled);
    ASSERT_TRUE(std::filesystem::exists(items->entryFile()));

    host.toggleLogin();
    EXPECT_EQ(*host.published().loginStatus, Status::notRegistered);
    EXPECT_FALSE(std::filesystem::exists(items->entryFile()));
}

}  // namespace
}  // namespace quendrift
