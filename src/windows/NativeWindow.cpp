/*
 * Finds the focused window of an application, proves which window-list entry and which display it
 * belongs to, and hands out a target whose callbacks repeat those checks on each use. Selection
 * goes through the same read that later re-reads the window, so both apply one set of conditions.
 * The session gate is written by the session callbacks and consulted before windows are read or
 * moved. The factory at the end wires the gate, the system services and the recovery object
 * together.
 */
#include "windows/NativeWindow.hpp"

#include <algorithm>
#include <cmath>

namespace quendrift::windows {

using Recovery = WorkspaceWindowRecovery;

// ---- ConsoleSessionGate -------------------------------------------------------------------------

bool ConsoleSessionGate::allows(const std::optional<platform::SessionMonitor::ConsoleSession>& session) {
    if (!session) return false;
    if (session->onConsole != true || session->loginDone != true) return false;
    return session->screenIsLocked != true;
}

void ConsoleSessionGate::update(const std::optional<platform::SessionMonitor::ConsoleSession>& session) {
    // The flag is atomic because it is stored on the main queue and loaded on the worker's queue.
    usable_ = allows(session);
}

// ---- NativeWindow -------------------------------------------------------------------------------

bool NativeWindow::permissionAvailable(const System& system) {
    return system.access->trusted() && system.session && system.session->usable();
}

std::optional<Rect> NativeWindow::bounds(const System& system, platform::WindowAccess::WindowID window) {
    auto rect = system.access->bounds(window);
    if (!rect || !rect->isFinite() || !(rect->width() > 0) || !(rect->height() > 0)) return std::nullopt;
    return rect;
}

// The access layer and the window list name windows differently, so owner and frame serve as the
// link between them. Layer 0 and an alpha above 0.05 keep overlays and practically invisible
// windows from counting as a match.
std::optional<std::uint32_t> NativeWindow::windowID(const System& system, std::int32_t owner, const Rect& frame) {
    auto windows = system.list->onScreenWindows();
    if (!windows) return std::nullopt;
    std::optional<std::uint32_t> found;
    int matches = 0;
    for (const auto& w : *windows) {
        if (w.owner != owner || w.layer != 0 || !(w.alpha > 0.05) || !w.frame.isSameArea(frame)) continue;
        found = w.id;
        ++matches;
    }
    // Two windows of the application with the same frame cannot be told apart.
    if (matches != 1) return std::nullopt;
    return found;
}

std::optional<Recovery::Screen> NativeWindow::screen(const System& system, platform::DisplayID id) {
    if (id == platform::nullDisplay) return std::nullopt;
    auto display = system.displays->display(id);
    // A mirrored display is refused from either side of the mirroring, whether it copies another
    // or is part of a set.
    if (!display || !display->active || display->inMirrorSet || display->mirrorsDisplay != platform::nullDisplay)
        return std::nullopt;
    if (!display->uuid || display->uuid->empty()) return std::nullopt;
    const auto& mode = display->currentMode;
    // Sizes must be positive, but the refresh rate only has to be finite, so a reported rate of 0
    // passes.
    if (!mode || mode->pixelWidth <= 0 || mode->pixelHeight <= 0 || !std::isfinite(mode->refreshRate))
        return std::nullopt;
    return Recovery::Screen{id,           *display->uuid,    display->bounds,    mode->id,
                            mode->pixelWidth, mode->pixelHeight, mode->refreshRate, display->rotation};
}

std::optional<Recovery::Screen> NativeWindow::screen(const System& system, const Rect& containing) {
    auto online = system.displays->onlineDisplays();
    if (!online) return std::nullopt;
    std::optional<platform::DisplayID> only;
    int touched = 0;
    for (auto id : *online) {
        auto display = system.displays->display(id);
        if (!display || display->bounds.intersection(containing).isEmpty()) continue;
        // Displays are counted before their usability is judged, so a window spilling onto a
        // second, unusable display is refused instead of being assigned to the first.
        only = id;
        ++touched;
    }
    if (touched != 1) return std::nullopt;
    auto result = screen(system, *only);
    // Touching a single display is not enough: a window hanging over an outer edge, where no other
    // display lies, is refused here.
    if (!result || !result->bounds.contains(containing)) return std::nullopt;
    return result;
}

std::optional<Recovery::Window> NativeWindow::read() const {
    const System& system = *system_;
    if (!permissionAvailable(system)) return std::nullopt;
    auto launched = system.applications->launchDate(owner_);
    // The launch date must match exactly, since another process may have received the same id
    // after the owner ended.
    if (!launched || *launched != launchDate_) return std::nullopt;
    auto description = system.access->describe(element_);
    if (!description || !description->standard || description->minimised) return std::nullopt;
    auto windows = system.access->windows(owner_);
    // The stored element has to appear among the owner's current windows; a description alone is
    // not taken as proof that it still belongs there.
    if (!windows || std::find(windows->begin(), windows->end(), element_) == windows->end()) return std::nullopt;
    auto frame = bounds(system, element_);
    if (!frame) return std::nullopt;
    // An absent id compares unequal to id_, so this one test covers a missing entry, an ambiguous
    // one and a different window.
    if (windowID(system, owner_, *frame) != id_) return std::nullopt;
    auto display = screen(system, *frame);
    if (!display) return std::nullopt;
    Recovery::Window window{id_, owner_, *frame, *display};
    if (!window.fitsScreen()) return std::nullopt;
    return window;
}

std::optional<Recovery::Target> NativeWindow::select(const std::shared_ptr<const System>& system, std::int32_t owner) {
    if (!system || !permissionAvailable(*system)) return std::nullopt;
    auto launched = system->applications->launchDate(owner);
    if (!launched) return std::nullopt;
    auto element = system->access->focusedWindow(owner);
    if (!element) return std::nullopt;
    auto frame = bounds(*system, *element);
    if (!frame) return std::nullopt;
    auto id = windowID(*system, owner, *frame);
    if (!id) return std::nullopt;
    // Built before the remaining checks so that read() can verify the selection exactly as it will
    // verify later reads.
    NativeWindow window(system, *id, owner, *launched, *element);
    if (!system->access->canSetPosition(*element)) return std::nullopt;
    auto original = window.read();
    // A frame differing from the one used to look up the id means the window moved or was resized
    // in the meantime, and the selection is dropped.
    if (!original || !original->bounds.isSameArea(*frame)) return std::nullopt;
    // The focus moved while the window was read: it is not the window the user meant.
    if (system->access->focusedWindow(owner) != element) return std::nullopt;

    Recovery::Target target;
    target.original = *original;
    // The callback owns a copy of the window, which shares ownership of the system services, so
    // the target stays usable after this function returns.
    target.read = [window] { return window.read(); };
    // Bound to the display found at selection: it reports that display's present state, not the
    // display the window may have been moved to since.
    target.destination = [system, display = original->screen.id] { return screen(*system, display); };
    target.canSetPosition = [system, element = *element] { return system->access->canSetPosition(element); };
    target.setPosition = [system, element = *element](Point point, const std::function<bool()>& whileCurrent) {
        if (!permissionAvailable(*system)) return false;
        if (!std::isfinite(point.x) || !std::isfinite(point.y)) return false;
        // Asked last, directly before the move, because the permission check above can take time
        // and the caller may have been released meanwhile.
        if (!whileCurrent()) return false;
        return system->access->setPosition(element, point);
    };
    return target;
}

std::shared_ptr<WorkspaceWindowRecovery> makeSystemWindowRecovery(
    MainQueue& queue, std::shared_ptr<platform::WindowAccess> access, std::shared_ptr<const platform::WindowServer> list,
    std::shared_ptr<const platform::DisplaySystem> displays,
    std::shared_ptr<const platform::RunningApplications> applications, std::shared_ptr<platform::SessionMonitor> session,
    WorkspaceWindowRecovery::Options options) {
    auto gate = std::make_shared<ConsoleSessionGate>();
    // A monitor that only stands in for the system's session says nothing about a locked screen: the
    // gate stays shut and the coordinator says why.
    const auto standIn = session->standsInBecause();
    if (standIn) options.movesRefused = *standIn;
    gate->update(standIn ? std::nullopt : session->consoleSession());
    // `access` and `applications` are copied, not moved, because both are used again below.
    auto system = std::make_shared<const NativeWindow::System>(
        NativeWindow::System{access, std::move(list), std::move(displays), applications, gate});
    if (options.ownProcess == 0) options.ownProcess = applications->currentProcessID();
    auto recovery = Recovery::make(
        queue, [access] { return access->frontmostProcess(); },
        [system](std::int32_t owner) { return NativeWindow::select(system, owner); }, options);
    // Held weakly so that the callback does not keep the monitor alive; once the monitor is gone,
    // the gate keeps its last value.
    std::weak_ptr<platform::SessionMonitor> weakSession = session;
    recovery->observeSession(*session, [gate, weakSession, standIn = standIn.has_value()] {
        if (auto s = weakSession.lock(); s && !standIn) gate->update(s->consoleSession());
    });
    return recovery;
}

}  // namespace quendrift::windows
