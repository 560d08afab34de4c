#pragma once

// The dashboard's screenshot harness: one private X server and one application for the whole
// executable, and a fixture that shows the real QML over a bridge fed with hand-made snapshots, saves
// pictures under the build folder (screenshots/) and clicks through Qt Test.

#include "support/Xvfb.hpp"
#include "ui/DashboardBridge.hpp"
#include "ui/DashboardViewModel.hpp"
#include "ui/DashboardWindow.hpp"
#include "RecordingSharingActions.hpp"
#include "ui/SharingBridge.hpp"

#include <QApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace quendrift::ui::screens {

struct RecordingActions final : DashboardActions {
    std::vector<std::string> calls;
    void stopSharing() override { calls.push_back("stopSharing"); }
    void removeDevice(const std::string& id) override { calls.push_back("removeDevice " + id); }
    void rememberSystemAudio(const std::string& id) override { calls.push_back("rememberSystemAudio " + id); }
    void removeWorkspaceDisplays(const std::vector<std::string>& ids) override {
        std::string all = "removeWorkspaceDisplays";
        for (const auto& id : ids) all += " " + id;
        calls.push_back(all);
    }
    void windowShown() override { calls.push_back("windowShown"); }
    void windowClosed() override { calls.push_back("windowClosed"); }
    std::size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
};

// One X server and one application for the whole executable, made before the first fixture.
struct Desktop {
    std::unique_ptr<testing::XvfbServer> server;
    std::string why;
    std::unique_ptr<QApplication> application;
    bool koreanFont = false;

    static Desktop& get() {
        static Desktop desktop;
        return desktop;
    }

private:
    Desktop() {
        server = testing::XvfbServer::start(1280, 1024, why);
        if (!server) return;
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("QT_QUICK_BACKEND", "software", 1);
        setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
        setenv("QT_SCALE_FACTOR", "1", 1);
        setenv("QT_FONT_DPI", "96", 1);
        unsetenv("QT_QUICK_CONTROLS_STYLE");
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        static int argc = 1;
        static char name[] = "ui_screenshot_tests";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        koreanFont = DashboardWindow::useKoreanFont(*application);
    }
};

inline std::shared_ptr<const DashboardSnapshot> snapshot(std::function<void(DashboardSnapshot&)> edit = {}) {
    DashboardSnapshot s;
    s.captureAllowed = s.inputAllowed = s.listening = true;
    s.devices = {{"D1", "민수의 휴대폰"}, {"D2", "업무용 태블릿"}};
    s.workspaceDisplays = {{"U1", "Pelmora V1"}, {"U2", "Pelmora V2"}};
    if (edit) edit(s);
    return std::make_shared<const DashboardSnapshot>(std::move(s));
}

class DashboardScreens : public ::testing::Test {
protected:
    void SetUp() override {
        auto& desktop = Desktop::get();
        if (!desktop.server) GTEST_SKIP() << "no X server for the dashboard: " << desktop.why;
        bridge = std::make_unique<DashboardBridge>(actions);
        sharing = new SharingBridge(*bridge, sharingActions, [this](const QString& text) {
            copiedTexts.push_back(text);
            return true;
        });
        bridge->apply(snapshot());
        window = std::make_unique<DashboardWindow>(*bridge);
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        view().resize(550, 690);
        view().setPosition(0, 0);
        view().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
        actions.calls.clear();
        sharingActions.calls.clear();
    }
    void TearDown() override {
        window.reset();
        bridge.reset();
    }

    QQuickView& view() { return window->view(); }

    void show(std::shared_ptr<const DashboardSnapshot> s) {
        bridge->apply(std::move(s));
        settle();
    }
    // Lets bindings, layouts and the renderer catch up: events, then a synchronous render.
    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        (void)view().grabWindow();
        QCoreApplication::processEvents();
    }
    QImage shoot(const std::string& name) {
        settle();
        auto image = view().grabWindow();
        std::filesystem::create_directories(QUENDRIFT_SCREENSHOT_DIR);
        auto path = std::string(QUENDRIFT_SCREENSHOT_DIR) + "/" + name + ".png";
        EXPECT_TRUE(image.save(QString::fromStdString(path))) << path;
        return image;
    }

    QQuickItem* item(const char* name) {
        auto* found = window->item(name);
        EXPECT_TRUE(found) << "no item named " << name;
        return found;
    }
    // Shown on screen: the item and all its parents are visible.
    bool shown(const char* name) {
        auto* found = window->item(name);
        return found && found->isVisible();
    }
    QString text(QQuickItem* it) { return it ? it->property("text").toString() : QString(); }
    QString text(const char* name) { return text(item(name)); }
    QColor colour(const char* name) { return item(name)->property("color").value<QColor>(); }
    double top(const char* name) { return item(name)->mapToScene(QPointF(0, 0)).y(); }
    // The title shown in a card's frame.
    QString cardTitle(const char* card) {
        auto* it = item(card);
        for (auto* title : window->items("cardTitleText"))
            for (auto* p = title->parentItem(); p; p = p->parentItem())
                if (p == it) return text(title);
        return {};
    }
    void click(QQuickItem* it) {
        ASSERT_TRUE(it);
        auto centre = it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
        QTest::mouseClick(&view(), Qt::LeftButton, {}, centre);
        settle();
    }
    void click(const char* name) { click(item(name)); }
    // The column's items in order, and that each one that takes room lies below the one before.
    std::vector<std::string> column() {
        std::vector<std::string> names;
        double bottom = -1;
        for (auto* child : item("cardColumn")->childItems()) {
            auto* loaded = child->property("item").value<QQuickItem*>();
            if (!loaded || !child->isVisible()) continue;
            names.push_back(loaded->objectName().toStdString());
            // The positioner skips an empty item (active sharing while nothing is shared).
            if (child->height() == 0) continue;
            EXPECT_GT(child->y(), bottom) << names.back() << " overlaps the item above";
            bottom = child->y() + child->height();
        }
        return names;
    }

    RecordingActions actions;
    RecordingSharingActions sharingActions;
    std::vector<QString> copiedTexts;  // what the copy button put on the clipboard
    std::unique_ptr<DashboardBridge> bridge;
    SharingBridge* sharing = nullptr;  // owned by the bridge
    std::unique_ptr<DashboardWindow> window;
};

}  // namespace quendrift::ui::screens
