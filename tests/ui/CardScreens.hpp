#pragma once

#include "QmlDesktop.hpp"
#include "RecordingSharingActions.hpp"

#include "ui/DashboardBridge.hpp"
#include "ui/DashboardWindow.hpp"
#include "ui/SharingBridge.hpp"

#include <QQuickView>
#include <QSize>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quendrift::ui::screens {

// The real dashboard on the test's X server with a card's actions recorded: the window opened at a
// fixed size on a first snapshot, new snapshots shown and settled, animations finished before the
// window goes. The sharing part is there because the other cards read it.
template <class Actions>
class CardScreens : public ::testing::Test {
protected:
    // Called from SetUp; skips where no X server could start.
    void open(DashboardSnapshot first, QSize size) {
        auto& desktop = Desktop::get();
        if (!desktop.server) GTEST_SKIP() << "no X server for the dashboard: " << desktop.why;
        bridge = std::make_unique<DashboardBridge>(actions);
        new SharingBridge(*bridge, sharingActions);  // owned by the bridge
        bridge->apply(std::make_shared<const DashboardSnapshot>(std::move(first)));
        window = std::make_unique<DashboardWindow>(*bridge);
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        driver = std::make_unique<Driver>(Driver{*window});
        view().resize(size);
        view().setPosition(0, 0);
        view().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
        driver->settle();
    }
    void TearDown() override {
        // A switch's animation still running would outlive the window it animates.
        if (driver) driver->finishAnimations();
        driver.reset();
        window.reset();
        bridge.reset();
    }
    QQuickView& view() { return window->view(); }
    void show(DashboardSnapshot s) {
        bridge->apply(std::make_shared<const DashboardSnapshot>(std::move(s)));
        driver->settle();
    }

    Actions actions;
    RecordingSharingActions sharingActions;
    std::unique_ptr<DashboardBridge> bridge;
    std::unique_ptr<DashboardWindow> window;
    std::unique_ptr<Driver> driver;
};

}  // namespace quendrift::ui::screens
