#include "windows/WorkspaceWindowRecovery.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace quendrift::windows {

using Recovery = WorkspaceWindowRecovery;

bool Recovery::Screen::operator==(const Screen& other) const {
    return id == other.id && identity == other.identity && bounds.isSameArea(other.bounds) && modeID == other.modeID &&
           pixelWidth == other.pixelWidth && pixelHeight == other.pixelHeight && refreshRate == other.refreshRate &&
           rotation == other.rotation;
}

bool Recovery::Window::operator==(const Window& other) const {
    return id == other.id && owner == other.owner && bounds.isSameArea(other.bounds) && screen == other.screen;
}

bool Recovery::Window::fitsScreen() const {
    if (id == 0 || owner <= 0) return false;
    if (bounds.isEmpty()) return false;
    if (!bounds.isFinite()) return false;
    if (bounds.isSameArea(screen.bounds)) return false;  // a window exactly covering its display
    return screen.bounds.contains(bounds);
}

std::optional<Recovery::Move> Recovery::Move::make(const Window& original, const Window& displaced) {
    if (!original.fitsScreen() || !displaced.fitsScreen()) return std::nullopt;
    if (original.id != displaced.id || original.owner != displaced.owner) return std::nullopt;
    if (original.screen.id == displaced.screen.id) return std::nullopt;
    if (original.screen.identity == displaced.screen.identity) return std::nullopt;
    const Rect a = original.bounds.standardized(), b = displaced.bounds.standardized();
    if (a.width() != b.width() || a.height() != b.height()) return std::nullopt;
    if (a.minX() == b.minX() && a.minY() == b.minY()) return std::nullopt;
    const Rect as = original.screen.bounds.standardized(), bs = displaced.screen.bounds.standardized();
    if (a.minX() - as.minX() != b.minX() - bs.minX() || a.minY() - as.minY() != b.minY() - bs.minY()) return std::nullopt;
    return Move(original, displaced);
}

bool Recovery::Move::request(const std::function<std::optional<Window>()>& read,
                             const std::function<std::optional<Screen>()>& destination,
                             const std::function<bool(Point)>& write) const {
    if (destination() != original_.screen) return false;
    if (read() != displaced_) return false;
    if (destination() != original_.screen) return false;
    return write(original_.bounds.origin);
}

bool Recovery::Move::verifies(const std::optional<Window>& window) const { return window && *window == original_; }

Recovery::Target::Finding Recovery::Target::classify() const {
    using Kind = Finding::Kind;
    if (destination() != original.screen) return {Kind::skipped, std::nullopt};
    auto now = read();
    if (!now) return {Kind::skipped, std::nullopt};
    if (*now == original) return {Kind::unchanged, std::nullopt};
    if (auto move = Move::make(original, *now)) return {Kind::recoverable, std::move(move)};
    return {Kind::skipped, std::nullopt};
}

bool Recovery::Target::isInPlace() const { return read() == original; }

bool Recovery::Target::restore(const Move& move, const std::function<bool()>& whileCurrent, const Sleeper& sleep) const {
    if (!whileCurrent()) return false;
    if (!canSetPosition()) return false;
    bool written = move.request(read, destination, [&](Point point) {
        if (!whileCurrent()) return false;
        return setPosition(point, whileCurrent);
    });
    if (!written) return false;
    for (int pass = 1; pass <= limits::restoreVerifyPasses; ++pass) {
        if (!whileCurrent()) continue;  // the pass is spent without reading or waiting
        if (move.verifies(read())) return true;
        if (pass < limits::restoreVerifyPasses) sleep(limits::restoreVerifyPause);
    }
    return false;
}

void Recovery::Target::sleepOnThisThread(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace quendrift::windows
