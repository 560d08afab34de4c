// The workspace card in the real dashboard QML over a bridge fed with hand-made snapshots, on a private
// X server: its rows, menus, profile row, progress slot and notices, the busy rule seen through the
// controls' object names, and what its buttons send to the coordinator. Pictures land in screenshots/.

#include "CardScreens.hpp"

#include "ui/DashboardBridge.hpp"
#include "ui/WorkspaceActions.hpp"
#include "RecordingSharingActions.hpp"
#include "ui/SharingBridge.hpp"
#include "ui/WorkspaceBridge.hpp"

#include <QRegularExpression>

#include <functional>

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

using screens::Desktop;
using screens::Driver;
using Mode = WorkspaceSnapshot::Mode;

// Stands in for the coordinator's side: a click in the QML ends in one of these overrides, which
// append a short text to calls in order of arrival. Comparing the whole vector therefore proves
// what was sent, in which order, and that no other recorded call slipped in. Each test hands a
// DashboardSnapshot, from withDisplays() or built from scratch, to show(), finds controls by
// object name through driver, reads their text and clicks them. No command is answered here, so an
// adding, saving or restoring state appears when the test itself shows the next snapshot.
struct RecordingActions final : DashboardActions, WorkspaceActions {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
    // The overrides with empty bodies leave no entry, so these calls cannot disturb a test that
    // compares the complete list.
    void stopSharing() override {}
    void removeDevice(const std::string&) override {}
    void rememberSystemAudio(const std::string&) override {}
    // The ids follow the name in the order given, each after a space: U1 and U2 give
    // "removeWorkspaceDisplays U1 U2", and an empty list gives the bare name.
    void removeWorkspaceDisplays(const std::vector<std::string>& ids) override {
        std::string all = "removeWorkspaceDisplays";
        for (const auto& id : ids) all += " " + id;
        add(all);
    }
    void windowShown() override {}
    void windowClosed() override {}
    // The mode is written as the number the card sent, so "add 3 0" is one request for three
    // displays in mode 0, not three requests.
    void addWorkspaceDisplays(std::int64_t count, int mode) override {
        add("add " + std::to_string(count) + " " + std::to_string(mode));
    }
    void cancelWorkspaceAddition() override { add("cancelAddition"); }
    void updateWorkspaceDisplay(const std::string& id, int mode) override {
        add("update " + id + " " + std::to_string(mode));
    }
    void retryWorkspaceDisplay(const std::string& id) override { add("retry " + id); }
    void saveWorkspaceProfile() override { add("save"); }
    // The flag tells two buttons apart: workspaceRestore arrives with true, workspaceModesOnly
    // with false.
    void restoreWorkspaceProfile(bool placing) override { add(placing ? "restore placing" : "restore modes"); }
    void cancelWorkspaceRestoration() override { add("cancelRestoration"); }
    void choosePhysicalDisplay() override { add("choosePhysical"); }
    void recheckPhysicalDisplay() override { add("recheckPhysical"); }
    void markFrontWindow() override { add("markWindow"); }
    void cancelWindowMarking() override { add("cancelWindowMarking"); }
    void restoreMarkedWindows() override { add("restoreWindows"); }
    void cancelWindowRestoring() override { add("cancelWindowRestoring"); }
    void clearWindowMemory() override { add("clearWindows"); }
};

// The name comes from the slot and every size from the mode, so a row cannot contradict its own
// mode; row("U3", 3, ...) is called "Pelmora V3". Flags such as shared and confirmationFailed keep
// their defaults, and the caller sets them afterwards.
WorkspaceSnapshot::Row row(const char* id, std::int64_t slot, Mode mode, bool available = true) {
    WorkspaceSnapshot::Row r;
    r.id = id;
    r.name = "Pelmora V" + std::to_string(slot);
    r.mode = mode;
    r.available = available;
    r.width = mode.width();
    r.height = mode.height();
    r.pixelWidth = mode.pixelWidth();
    r.pixelHeight = mode.pixelHeight();
    r.refreshRate = mode.refreshRate();
    return r;
}

