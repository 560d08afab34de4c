// A window number the X server hands to another program's window between the question and the answer.
// Whichever face answers (the dashboard's approve button, the terminal's "y", a device's pre-approval),
// the coordinator shares only the window the person saw: the one its number named then, owned by the
// same process started at the same moment. The windows, their numbers and their owners are a private
// Xvfb server's, the owners real processes whose start is read from /proc; the coordinator runs on the
// simulated computer in virtual time.

#include "app/TerminalFace.hpp"

#include "core/ApprovedSource.hpp"
#include "platform/linux/system/ProcRunningApplications.hpp"
#include "platform/linux/x11/X11CaptureKit.hpp"
#include "platform/linux/x11/X11WindowOwners.hpp"
#include "support/ChildProcess.hpp"
#include "support/HostHarness.hpp"
#include "support/ManagedWindows.hpp"
#include "support/Xvfb.hpp"
#include "ui/DashboardService.hpp"
#include "ui/SharingCommands.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::HostHarness;
using testing::RecordingPeer;
using testing::TestWindow;

// The X server's windows as its listing reads them, with a step run once right after a reading and
// before its answer: the moment a window may be replaced while the listing is on its way. Pictures come
// from the simulated computer's kit, which is told the windows the test shares.
class XListing final : public platform::CaptureKit {
public:
    XListing(MainQueue& queue, const std::string& display, std::shared_ptr<platform::CaptureKit> pictures)
        : x_(queue, platform::x11::XcbConnection::open(display), {}), pictures_(std::move(pictures)) {}

    std::function<void()> afterReading;

    void getShareableContent(std::function<void(ShareableContent)> onContent,
                             std::function<void(std::exception_ptr)>) override {
        auto content = x_.readContent();
        content.displays.clear();  // the simulated computer's displays are the ones shared
        if (auto step = std::exchange(afterReading, nullptr)) step();
        onContent(std::move(content));
    }
    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       StreamStopHandler stopped) override {
        return pictures_->makeStream(filter, configuration, std::move(stopped));
    }
    void captureScreenshot(const ContentFilter& filter, const StreamConfiguration& configuration,
                           std::function<void(std::optional<Sample>, std::exception_ptr)> completion) override {
        pictures_->captureScreenshot(filter, configuration, std::move(completion));
    }

private:
    platform::x11::X11CaptureKit x_;
    std::shared_ptr<platform::CaptureKit> pictures_;
};

const std::string token(64, 'c');

