#pragma once

// One private X server and one Qt application for a screenshot executable, with Qt's software renderer
// at a fixed size, scale and font DPI, and the helpers that drive the real dashboard QML: settling,
// pictures under the build folder, items by object name, and clicks and hovers at exact points.

#include "support/Xvfb.hpp"
#include "ui/DashboardWindow.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace quendrift::ui::screens {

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
        static char name[] = "ui_dashboard_screens";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        koreanFont = DashboardWindow::useKoreanFont(*application);
    }
};

// Qt's application goes before main returns, while Qt's own globals still exist, and the X server after it.
struct DesktopTeardown : ::testing::Environment {
    void TearDown() override {
        auto& desktop = Desktop::get();
        desktop.application.reset();
        desktop.server.reset();
    }
};
inline ::testing::Environment* const desktopTeardown = ::testing::AddGlobalTestEnvironment(new DesktopTeardown);

// Drives one dashboard window.
struct Driver {
    DashboardWindow& window;

    QQuickView& view() { return window.view(); }
    // Lets bindings, layouts and the renderer catch up.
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
    // The first item of that name that is shown, else the first one.
    QQuickItem* item(const char* name) {
        auto found = window.items(name);
        for (auto* it : found)
            if (it->isVisible()) return it;
        EXPECT_FALSE(found.isEmpty()) << "no item named " << name;
        return found.isEmpty() ? nullptr : found.front();
    }
    bool shown(const char* name) {
        for (auto* it : window.items(name))
            if (it->isVisible()) return true;
        return false;
    }
    QString text(const char* name) {
        auto* it = item(name);
        return it ? it->property("text").toString() : QString();
    }
    // Scrolls the card column so that the item is in view.
    void reveal(QQuickItem* it) {
        auto* flick = window.item("cardScroll")->property("contentItem").value<QQuickItem*>();
        if (!flick || !it) return;
        auto* content = flick->property("contentItem").value<QQuickItem*>();
        if (!content || !content->isAncestorOf(it)) return;
        double y = it->mapToItem(content, QPointF(0, 0)).y();
        double most = std::max(0.0, flick->property("contentHeight").toDouble() - flick->height());
        flick->setProperty("contentY", std::clamp(y - 20, 0.0, most));
        settle();
    }
    // Mouse events at an exact point of the scene, fractions of a pixel included.
    void send(QEvent::Type type, QPointF scene, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, scene, scene, view().mapToGlobal(scene), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&view(), &event);
    }
    void clickAt(QPointF scene) {
        send(QEvent::MouseMove, scene, Qt::NoButton, Qt::NoButton);
        send(QEvent::MouseButtonPress, scene, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, scene, Qt::LeftButton, Qt::NoButton);
        settle();
    }
    // A hover comes the way the window system's moves come, at whole pixels.
    void hoverAt(QPoint scene) {
        QTest::mouseMove(&view(), scene);
        settle();
    }
    void click(QQuickItem* it) {
        ASSERT_TRUE(it);
        reveal(it);
        clickAt(it->mapToScene(QPointF(it->width() / 2, it->height() / 2)));
    }
    void click(const char* name) { click(item(name)); }
    // The shown item at or under `within` that draws `words`: the deepest one whose text they are (a
    // control's title property names the words its label draws).
    static QQuickItem* withText(QQuickItem* within, const QString& words) {
        if (!within || !within->isVisible()) return nullptr;
        for (auto* child : within->childItems())
            if (auto* found = withText(child, words)) return found;
        return within->property("text").toString() == words ? within : nullptr;
    }
    // Clicks where a person clicks a control that has a title: on the middle of its words.
    void clickWords(QQuickItem* within, const QString& words) {
        auto* label = withText(within, words);
        ASSERT_TRUE(label) << "no text " << words.toStdString();
        reveal(label);
        double width = std::min(label->width(), label->property("contentWidth").toDouble());
        clickAt(label->mapToScene(QPointF(width > 0 ? width / 2 : label->width() / 2, label->height() / 2)));
    }
    // Gives the item the keyboard focus the way Tab does, then presses the key.
    void pressKey(QQuickItem* it, Qt::Key key) {
        ASSERT_TRUE(it);
        ASSERT_TRUE(it->activeFocusOnTab()) << "Tab never reaches it";
        it->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&view(), key);
        settle();
    }
    // What assistive technology reads as the item's name: its own accessible name, else (as a control
    // gives it) its text.
    static QString accessibleName(QQuickItem* it) {
        QString own = QQmlProperty(it, "Accessible.name", qmlContext(it)).read().toString();
        return own.isEmpty() ? it->property("text").toString() : own;
    }
    // Lets the controls' animations (a switch's knob) run out before the window goes.
    void finishAnimations() {
        QTest::qWait(400);
        settle();
    }
    // Types ASCII text into the item that has the focus, one key at a time.
    void type(const QString& text) {
        for (QChar c : text) QTest::keyClick(&view(), char(c.toLatin1()));
        settle();
    }
};

}  // namespace quendrift::ui::screens
