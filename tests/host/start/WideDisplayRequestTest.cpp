// A viewer's wide panel against the wide display that already exists, over real TLS 1.3 on 127.0.0.1
// with the simulated computer: the user's own wide display is shared after the user's yes, never made
// a second time and never removed for a viewer; a request while that display is being resized, while
// another panel shows it, or (mirrored) while a viewer's wide display is kept, is refused as busy; and
// how the viewer leaves decides how long a display it asked for stays.

#include "host/PanelsOverTlsRig.hpp"

#include "host/Texts.hpp"
#include "platform/Task.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using testing::refusal;
using testing::TestViewer;
using Mode = VirtualDisplayWorkspace::Mode;

class WideDisplayRequest : public testing::PanelsOverTlsRig {
protected:
    void SetUp() override {
        PanelsOverTlsRig::SetUp();
        workspace = testing::wireWorkspace(h);
    }

    // A wide display the user made at the dashboard before any viewer asked.
    VirtualDisplayWorkspace::Display userDisplay(Mode mode) {
        auto handle = spawn(h.queue, workspace->addConfirmed(mode, false, nullptr, nullptr, nullptr));
        for (int i = 0; i < 400 && !handle.isFinished(); ++i) h.queue.advance(0.125);
        EXPECT_TRUE(handle.isFinished());
        return handle.result();
    }
    // The first panel of a workspace that may hold virtual displays, on the main display; its secret.
    std::string shareDynamicPrimary() {
        auto& first = connect();
        first.send(connectMessage({{"workspaceDynamic", true}}));
        EXPECT_EQ(first.nextMessage(), (Json{{"type", "pending"}}));
        primary = &first;
        return allow(first, main).value("workspace", "");
    }
    Json wideRequest(int panel, const std::string& secret, const std::string& preset = "3440x1440") {
        return connectMessage({{"display", panel}, {"workspace", secret}, {"workspaceWideMode", preset}});
    }
    // Virtual time passes while the first panel's viewer keeps its heartbeat.
    void pass(double seconds) {
        for (double left = seconds; left > 1e-9; left -= 1) {
            primary->send({{"type", "ping"}});
            for (auto reply = primary->nextMessage(); reply && reply->value("type", "") != "pong";
                 reply = primary->nextMessage()) {
            }
            h.queue.advance(std::min(1.0, left));
        }
    }

    std::shared_ptr<VirtualDisplayWorkspace> workspace;
};

TEST_F(WideDisplayRequest, TheUsersWideDisplayIsSharedAfterTheUsersYesWithoutASecondOneAndABusyOneIsRefused) {
    const auto made = userDisplay(Mode::wide3440x1440);
    const auto secret = shareDynamicPrimary();
    ASSERT_FALSE(secret.empty());

    auto& panel = connect();
    panel.send(wideRequest(2, secret));
    EXPECT_EQ(awaitMessage(panel), (Json{{"type", "pending"}})) << "the user's display needs the user's yes";
    const auto& approval = *h.host->published().approval;
    ASSERT_TRUE(approval);
    const auto* asked = std::get_if<Approval::WideDisplay>(&approval->kind);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(asked->display.existing);
    EXPECT_EQ(asked->display.existing->id, made.id);
    EXPECT_TRUE(asked->display.epoch);
    EXPECT_FALSE(asked->display.mirrorsPhysical);

    h.host->decide({.allow = true});
    auto ready = awaitMessage(panel);
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->value("type", ""), "ready") << "no second \"pending\": " << ready->dump();
    EXPECT_EQ(ready->value("workspaceWideMode", ""), "3440x1440");
    ASSERT_EQ(workspace->displays().size(), 1u) << "nothing was made";
    EXPECT_EQ(workspace->displays()[0].id, made.id);
    EXPECT_EQ(workspace->displays()[0].displayID, made.displayID);
    ASSERT_TRUE(h.host->additionalSessions().contains(WorkspacePanel::second));
    const auto session = h.host->additionalSessions().at(WorkspacePanel::second);
    EXPECT_EQ(session->input()->source().displayID(), made.displayID);

    // While panel 2 shows it, the wide display is nobody else's: panel 3 asking for it is busy, with or
    // without the physical display mirroring it, and nothing is made or prompted.
    for (bool mirror : {false, true}) {
        SCOPED_TRACE(mirror ? "mirrored" : "unmirrored");
        auto& third = connect();
        auto request = wideRequest(3, secret);
        if (mirror) request["workspaceWideMirror"] = true;
        third.send(request);
        EXPECT_EQ(third.nextMessage(), refusal(texts::host::wideNotReusableNow, "busy"));
        EXPECT_EQ(third.waitForEnd(), TestViewer::End::endOfStream);
        EXPECT_FALSE(h.host->published().approval->has_value());
        EXPECT_EQ(workspace->displays().size(), 1u);
    }

    // The display is the user's: it stays when the panel's viewer goes.
    panel.close();
    EXPECT_TRUE(h.queue.runUntil([&] { return !h.host->additionalSessions().contains(WorkspacePanel::second); }));
    pass(31);
    ASSERT_EQ(workspace->displays().size(), 1u);
    EXPECT_EQ(workspace->displays()[0].id, made.id);
}