class ReusedWindowNumber : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(1280, 720, why);
        if (!server) GTEST_SKIP() << why;
        h.plugInDisplay("Main", 1);
        listing = std::make_shared<XListing>(h.queue, server->display(), h.computer.captureKit);
        h.captureKit = listing;
        h.windowOwners = std::make_shared<platform::x11::X11WindowOwners>(platform::x11::XcbConnection::open(server->display()));
        h.applications = std::make_shared<platform::ProcRunningApplications>();
        h.files().write(RegisteredDevice::encodeList({RegisteredDevice("PHONE-1", "Phone", Host::digest(token))}),
                        h.files().file(RegisteredDevice::fileName));
        h.start();
        // The agent's X connections exist before the windows: no other client comes between the two.
        secret = std::make_unique<TestWindow>(server->display(), 100, 100, 400, 300, "SECRET", secretOwner.pid());
        secret->sync();
        secretID = secret->id();
    }

    // SECRET's window closes; a window of another running program is made until the server hands it
    // SECRET's number (the freed client slot, and so its numbers, goes to the next client).
    void replaceSecret() {
        secret.reset();
        for (int attempt = 0; attempt < 50 && !secret; ++attempt) {
            auto made = std::make_unique<TestWindow>(server->display(), 100, 100, 400, 300, "PRIVATE", privateOwner.pid());
            made->sync();
            if (made->id() == secretID) secret = std::move(made);
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(secret) << "the server never handed the number out again";
        // The simulated pictures of that number, so that a share of it would run.
        platform::CaptureKit::Window window;
        window.windowID = secretID;
        window.title = "PRIVATE";
        window.owningApplication = platform::CaptureKit::RunningApplication{std::int32_t(privateOwner.pid()), "xev", ""};
        window.frame = Rect{{100, 100}, {400, 300}};
        h.computer.content->putWindow(window);
    }

    void listNow() {
        h.host->sources().refresh();
        h.queue.runUntilIdle();
    }
    std::string windowSourceID() const { return "window-" + std::to_string(secretID); }
    const CaptureSource* listedWindow() const {
        for (const auto& source : *h.host->published().sources)
            if (source.id() == windowSourceID()) return &source;
        return nullptr;
    }
    std::string listedTitle() const {
        const auto* source = listedWindow();
        return source && source->window()->title ? *source->window()->title : std::string();
    }
    std::shared_ptr<RecordingPeer> askToShare() {
        auto peer = std::make_shared<RecordingPeer>();
        h.host->handle(peer, {{"type", "connect"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
        h.queue.runUntilIdle();
        return peer;
    }

    std::unique_ptr<testing::XvfbServer> server;
    testing::Child secretOwner{{"sleep", "600"}};
    testing::Child privateOwner{{"sleep", "600"}};
    HostHarness h;
    std::shared_ptr<XListing> listing;
    std::unique_ptr<TestWindow> secret;
    std::uint32_t secretID = 0;
};

// The dashboard's approve button, pressed on the picker's "xev · SECRET" after PRIVATE took the number:
// nothing is shared, the question stays, the pick goes with the notice, and the listing is made again.
TEST_F(ReusedWindowNumber, TheDashboardsApproveShareNothingAndAsksAgain) {
    listNow();
    auto peer = askToShare();
    ASSERT_TRUE(h.host->published().approval->has_value());
    ASSERT_EQ(listedTitle(), "SECRET");
    ui::SharingCommands commands(*h.host);
    commands.selectSource(windowSourceID());
    ASSERT_EQ(*h.host->published().sourceID, windowSourceID());

    replaceSecret();
    commands.decide(ui::DashboardService::snapshotOf(*h.host, nullptr).approval->key, "approve");
    EXPECT_FALSE(h.host->session()) << "PRIVATE was shared";
    EXPECT_TRUE(h.host->published().approval->has_value()) << "the question is asked again";
    EXPECT_FALSE(h.host->published().sourceID->has_value());
    EXPECT_EQ(*h.host->published().notice, "선택한 창이 닫혔거나 다른 창으로 바뀌었습니다. 공유 대상을 다시 선택한 뒤 승인하세요.");
    h.queue.runUntilIdle();
    EXPECT_EQ(listedTitle(), "PRIVATE") << "the picker shows the window of now";
    EXPECT_FALSE(peer->finished);
}

// The terminal's "y": the listing its answer makes is read while SECRET is there and arrives after
// PRIVATE took the number.
TEST_F(ReusedWindowNumber, TheTerminalsYesSharesNothingAndAsksAgain) {
    std::string shown;
    auto face = TerminalFace::make(h.queue, h.host, h.computer.displays, [&](const std::string& text) { shown += text; },
                                   false);
    listNow();
    auto peer = askToShare();
    ASSERT_NE(shown.find(" · SECRET\n"), std::string::npos) << shown;
    shown.clear();
    listing->afterReading = [this] { replaceSecret(); };
    face->line("y");
    h.queue.runUntilIdle();
    EXPECT_FALSE(h.host->session()) << "PRIVATE was shared";
    EXPECT_TRUE(h.host->published().approval->has_value());
    EXPECT_NE(shown.find("is no longer there to share. Pick again."), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Allowed."), std::string::npos) << shown;
    EXPECT_FALSE(peer->finished);
}

// A device that pre-approved SECRET (its owner still runs): the listing of its start is read while
// SECRET is there and arrives after PRIVATE took the number.
TEST_F(ReusedWindowNumber, APreapprovalOfTheWindowSharesNothingOnceItsNumberIsTaken) {
    listNow();
    ASSERT_TRUE(listedWindow());
    ApprovedSource approved;
    approved.windowID = secretID;
    approved.ownerPID = std::int32_t(secretOwner.pid());
    approved.ownerLaunch = h.applications->launchDate(*approved.ownerPID);
    approved.title = "SECRET";
    approved.label = "xev · SECRET";
    ASSERT_TRUE(approved.ownerLaunch);
    auto device = RegisteredDevice("PHONE-1", "Phone", Host::digest(token));
    device.approvedSource = approved;
    h.host->persist({device});

    listing->afterReading = [this] { replaceSecret(); };
    auto peer = askToShare();
    EXPECT_FALSE(h.host->session()) << "PRIVATE was shared";
    ASSERT_TRUE(peer->finished);
    EXPECT_EQ((*peer->finished)["type"], "error");
    EXPECT_EQ((*peer->finished)["message"], "선택한 창이 닫혔거나 다른 창으로 바뀌었습니다. 공유 대상을 다시 선택하세요.");
    EXPECT_EQ((*peer->finished)["code"], "source");
}

}  // namespace
}  // namespace quendrift