// Four displays, each putting the mode menu in a different state: HiDPI, shared wide, unconfirmed
// and plain standard. Three of the four are available. Tests change single fields of the result,
// so a new default here reaches several of them.
DashboardSnapshot withDisplays() {
    DashboardSnapshot s;
    s.captureAllowed = s.inputAllowed = s.listening = true;
    auto failed = row("U3", 3, Mode::portrait, false);
    failed.confirmationFailed = true;
    auto wide = row("U2", 2, Mode::wide3440x1440);
    wide.shared = true;
    // The position in this list is the row number in the card: U1 is workspaceRow0 and U4 is
    // workspaceRow3. Tests also index it directly, with displays[2] being the failed one, so the
    // order must stay.
    s.workspace.displays = {row("U1", 1, Mode::hiDPI), wide, failed, row("U4", 4, Mode::standard)};
    s.workspace.physical = displays::WorkspacePhysicalDisplay::independent(1);
    s.workspace.captureAllowed = true;
    s.workspace.physicalSource = WorkspaceSnapshot::PhysicalSource{"display-1", "내장 디스플레이 · 1920 × 1080", false};
    s.workspace.savedSlots = 2;
    s.workspace.savedLayout = true;
    // For this kind the card composes the sentence from the two counts, one confirmed and one not,
    // and so reads 1/2.
    s.workspace.notice = WorkspaceSnapshot::Notice{WorkspaceSnapshot::Notice::Kind::removedDisplays, {}, 1, 1};
    // The dashboard snapshot carries its own list of the same displays, so this runs after the
    // rows are filled in. A test that clears one list clears the other too.
    for (const auto& r : s.workspace.displays) s.workspaceDisplays.push_back({r.id, r.name});
    return s;
}

class WorkspaceScreens : public screens::CardScreens<RecordingActions> {
protected:
    // Every test starts from this snapshot; those needing an emptier card replace it whole with
    // show().
    void SetUp() override { open(withDisplays(), QSize(620, 900)); }
    // Shows the card at the top of the window for its picture.
    void shootCard(const std::string& name) {
        driver->reveal(driver->item("workspaceCard"));
        driver->shoot(name);
    }
    // An item's isEnabled() takes its ancestors into account, so a button inside a disabled row
    // reads as disabled. A name that is not found also gives false.
    bool enabled(const char* name) {
        auto* it = driver->item(name);
        return it && it->isEnabled();
    }
};

TEST_F(WorkspaceScreens, RowsMenusAndTheProfileRow) {
    shootCard("workspace-card");
    EXPECT_EQ(driver->text("workspaceAvailability"), "컴퓨터에서 사용 가능 3/4대");
    // All rows share one object name, so they are told apart by position. Hidden menus are counted
    // as well: four are found although two are not visible.
    auto rows = window->items("workspaceModeMenu");
    ASSERT_EQ(rows.size(), 4);
    EXPECT_FALSE(rows[0]->isVisible()) << "HiDPI has no menu";
    EXPECT_FALSE(rows[1]->isEnabled()) << "a shared wide display keeps its mode";
    EXPECT_FALSE(rows[2]->isVisible()) << "an unconfirmed display offers a retry instead";
    EXPECT_TRUE(rows[3]->isEnabled());
    EXPECT_TRUE(driver->shown("workspaceRetry"));
    EXPECT_FALSE(enabled("workspaceSave")) << "one display is not available";
    EXPECT_FALSE(enabled("workspaceRestore")) << "displays exist";
    EXPECT_FALSE(driver->shown("workspacePreset"));
    EXPECT_EQ(driver->text("workspaceNotice"),
              "제거 확인 1/2대. 나머지 화면의 제거 상태는 컴퓨터의 디스플레이 설정에서 확인하세요.");

    // Clicked through the item, because the name alone would not say which of the four rows is
    // meant.
    driver->click(rows[3]);
    driver->shoot("workspace-mode-menu");
    // An open menu lives in the window's overlay, outside the dashboard's own item tree.
    auto* menu = rows[3]->findChild<QObject*>("workspaceModeMenuItems");
    ASSERT_TRUE(menu);
    QQuickItem* item = nullptr;
    // The menu is held as a plain QObject, so itemAt is called by name through the meta-object.
    // Index 2 is the entry checked below, and choosing it is recorded as "update U4 2".
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, 2));
    ASSERT_TRUE(item && item->isVisible());
    EXPECT_EQ(item->property("text").toString(), "1920 × 1200 · 60 Hz");
    // The click needs scene coordinates, so the entry's centre is mapped from its own.
    driver->clickAt(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
    driver->click("workspaceRetry");
    driver->click("workspaceAdd");
    EXPECT_EQ(driver->text("physicalDisplayText"), "P1 · 내장 디스플레이 · 1920 × 1080");
    driver->click("physicalChoose");
    // Opening the menu sends nothing; only the choice in it does.
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"update U4 2", "retry U3", "add 1 0", "choosePhysical"}));
}

