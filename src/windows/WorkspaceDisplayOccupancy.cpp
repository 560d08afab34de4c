#include "windows/WorkspaceDisplayOccupancy.hpp"

#include <cmath>

namespace quendrift::windows {

namespace {


double midX(const Rect& r) { return r.minX() + r.width() / 2; }
double midY(const Rect& r) { return r.minY() + r.height() / 2; }

// A panel: a strip at most 64 points thick along one whole edge of the display. Exact comparisons:
// a strip that starts half a point off the edge is not the desktop's.
bool panelStrip(const Rect& f, const Rect& d) {
    auto thin = [](double thickness) { return thickness >= 1 && thickness <= 64; };
    bool alongWidth = f.minX() == d.minX() && f.width() == d.width() && thin(f.height());
    bool alongHeight = f.minY() == d.minY() && f.height() == d.height() && thin(f.width());
    return (alongWidth && (f.minY() == d.minY() || f.maxY() == d.maxY())) ||
           (alongHeight && (f.minX() == d.minX() || f.maxX() == d.maxX()));
}

// A pointer-sized window at the display's top that crosses its left edge with at most 8 points inside,
// or sticks out past its right edge by 1 to 8 points.
bool edgeRule(const Rect& f, const Rect& d, const Rect& inside) {
    if (!(f.width() >= 1 && f.width() <= 32 && f.height() >= 1 && f.height() <= 32)) return false;
    double below = f.minY() - d.minY();
    if (!(below >= 0 && below <= 4)) return false;
    if (inside.isEmpty()) return false;
    double pastRight = f.maxX() - d.maxX();
    return (f.minX() < d.minX() && inside.width() <= 8) || (pastRight >= 1 && pastRight <= 8);
}

// A pointer's window across the display's left or right edge while the pointer itself is off the display.
bool pointerRule(const Rect& f, const Rect& d, const Rect& inside,
                 const WorkspaceDisplayOccupancy::PointerLocation& pointerLocation) {
    if (!(f.width() >= 1 && f.width() <= 32 && f.height() >= 1 && f.height() <= 48)) return false;
    if (!(f.minX() < d.minX() || f.maxX() > d.maxX())) return false;
    if (inside.isEmpty()) return false;
    if (!pointerLocation) return false;
    auto p = pointerLocation();
    if (!p || !std::isfinite(p->x) || !std::isfinite(p->y)) return false;
    if (!(p->x < d.minX() || p->x >= d.maxX())) return false;
    if (std::abs(midX(f) - p->x) <= 1 && std::abs(midY(f) - p->y) <= 1) return inside.width() <= f.width() * 0.5 + 1;
    Rect grown = f.insetBy(-1, -1);
    bool holds = p->x >= grown.minX() && p->x < grown.maxX() && p->y >= grown.minY() && p->y < grown.maxY();
    return f.height() >= 33 && inside.width() <= 8 && 2 * inside.width() < f.width() && holds;
}

}  // namespace

bool WorkspaceDisplayOccupancy::isWindowServerChrome(const Rect& frame, const Rect& display, std::int64_t layer,
                                                     const platform::WindowServer::Layers& layers,
                                                     const PointerLocation& pointerLocation,
                                                     const DesktopOwned& desktopOwned) {
    const Rect f = frame.standardized(), d = display.standardized();
    bool geometric = false;
    if (layer == layers.desktop) {
        // The desktop's background lies below every window, wherever it is.
        geometric = f.isFinite() && !f.isEmpty();
    } else if (layer == layers.menuBar) {
        geometric = panelStrip(f, d);
    } else if (layer == layers.cursor) {
        const Rect inside = d.intersection(f);
        geometric = edgeRule(f, d, inside) || pointerRule(f, d, inside, pointerLocation);
    }
    return geometric && desktopOwned && desktopOwned();
}

}  // namespace quendrift::windows