TEST_F(WideDisplayRequest, AWideRequestWhileTheWideDisplayIsResizedIsRefusedAsBusy) {
    const auto made = userDisplay(Mode::wide2560x1080);
    const auto secret = shareDynamicPrimary();
    ASSERT_FALSE(secret.empty());

    // The user switches the wide display to another size; virtual time stands still meanwhile.
    auto resize = spawn(h.queue, workspace->resizeWideConfirmed(made, Mode::wide3440x1440, [] {},
                                                                []() -> Task<void> { co_return; }));
    h.queue.runUntilIdle();
    ASSERT_TRUE(workspace->isResizingWide());

    auto& panel = connect();
    panel.send(wideRequest(2, secret));
    EXPECT_EQ(panel.nextMessage(), refusal(texts::host::wideResizing, "busy"));
    EXPECT_EQ(panel.waitForEnd(), TestViewer::End::endOfStream);
    EXPECT_FALSE(h.host->published().approval->has_value());
    EXPECT_FALSE(h.host->additionalSessions().contains(WorkspacePanel::second));

    for (int i = 0; i < 400 && !resize.isFinished(); ++i) pass(0.125);
    ASSERT_TRUE(resize.isFinished());
    EXPECT_EQ(workspace->displays().size(), 1u);
}

// A wide display a viewer asked for, kept after its panel went because the user pre-approved that
// panel, is not mirrored by the physical display on another panel's request: busy, nothing made. The
// request without the mirror goes to the user.
TEST_F(WideDisplayRequest, AMirroredWideRequestIsBusyWhileAViewersWideDisplayIsKeptForItsPreapproval) {
    const auto secret = shareDynamicPrimary();
    ASSERT_FALSE(secret.empty());
    auto& panel = connect();
    panel.send(wideRequest(2, secret));
    EXPECT_EQ(awaitMessage(panel), (Json{{"type", "pending"}, {"reason", "preparing-wide"}}));
    auto ready = awaitMessage(panel);
    ASSERT_TRUE(ready && ready->value("type", "") == "ready");
    ASSERT_TRUE(h.host->canSetWorkspacePreapproval(WorkspacePanel::second));
    h.host->setWorkspacePreapproval(WorkspacePanel::second);
    panel.close();
    ASSERT_TRUE(h.queue.runUntil([&] { return !h.host->additionalSessions().contains(WorkspacePanel::second); }));
    pass(31);
    ASSERT_EQ(workspace->displays().size(), 1u) << "kept for the pre-approved panel";

    auto& third = connect();
    auto request = wideRequest(3, secret);
    request["workspaceWideMirror"] = true;
    third.send(request);
    EXPECT_EQ(third.nextMessage(), refusal(texts::host::wideNotReusableNow, "busy"));
    EXPECT_FALSE(h.host->published().approval->has_value());
    EXPECT_EQ(workspace->displays().size(), 1u);

    // Unmirrored, the same display may be shared again, once the user says yes.
    auto& again = connect();
    again.send(wideRequest(3, secret));
    EXPECT_EQ(awaitMessage(again), (Json{{"type", "pending"}}));
    EXPECT_TRUE(h.host->published().approval->has_value());
}

// A viewer that itself closes its wide panel will not come back to it: the display goes at once. A
// panel that merely went (its connection closed, or the viewer's app ended it without the person) may
// come back, and its display waits 30 s for it.
TEST_F(WideDisplayRequest, HowTheViewerLeavesItsWideDisplayDecidesHowLongTheDisplayWaitsForIt) {
    const auto secret = shareDynamicPrimary();
    ASSERT_FALSE(secret.empty());
    struct Case {
        const char* name;
        std::optional<Json> farewell;  // none: the connection closes
        double kept;
    };
    const std::vector<Case> cases = {
        {"the person closes the panel", Json{{"type", "disconnect"}, {"userInitiated", true}}, 0},
        {"the app ends the panel by itself", Json{{"type", "disconnect"}}, 30},
        {"the connection closes", std::nullopt, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(h.host->session()) << *h.host->published().notice;
        auto& panel = connect();
        panel.send(wideRequest(2, secret));
        EXPECT_EQ(awaitMessage(panel), (Json{{"type", "pending"}, {"reason", "preparing-wide"}}));
        auto ready = awaitMessage(panel);
        ASSERT_TRUE(ready && ready->value("type", "") == "ready");
        ASSERT_EQ(workspace->displays().size(), 1u);

        if (c.farewell)
            panel.send(*c.farewell);
        else
            panel.close();
        ASSERT_TRUE(h.queue.runUntil([&] { return !h.host->additionalSessions().contains(WorkspacePanel::second); }));
        if (c.kept > 0) {
            pass(c.kept - 1);
            EXPECT_EQ(workspace->displays().size(), 1u) << "kept for the viewer's return";
        }
        pass(2);
        EXPECT_TRUE(workspace->displays().empty());
    }
    EXPECT_TRUE(h.host->session()) << "the first panel ran throughout";
}

}  // namespace
}  // namespace quendrift