TEST_F(WorkspaceScreens, ASaveDisablesEveryControl) {
    auto s = withDisplays();
    // Replaces the unconfirmed display with an available one; otherwise Save would stay disabled
    // for that reason, whatever the saving flag says.
    s.workspace.displays[2] = row("U3", 3, Mode::portrait);
    s.workspace.saving = true;
    s.workspace.notice.reset();
    s.workspace.inputAllowed = true;
    s.workspace.windowMemory = WorkspaceSnapshot::WindowMemory{};
    // One marked window makes windowClear part of the row, so its disabling can be checked.
    s.workspace.windowMemory->markedCount = 1;
    show(s);
    shootCard("workspace-saving");
    EXPECT_EQ(driver->text("workspaceProgressLabel"), "현재 가상 화면 확인 중");
    for (const char* name : {"workspaceAddRow", "workspaceProfileRow", "workspaceRow0", "workspaceRow3",
                             "workspaceRemoveAll", "workspaceSave", "windowMark", "windowClear"})
        EXPECT_FALSE(enabled(name)) << name;
    // Clicks on disabled controls must not reach the coordinator, hence the empty list.
    driver->click("workspaceAdd");
    driver->click("workspaceSave");
    driver->click("windowMark");
    driver->click("windowClear");
    EXPECT_TRUE(actions.calls.empty());

    // Only this flag changes between the two halves, so it alone accounts for the controls coming
    // back. workspaceRestore is not listed, since existing displays keep it disabled either way.
    s.workspace.saving = false;
    show(s);
    for (const char* name : {"workspaceAddRow", "workspaceProfileRow", "workspaceRow0", "workspaceRemoveAll", "workspaceSave",
                             "windowMark", "windowClear"})
        EXPECT_TRUE(enabled(name)) << name;
}

// The window memory's row and lines in each state, and what its buttons send.
TEST_F(WorkspaceScreens, WindowMemoryRowsLinesAndButtons) {
    using Memory = WorkspaceSnapshot::WindowMemory;
    auto s = withDisplays();
    s.workspace.notice.reset();
    s.workspace.inputAllowed = true;
    // A memory that is present but empty offers marking; an absent one, at the end of this test,
    // hides the whole group.
    s.workspace.windowMemory = Memory{};
    show(s);
    EXPECT_TRUE(driver->shown("windowMark"));
    EXPECT_FALSE(driver->shown("windowClear")) << "nothing to forget";
    driver->click("windowMark");

    s.workspace.windowMemory->work = Memory::Work::marking;
    // The work is told in two places, the kind in windowMemory and this general flag, and the test
    // moves them together.
    s.workspace.windowRecoveryWork = true;
    show(s);
    EXPECT_EQ(driver->text("windowRecoveryProgress"), "3초 안에 기억할 앱의 창을 앞에 두세요.");
    EXPECT_FALSE(driver->shown("windowMark"));
    driver->click("windowMarkCancel");

    s.workspace.windowMemory->work = Memory::Work::restoring;
    show(s);
    EXPECT_EQ(driver->text("windowRecoveryProgress"), "창 위치를 복구하는 중");
    driver->click("windowRestoreCancel");

    s.workspace.windowRecoveryWork = false;
    s.workspace.windowMemory->work = Memory::Work::none;
    s.workspace.windowMemory->markedCount = 2;
    s.workspace.windowMemory->pendingRestoration = true;
    s.workspace.windowMemory->status = Memory::Status::available;
    // One window moved and one in place account for both marked windows, which leaves 0
    // unconfirmed in the line below.
    s.workspace.windowMemory->moved = 1;
    s.workspace.windowMemory->unchanged = 1;
    s.sharingName = "민수의 휴대폰";
    s.workspace.sharingViewer = true;
    show(s);
    shootCard("workspace-window-memory-offered");
    EXPECT_TRUE(driver->shown("windowRestore"));
    EXPECT_FALSE(driver->shown("windowMark"));
    EXPECT_EQ(driver->text("windowRecoveryLine0"), "기억한 창 2개");
    EXPECT_EQ(driver->text("windowRecoveryLine1"), "복구 가능 1개 · 제자리 1개 · 미확인 0개");
    EXPECT_EQ(driver->text("windowRecoveryLine2"), "복구한 창이 현재 공유 중인 화면에 보일 수 있습니다.");
    EXPECT_EQ(driver->item("windowRecoveryLine2")->property("color").value<QColor>(), QColor("#ff9500"));
    driver->click("windowRestore");
    driver->click("windowClear");

    // Without input permission the permission line takes the place of the counts, and the click on
    // the disabled restore button adds no second "restoreWindows" to the list.
    s.workspace.inputAllowed = false;
    show(s);
    EXPECT_FALSE(enabled("windowRestore"));
    EXPECT_EQ(driver->text("windowRecoveryLine0"), "창 위치를 기억하고 복구하려면 손쉬운 사용 권한이 필요합니다.");
    EXPECT_FALSE(driver->shown("windowRecoveryLine1"));
    driver->click("windowRestore");
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"markWindow", "cancelWindowMarking", "cancelWindowRestoring",
                                                       "restoreWindows", "clearWindows"}));

    s.workspace.windowMemory.reset();
    show(s);
    EXPECT_FALSE(driver->shown("windowRecoveryControls")) << "a desktop whose windows the agent cannot reach";
}

