/*
 * Decides which listed windows count as lying on a display, and words them for the log.
 * windowsOn() reads the server's list once and puts each entry through isOff(), whose cheap tests
 * settle what they can before the chrome test may have to ask the server about the pointer or the
 * owner. No state is kept between calls.
 */
#include "windows/WorkspaceDisplayContents.hpp"

#include "windows/WorkspaceDisplayOccupancy.hpp"

#include <cmath>
#include <sstream>

namespace quendrift::windows {

namespace {

bool intersects(const Rect& a, const Rect& b) { return !a.standardized().intersection(b.standardized()).isEmpty(); }

// Stream formatting drops trailing zeros: 100.0 reads "100" and 12.5 reads "12.5", where
// std::to_string would give "100.000000".
std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

bool WorkspaceDisplayContents::isOff(const Window& window, const Rect& display, const std::optional<Rect>& shared,
                                     const platform::WindowServer& server) {
    // Tested before the frame, so a fully transparent window is off even when its frame cannot be
    // read.
    if (window.alpha == 0) return true;
    if (!window.frame.isFinite() || window.frame.isNull()) return false;
    if (!intersects(window.frame, display)) return true;
    // A window that straddles both rectangles is off too, however little of it lies on the shared
    // one.
    if (shared && intersects(window.frame, *shared)) return true;
    return WorkspaceDisplayOccupancy::isWindowServerChrome(
        window.frame, display, window.layer, server.layers(), [&server] { return server.pointerLocation(); },
        [&server, id = window.id] { return server.isDesktopOwned(id); });
}

std::optional<std::vector<WorkspaceDisplayContents::Window>> WorkspaceDisplayContents::windowsOn(
    const platform::WindowServer& server, const Rect& display, const std::optional<Rect>& shared) {
    if (display.isEmpty() || !display.isFinite()) return std::nullopt;
    auto listed = server.onScreenWindows();
    if (!listed) return std::nullopt;
    std::vector<Window> on;
    for (const auto& window : *listed)
        if (!isOff(window, display, shared, server)) on.push_back(window);
    return on;
}

std::string WorkspaceDisplayContents::describe(const Window& window) {
    std::string text = "layer " + std::to_string(window.layer) + " pid " +
                       (window.owner > 0 ? std::to_string(window.owner) : std::string("?")) + " ";
    const Rect& f = window.frame;
    if (f.isNull() || !f.isFinite()) return text + "(inf, inf, 0, 0)";
    return text + "(" + number(f.minX()) + ", " + number(f.minY()) + ", " + number(f.width()) + ", " +
           number(f.height()) + ")";
}

std::string WorkspaceDisplayContents::describe(const std::vector<Window>& windows) {
    std::string text;
    for (const auto& window : windows) {
        if (!text.empty()) text += "; ";
        text += describe(window);
    }
    return text;
}

}  // namespace quendrift::windows
