#pragma once

#include "platform/DisplaySystem.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/SessionMonitor.hpp"
#include "platform/WindowAccess.hpp"
#include "platform/WindowServer.hpp"
#include "windows/WorkspaceWindowRecovery.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quendrift::windows {

// Whether the user's session may be acted in now: it owns the console, its login finished and its
// screen is not locked. Updated on the main queue from the session monitor's description, read from
// the window recovery worker's queue.
class ConsoleSessionGate {
public:
    // Unusable until the first update.
    void update(const std::optional<platform::SessionMonitor::ConsoleSession>& session);
    bool usable() const { return usable_.load(); }
    // The rule: on the console and logged in (both stated true), and not stated locked.
    static bool allows(const std::optional<platform::SessionMonitor::ConsoleSession>& session);

private:
    std::atomic<bool> usable_{false};
};

// The window memory's only contact with other applications' windows: it picks an application's
// focused window, ties it to the window list's entry and to the display it lies on, and builds the
// recovery's Target, whose operations re-read the window and its display and move it (its position
// only). Every operation blocks on the system and runs only in jobs on the window recovery worker's
// queue; every failure is an absent answer (or false), nothing is thrown or logged.
class NativeWindow {
public:
    using Recovery = WorkspaceWindowRecovery;

    // What the operations read and move through. Shared by every selected window.
    struct System {
        std::shared_ptr<platform::WindowAccess> access;
        std::shared_ptr<const platform::WindowServer> list;
        std::shared_ptr<const platform::DisplaySystem> displays;
        std::shared_ptr<const platform::RunningApplications> applications;
        std::shared_ptr<const ConsoleSessionGate> session;
    };

    // The focused window of `owner`'s application as a recovery target, or nothing when it has none,
    // it is no standard window, it is minimised, cannot move, cannot be tied to exactly one window-list
    // entry or one display, or the focus moved while it was being selected.
    static std::optional<Recovery::Target> select(const std::shared_ptr<const System>& system, std::int32_t owner);

    // The selected window now, or nothing when its application is no longer the same run, the window
    // is gone, no longer standard, minimised, or no longer lies wholly on exactly one usable display.
    std::optional<Recovery::Window> read() const;

    // The agent may read and move windows, and the session is usable (see ConsoleSessionGate).
    static bool permissionAvailable(const System& system);
    // Position and size of a window, finite and not empty.
    static std::optional<Rect> bounds(const System& system, platform::WindowAccess::WindowID window);
    // The one application-layer, visible window of `owner` in the window list with exactly `frame`.
    static std::optional<std::uint32_t> windowID(const System& system, std::int32_t owner, const Rect& frame);
    // One active display that neither mirrors nor is mirrored, with an identity and a known mode.
    static std::optional<Recovery::Screen> screen(const System& system, platform::DisplayID id);
    // The one display the rectangle touches, when it also holds it wholly.
    static std::optional<Recovery::Screen> screen(const System& system, const Rect& containing);

private:
    NativeWindow(std::shared_ptr<const System> system, std::uint32_t id, std::int32_t owner, double launchDate,
                 platform::WindowAccess::WindowID element)
        : system_(std::move(system)), id_(id), owner_(owner), launchDate_(launchDate), element_(element) {}

    std::shared_ptr<const System> system_;
    std::uint32_t id_;     // the window list's number
    std::int32_t owner_;   // the owning process
    double launchDate_;    // identifies this run of the owner (a process id can be reused)
    platform::WindowAccess::WindowID element_;  // the window as the access layer names it
};

// The window memory over the system's windows: the application in front from `access`, windows selected
// through NativeWindow, the session gate kept from `session`, which also clears the marks on lock,
// sleep, screen sleep and user switch. The agent's own process is never marked (`options.ownProcess`,
// the current process when 0).
std::shared_ptr<WorkspaceWindowRecovery> makeSystemWindowRecovery(
    MainQueue& queue, std::shared_ptr<platform::WindowAccess> access, std::shared_ptr<const platform::WindowServer> list,
    std::shared_ptr<const platform::DisplaySystem> displays,
    std::shared_ptr<const platform::RunningApplications> applications, std::shared_ptr<platform::SessionMonitor> session,
    WorkspaceWindowRecovery::Options options = {});

}  // namespace quendrift::windows
