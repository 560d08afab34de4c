/*
 * Puts a tray item, its menu and one window on the Qt GUI thread at the request of a coordinator
 * that runs elsewhere. Calls that touch widgets become closures in a locked queue, which the GUI
 * thread empties in call order; the menu items and the look are kept there too. A click or menu
 * choice goes back as a job on the coordinator's queue. The visibility flag is used from both
 * sides and is therefore atomic, while the termination state stays with the coordinator.
 */
#include "platform/qt/QtAppShell.hpp"

#include "platform/Log.hpp"

#include <QAction>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>

namespace quendrift::platform::qt {

QtAppShell::QtAppShell(MainQueue& coordinator, IconFor iconFor, QObject* parent)
    : QObject(parent), coordinator_(coordinator), iconFor_(std::move(iconFor)), menu_(std::make_unique<QMenu>()) {}

QtAppShell::~QtAppShell() {
    // Hidden first, while menu_ still exists: members are destroyed before the QObject base
    // deletes its children, the tray item among them.
    if (tray_) tray_->hide();
}

template <class Fn>
void QtAppShell::onGui(Fn fn) {
    {
        std::lock_guard lock(guiCallsMutex_);
        guiCalls_.emplace_back(std::move(fn));
    }
    // The wake follows the append, so the slot it triggers finds the call. One run may take
    // several calls, and the wakes left over then find an empty queue.
    QMetaObject::invokeMethod(this, "runOnGui", Qt::QueuedConnection);
}

void QtAppShell::runOnGui() {
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard lock(guiCallsMutex_);
        // Swapping the queue out lets the calls run without the lock; a call that itself uses
        // onGui() would otherwise deadlock. What it adds waits for the next wake.
        calls.swap(guiCalls_);
    }
    for (auto& call : calls) call();
}

void QtAppShell::setWindow(QWindow* window) {
    window_ = window;
    windowVisible_ = window && window->isVisible();
    // Follows changes that do not come through showWindow() or hideWindow(), such as the user
    // closing the window.
    if (window)
        connect(window, &QWindow::visibleChanged, this, [this](bool visible) { windowVisible_ = visible; });
}

void QtAppShell::createStatusItem() {
    onGui([this] {
        if (tray_) return;
        // Without a tray (a bare X server, some desktops) the menu still exists; the window and the
        // terminal remain the ways in.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            Log("lifecycle").info("The desktop has no system tray: the status item is not shown");
            return;
        }
        tray_ = new QSystemTrayIcon(this);
        tray_->setContextMenu(menu_.get());
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // A plain click opens the window, as the menu's first item does.
            if (reason != QSystemTrayIcon::Trigger || guiItems_.empty() || !guiItems_.front().action) return;
            // The action is copied, because the coordinator may run it after a new menu has
            // replaced guiItems_.
            auto action = guiItems_.front().action;
            coordinator_.post([action] { action(); });
        });
        // Qt refuses to show a tray item without an icon: it shows with its first look.
        if (!guiLook_.symbol.empty()) showLook();
    });
}

void QtAppShell::setStatusLook(const StatusLook& look) {
    onGui([this, look] {
        // Kept even without a tray item, so the look may be set before or after
        // createStatusItem().
        guiLook_ = look;
        if (tray_) showLook();
    });
}

void QtAppShell::showLook() {
    tray_->setIcon(iconFor_(guiLook_.symbol));
    tray_->setToolTip(QString::fromStdString(toolTip(guiLook_)));
    if (!tray_->isVisible()) tray_->show();
}

// A tray has no title beside its icon: the title joins the description in the tooltip, unless the
// description already says it ("… 화면 공유 중" beside " 공유 중").
std::string QtAppShell::toolTip(const StatusLook& look) {
    // The leading space of a title acts as the separator: "Agent" with " Live" gives "Agent Live",
    // while "Agent is Live" already ends with "Live" and stays as it is. A title of spaces alone
    // adds nothing.
    const std::string& description = look.accessibilityDescription;
    auto first = look.title.find_first_not_of(' ');
    if (first == std::string::npos) return description;
    const std::string words = look.title.substr(first);
    if (description.ends_with(words)) return description;
    return description + look.title;
}

void QtAppShell::setStatusMenu(std::vector<MenuItem> items) {
    onGui([this, items = std::move(items)] {
        guiItems_ = items;
        rebuildMenu();
    });
}

void QtAppShell::setMenuItemEnabled(std::size_t index, bool enabled) {
    onGui([this, index, enabled] {
        // The item list and the menu's actions share one index. The flag is stored in the list
        // too, so a later rebuild from it keeps the change.
        if (index >= guiItems_.size()) return;
        guiItems_[index].enabled = enabled;
        auto actions = menu_->actions();
        if (index < static_cast<std::size_t>(actions.size())) actions[static_cast<int>(index)]->setEnabled(enabled);
    });
}

// Adds exactly one action per item, separators included; setMenuItemEnabled() depends on this to
// find an action by its item's index.
void QtAppShell::rebuildMenu() {
    menu_->clear();
    for (const auto& item : guiItems_) {
        if (item.separator) {
            menu_->addSeparator();
            continue;
        }
        auto* action = menu_->addAction(QString::fromStdString(item.title));
        action->setEnabled(item.enabled);
        if (!item.keyEquivalent.empty())
            action->setShortcut(QKeySequence(QString::fromStdString("Ctrl+" + item.keyEquivalent)));
        auto run = item.action;
        connect(action, &QAction::triggered, this, [this, run] {
            if (run) coordinator_.post([run] { run(); });
        });
    }
}

void QtAppShell::createWindow(const WindowSpec& spec) {
    onGui([this, spec] {
        // The window itself comes from setWindow(); this applies the title and sizes to it,
        // cutting fractions of a pixel.
        if (!window_) return;
        window_->setTitle(QString::fromStdString(spec.title));
        window_->resize(static_cast<int>(spec.contentSize.width), static_cast<int>(spec.contentSize.height));
        window_->setMinimumSize(QSize(static_cast<int>(spec.minimumSize.width), static_cast<int>(spec.minimumSize.height)));
    });
}

void QtAppShell::centerWindow() {
    onGui([this] {
        if (!window_) return;
        auto* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        // The available area leaves out panels and task bars. For one of 1920 × 1040 at the origin
        // the centre is (959, 519), so an 800 × 600 window goes to (559, 219).
        auto area = screen->availableGeometry();
        window_->setPosition(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
    });
}

void QtAppShell::showWindow() {
    // Set before the GUI thread acts, so that the coordinator reads the new value right after its
    // call.
    windowVisible_ = true;
    onGui([this] {
        if (!window_) return;
        window_->show();
        window_->raise();
        window_->requestActivate();
    });
}

void QtAppShell::hideWindow() {
    windowVisible_ = false;
    onGui([this] {
        if (window_) window_->hide();
    });
}

void QtAppShell::activate() {
    onGui([this] {
        // A hidden window stays hidden: this only asks for focus.
        if (window_ && window_->isVisible()) window_->requestActivate();
    });
}

void QtAppShell::terminate() {
    if (terminated_) return;
    terminated_ = true;
    // The handler is moved out before it runs, so whatever it captured is released afterwards.
    // With no handler set, the call still counts as the one termination.
    if (auto handler = std::move(onTerminate_)) handler();
}

void QtAppShell::setTerminationHandler(std::function<void()> handler) { onTerminate_ = std::move(handler); }

}  // namespace quendrift::platform::qt
