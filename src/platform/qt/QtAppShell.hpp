#pragma once

#include "platform/AppShell.hpp"
#include "platform/MainQueue.hpp"

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QMenu;
class QSystemTrayIcon;
class QWindow;

namespace quendrift::platform::qt {

// The agent's presence on a Qt desktop: a tray icon with the status menu where the desktop has a tray,
// and the one window (closing it only hides it). Qt's loop owns the GUI thread; the coordinator calls
// this shell from its own queue, so every call is handed to the GUI thread, and a menu choice is handed
// back to the coordinator's queue. Made, and destroyed, on the GUI thread.
class QtAppShell final : public QObject, public AppShell {
    Q_OBJECT
public:
    using IconFor = std::function<QIcon(const std::string& symbol)>;

    QtAppShell(MainQueue& coordinator, IconFor iconFor, QObject* parent = nullptr);
    ~QtAppShell() override;

    // The window the shell shows and hides. GUI thread, before the coordinator uses the shell.
    void setWindow(QWindow* window);

    // Coordinator queue.
    void createStatusItem() override;
    void setStatusLook(const StatusLook& look) override;
    void setStatusMenu(std::vector<MenuItem> items) override;
    void setMenuItemEnabled(std::size_t index, bool enabled) override;
    void createWindow(const WindowSpec& spec) override;
    void centerWindow() override;
    void showWindow() override;
    void hideWindow() override;
    bool windowVisible() const override { return windowVisible_; }
    void activate() override;
    void terminate() override;
    void setTerminationHandler(std::function<void()> handler) override;

    // GUI thread: what a user sees. The menu exists with or without a tray.
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* tray() const { return tray_; }
    const StatusLook& look() const { return guiLook_; }
    // What the tray item's tooltip reads for a look.
    static std::string toolTip(const StatusLook& look);

private Q_SLOTS:
    void runOnGui();

private:
    // The calls travel in a queue of our own under our own lock, and Qt is only asked to wake the GUI
    // thread by the slot's name: Qt's own queue and locks hand nothing of ours across the threads, so a
    // race checker that cannot see inside Qt still sees every hand-over.
    template <class Fn>
    void onGui(Fn fn);
    void rebuildMenu();
    // Gives the tray item the current look and shows it. GUI thread, with a tray.
    void showLook();

    std::mutex guiCallsMutex_;
    std::deque<std::function<void()>> guiCalls_;

    MainQueue& coordinator_;
    IconFor iconFor_;
    QPointer<QWindow> window_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    std::vector<MenuItem> guiItems_;
    StatusLook guiLook_;
    std::atomic<bool> windowVisible_{false};
    bool terminated_ = false;  // coordinator queue
    std::function<void()> onTerminate_;  // coordinator queue
};

}  // namespace quendrift::platform::qt