TEST_F(WorkspaceScreens, AdditionProgressAndItsCancel) {
    DashboardSnapshot s;
    s.captureAllowed = s.inputAllowed = true;
    s.workspace.physical = displays::WorkspacePhysicalDisplay::independent(1);
    show(s);
    EXPECT_EQ(driver->text("workspacePreset"), "기본 화면 3대 추가");
    driver->click("workspacePreset");
    EXPECT_EQ(actions.calls, std::vector<std::string>{"add 3 0"});

    s.workspace.adding = true;
    // Of three requested, one is confirmed and one is being confirmed, so the card shows the
    // remaining one as waiting.
    s.workspace.additionStatus = displays::AdditionBatchStatus(3, 1, 1, 0, 0);
    s.workspace.displays = {row("U1", 1, Mode::standard)};
    show(s);
    shootCard("workspace-adding");
    EXPECT_EQ(driver->text("workspaceAdditionStatus"), "요청 3대 · 확인 완료 1대 · 확인 중 1대 · 실패 0대 · 대기 1대");
    driver->click("workspaceCancelAddition");
    // Only the last entry is compared, because "add 3 0" from the first half is still in the list.
    EXPECT_EQ(actions.calls.back(), "cancelAddition");

    s.workspace.adding = false;
    s.workspace.additionStatus.reset();
    // A message notice brings its finished text, so both counts stay 0.
    s.workspace.notice = WorkspaceSnapshot::Notice{WorkspaceSnapshot::Notice::Kind::message,
                                                   "가상 화면 추가를 취소했습니다.\n요청 3대 · 확인 완료 1대 · 실패 0대 · 시작 안 함 2대", 0, 0};
    show(s);
    shootCard("workspace-addition-cancelled");
    EXPECT_TRUE(driver->shown("workspaceNotice"));
}

TEST_F(WorkspaceScreens, AFailedPlacedRestoreOffersModesOnly) {
    DashboardSnapshot s;
    s.workspace.physical = displays::WorkspacePhysicalDisplay::unavailable();
    // Saved slots with no displays present leave the full restore clickable, while the failed
    // layout adds the modes-only button beside it.
    s.workspace.savedSlots = 3;
    s.workspace.layoutRestoreFailed = true;
    s.workspace.error = "복원 중 기존 화면 구성이 바뀌었습니다. 컴퓨터의 디스플레이 배치를 확인하고 다시 시도하세요.";
    show(s);
    shootCard("workspace-restore-failed");
    EXPECT_TRUE(driver->shown("workspaceError"));
    driver->click("workspaceModesOnly");
    driver->click("workspaceRestore");
    driver->click("physicalRecheck");
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"restore modes", "restore placing", "recheckPhysical"}));
}

// Assistive technology reads the words a person sees; identifiers are object names only.
TEST_F(WorkspaceScreens, AccessibleNamesAreTheVisibleLabels) {
    auto s = withDisplays();
    s.workspace.displays.clear();
    s.workspaceDisplays.clear();
    s.workspace.restoring = true;
    show(s);
    auto* cancel = driver->item("workspace.profile.restore.cancel");
    ASSERT_TRUE(cancel && cancel->isVisible());
    EXPECT_EQ(Driver::accessibleName(cancel).toStdString(), "복원 취소");

    // Matches dotted names made of letters, such as the "workspace.profile.restore.cancel" looked
    // up above; a visible label like "복원 취소" does not match.
    const QRegularExpression identifier("^[A-Za-z]+(\\.[A-Za-z]+)+$");
    int named = 0;
    // A std::function, so that the lambda can call itself for each child.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* it) {
        // Accessible is an attached property, so it is resolved in the item's own QML context. An
        // item without one reads as an empty string and is not counted.
        QString name = QQmlProperty(it, "Accessible.name", qmlContext(it)).read().toString();
        if (!name.isEmpty()) ++named;
        EXPECT_FALSE(identifier.match(name).hasMatch()) << it->objectName().toStdString() << ": " << name.toStdString();
        for (auto* child : it->childItems()) walk(child);
    };
    walk(view().rootObject());
    // A walk that met no names would pass every check above, so a minimum number is required.
    EXPECT_GT(named, 3) << "the walk reached the cards";
}

}  // namespace
}  // namespace quendrift::ui
