#pragma once

// The dashboard's screenshot fixture: the real QML over a bridge fed with hand-made snapshots, on the
// executable's one private X server and application (QmlDesktop.hpp), saving pictures under the build
// folder (screenshots/) and clicking through Qt Test.

#include "QmlDesktop.hpp"
#include "RecordingActions.hpp"
#include "RecordingSharingActions.hpp"

#include "ui/DashboardBridge.hpp"
#include "ui/DashboardViewModel.hpp"
#include "ui/DashboardWindow.hpp"
#include "ui/SharingBridge.hpp"

#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace quendrift::ui::screens {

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
    void settle() { Driver{*window}.settle(); }
    QImage shoot(const std::string& name) { return Driver{*window}.shoot(name); }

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
