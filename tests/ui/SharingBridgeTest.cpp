// The cards' bridge on the GUI thread: it signals only the card that changed, passes on a press only
// for a control that shows and is enabled, and says "copied" only when the clipboard took the link.

#include "RecordingActions.hpp"
#include "RecordingSharingActions.hpp"

#include "ui/DashboardBridge.hpp"
#include "ui/SharingBridge.hpp"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

// One application object in the process: the shell's bridge tests may have made it already.
void application() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "ui_bridge_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

struct SharingBridgeFixture : ::testing::Test {
    RecordingActions shellActions;
    RecordingSharingActions actions;
    bool clipboardWorks = true;
    std::vector<QString> copied;
    DashboardBridge shell{shellActions};
    SharingBridge* sharing = nullptr;

    void SetUp() override {
        application();
        sharing = new SharingBridge(shell, actions, [this](const QString& text) {
            if (!clipboardWorks) return false;
            copied.push_back(text);
            return true;
        });
    }
    void show(const std::function<void(DashboardSnapshot&)>& edit) {
        DashboardSnapshot s;
        s.captureAllowed = s.inputAllowed = s.listening = true;
        edit(s);
        shell.apply(std::make_shared<const DashboardSnapshot>(std::move(s)));
    }
};

TEST_F(SharingBridgeFixture, SignalsOnlyTheCardThatChanged) {
    show([](auto&) {});
    QSignalSpy request(sharing, &SharingBridge::requestChanged), picker(sharing, &SharingBridge::pickerChanged),
        rows(sharing, &SharingBridge::rowsChanged), pairing(sharing, &SharingBridge::pairingChanged),
        devices(sharing, &SharingBridge::devicesChanged);
    show([](auto& s) { s.notice = "다른 것만 바뀜"; });
    EXPECT_EQ(request.count() + picker.count() + rows.count() + pairing.count() + devices.count(), 0);
    show([](auto& s) { s.pairingLink = "quendrift://x/pair?code=1"; });
    EXPECT_EQ(pairing.count(), 1);
    EXPECT_EQ(request.count() + picker.count() + rows.count() + devices.count(), 0);
    EXPECT_EQ(sharing->pairing()["link"].toString(), "quendrift://x/pair?code=1");
}

TEST_F(SharingBridgeFixture, PassesOnOnlyWhatShowsAndIsEnabled) {
    DashboardSnapshot::Request pending;
    pending.kind = DashboardSnapshot::Request::Kind::share;
    pending.name = "Phone";
    pending.key = "K1";
    show([&](auto& s) {
        s.approval = pending;
        s.sharingName = "Phone";
        s.sharedPanels = {{1, "첫 화면", "Display", false}};
    });
    sharing->decide("approve");        // nothing picked: disabled
    sharing->pressReturn();            // the same
    sharing->decide("registerOnly");   // not this request's button
    sharing->pick(1);                  // the picker is disabled while serving, and has one item
    sharing->stopPanel(1);             // the first panel has no stop button
    sharing->stopAppAudio(1);          // no sound
    sharing->previewBrowserPanel(1);   // not publishing yet
    sharing->createTicket();           // a request waits
    sharing->closeTicket();            // no offer to close
    sharing->copyPairingLink();        // nothing to copy
    sharing->preapprove("D-none");
    sharing->revokeWorkspacePreapproval("P-none");
    EXPECT_TRUE(actions.calls.empty());
    EXPECT_TRUE(copied.empty());

    sharing->decide("deny");
    EXPECT_EQ(actions.calls, std::vector<std::string>{"decide K1 deny"});
}

TEST_F(SharingBridgeFixture, CopiedOnlyWhenTheClipboardTookItAndResetByTheNextOffer) {
    show([](auto& s) { s.pairingLink = "quendrift://x/pair?code=1"; });
    clipboardWorks = false;
    sharing->copyPairingLink();
    EXPECT_EQ(sharing->pairing()["copyText"].toString(), "페어링 코드 복사");
    clipboardWorks = true;
    sharing->copyPairingLink();
    EXPECT_EQ(copied, std::vector<QString>{"quendrift://x/pair?code=1"});
    EXPECT_EQ(sharing->pairing()["copyText"].toString(), "복사됨");

    show([](auto&) {});  // closed or expired: "copied" stays until the next offer is asked for
    EXPECT_EQ(sharing->pairing()["copyText"].toString(), "복사됨");
    sharing->createTicket();
    EXPECT_EQ(actions.calls, std::vector<std::string>{"createTicket"});
    EXPECT_EQ(sharing->pairing()["copyText"].toString(), "페어링 코드 복사");
}

}  // namespace
}  // namespace quendrift::ui
