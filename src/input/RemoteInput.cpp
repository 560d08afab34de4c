// The pointer side of remote input: dispatch of the viewer's "input" messages, the mapping of video
// positions onto the shared source, moves, drags across approved displays, presses, clicks and scroll,
// and the window checks that keep each event on the shared window.

#include "input/RemoteInput.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace quendrift {

namespace {

constexpr double moveLimit = 420;  // points per move or scroll message, either way

// Brings a point to the nearest place in the rectangle, staying one point short of the far edges.
// With x from 100 to 500, 620 becomes 499 and 40 becomes 100.
Point clampInto(const Rect& r, Point p) {
    return {std::min(std::max(p.x, r.minX()), r.maxX() - 1), std::min(std::max(p.y, r.minY()), r.maxY() - 1)};
}

}  // namespace

// ---- Arithmetic ------------------------------------------------------------------------------------

std::optional<double> RemoteInput::number(const Json* value, double limit) {
    // A missing field, a value that is not a number and a non-finite one are refused, while a
    // number that is too large is cut to the limit: with 420, 1000 becomes 420 and -1000 becomes
    // -420.
    if (!value || !value->is_number()) return std::nullopt;
    const double v = value->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return std::clamp(v, -limit, limit);
}

// Turns a position given as fractions of the video into a screen point. When `content` says which
// part of the video shows the window, a position outside that part is refused, not moved to its
// edge, and the rest is rescaled so that the part itself runs from 0 to 1.
std::optional<Point> RemoteInput::positionInVideo(const Json* xValue, const Json* yValue, const Rect& bounds,
                                                  const std::optional<Rect>& content) {
    auto unit = [](const Json* v) -> std::optional<double> {
        if (!v || !v->is_number()) return std::nullopt;
        const double d = v->get<double>();
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(d >= 0 && d <= 1)) return std::nullopt;
        return d;
    };
    auto x = unit(xValue), y = unit(yValue);
    if (!x || !y) return std::nullopt;
    if (content) {
        const Rect& c = *content;
        if (!(c.width() > 0 && c.height() > 0)) return std::nullopt;
        // The far edge is exclusive, except where it is the edge of the video itself: there 1 must
        // still count as inside.
        auto inside = [](double v, double min, double max) { return v >= min && (v < max || (max == 1 && v == 1)); };
        if (!inside(*x, c.minX(), c.maxX()) || !inside(*y, c.minY(), c.maxY())) return std::nullopt;
        *x = (*x - c.minX()) / c.width();
        *y = (*y - c.minY()) / c.height();
    }
    // One less than the size, so that 1 lands on the last point and not beyond it. With minX 100
    // and width 801, 0.5 gives 500 and 1 gives 900.
    return Point{bounds.minX() + *x * (bounds.width() - 1), bounds.minY() + *y * (bounds.height() - 1)};
}

// The strict comparison: a window that moved or grew by a whole point no longer matches the
// geometry its video position was worked out from.
bool RemoteInput::matchesCapturedWindow(const Rect& a, const Rect& b) {
    return std::abs(a.minX() - b.minX()) < 1 && std::abs(a.minY() - b.minY()) < 1 &&
           std::abs(a.width() - b.width()) < 1 && std::abs(a.height() - b.height()) < 1;
}

// The looser comparison, under 3 points on each measure, with which windowAcceptsPointer() finds
// the window list entry for the bounds of a hit.
bool RemoteInput::sameBounds(const Rect& a, const Rect& b) {
    return std::abs(a.minX() - b.minX()) < 3 && std::abs(a.minY() - b.minY()) < 3 &&
           std::abs(a.width() - b.width()) < 3 && std::abs(a.height() - b.height()) < 3;
}

// The first match wins, so the list has to run from front to back. Windows on other layers are
// passed over and do not count as covering the point.
std::optional<RemoteInput::Window> RemoteInput::frontOrdinaryWindow(Point point, const std::vector<Window>& windows) {
    for (const auto& w : windows)
        if (w.layer == 0 && contains(w.bounds, point)) return w;
    return std::nullopt;
}

// Two tests must both pass: the shared window is the topmost relevant one at the point, and the
// hit bounds belong to it without doubt.
bool RemoteInput::windowAcceptsPointer(std::uint32_t windowID, std::int32_t owner, Point point, const Rect& hitBounds,
                                       const std::vector<Window>& windows) {
    const Window* top = nullptr;
    // Nearly transparent windows are skipped. The owner's windows count on whatever layer they
    // are, so one of its menus lying over the shared window makes the answer false.
    for (const auto& w : windows)
        if (w.alpha > 0.05 && (w.layer == 0 || w.pid == owner) && contains(w.bounds, point)) {
            top = &w;
            break;
        }
    if (!top || top->id != windowID) return false;
    const Window* same = nullptr;
    int matches = 0;
    for (const auto& w : windows)
        if (w.pid == owner && sameBounds(w.bounds, hitBounds)) {
            ++matches;
            same = &w;
        }
    // If the owner has two windows with about the same bounds, the hit cannot be told apart and
    // the event is refused.
    return matches == 1 && same->id == windowID;
}

// Follows the straight path of a drag from display to display, crossing only where two rectangles
// share an edge. With displays at x 0 to 100 and 100 to 200, both y 0 to 100, a drag from (90, 50)
// by 30 leaves the first a third of the way along, enters the second and ends at (120, 50). Were
// the second to start at 150, the result would be (99, 50). A start outside the rectangles gives
// nullopt.
std::optional<Point> RemoteInput::approvedDragPoint(Point p, double dx, double dy, const std::vector<Rect>& rects) {
    const Rect* cur = nullptr;
    for (const auto& r : rects)
        if (contains(r, p)) {
            cur = &r;
            break;
        }
    if (!cur) return std::nullopt;
    const Point target{p.x + dx, p.y + dy};
    if (rects.size() == 1) return clampInto(*cur, target);
    constexpr double inf = std::numeric_limits<double>::infinity();
    // How far along the path (0 = p, 1 = target) it leaves a rectangle on each axis.
    auto exits = [&](const Rect& r) {
        // An axis without movement is never left, which infinity expresses and which also avoids
        // dividing by zero.
        const double tx = dx == 0 ? inf : ((dx > 0 ? r.maxX() : r.minX()) - p.x) / dx;
        const double ty = dy == 0 ? inf : ((dy > 0 ? r.maxY() : r.minY()) - p.y) / dy;
        return std::pair(tx, ty);
    };
    // Bounded by the number of rectangles, so the walk ends even if rounding were to lead it back
    // and forth.
    for (std::size_t pass = 0; pass < rects.size(); ++pass) {
        if (contains(*cur, target)) return target;
        const auto [tx, ty] = exits(*cur);
        const double t = std::min(tx, ty);
        // No movement, or an exit that lies beyond the target, means there is no border to cross.
        if ((dx == 0 && dy == 0) || t > 1) return clampInto(*cur, target);
        const Rect* next = nullptr;
        for (const auto& r : rects) {
            if (r == *cur) continue;
            bool touches = false;
            // The path leaves sideways first, or through a corner. When tx equals ty, the vertical
            // test further down gets its turn as well.
            if (tx <= ty) {
                const bool edge = dx > 0 ? r.minX() == cur->maxX() : r.maxX() == cur->minX();
                // The two edges must overlap over some length and the path must cross within it;
                // displays that meet at a corner alone do not connect.
                const double lo = std::max(r.minY(), cur->minY()), hi = std::min(r.maxY(), cur->maxY());
                const double crossing = p.y + dy * t;
                touches = edge && lo < hi && crossing >= lo && crossing <= hi;
            }
            if (!touches && ty <= tx) {
                const bool edge = dy > 0 ? r.minY() == cur->maxY() : r.maxY() == cur->minY();
                const double lo = std::max(r.minX(), cur->minX()), hi = std::min(r.maxX(), cur->maxX());
                const double crossing = p.x + dx * t;
                touches = edge && lo < hi && crossing >= lo && crossing <= hi;
            }
            if (!touches) continue;
            const auto [rx, ry] = exits(r);
            // A neighbour that the path merely grazes is passed over: it must hold the target or
            // be left later than it is entered.
            if (contains(r, target) || (t < 1 && t < std::min(rx, ry))) {
                next = &r;
                break;
            }
        }
        // No approved display continues the path, so the drag stops at the edge of the one it is
        // on.
        if (!next) return clampInto(*cur, target);
        cur = next;
    }
    return clampInto(*cur, target);
}

// ---- Readings --------------------------------------------------------------------------------------

std::optional<std::int32_t> RemoteInput::owner() const {
    const auto* window = source_.window();
    if (!window || !window->owningApplication) return std::nullopt;
    return window->owningApplication->processID;
}

bool RemoteInput::sourceIsLive() const {
    if (!isDisplay()) return true;
    if (!displayMapping_ || holdsMappingForOwnedMirror) return false;
    // Without a liveMapping service the stored mapping is enough; with one, a difference between
    // the two makes the display unusable for input.
    return !services_.liveMapping || services_.liveMapping() == displayMapping_;
}

// Read afresh on each call, so two calls can show whether a window is moving. nullopt means that
// no position can be mapped at present.
std::optional<Rect> RemoteInput::activeBounds() const {
    if (isDisplay()) {
        if (!sourceIsLive()) return std::nullopt;
        return displayMapping_->bounds;
    }
    auto pid = owner();
    if (!pid || !services_.pointer) return std::nullopt;
    auto windows = services_.pointer->windows(false);
    if (!windows) return std::nullopt;
    // The process must match as well as the id, so a window of another process under the same id
    // is not taken for the shared one.
    for (const auto& w : *windows)
        if (w.id == source_.window()->windowID && w.pid == *pid) return w.bounds;
    return std::nullopt;
}

// A shared display accepts the point at once; a shared window must be the front ordinary window
// there. Moves stop at that, while presses, clicks and scrolls pass `verifyHit` to have the hit
// test confirm it too.
bool RemoteInput::allowsPointer(Point point, bool verifyHit, const std::optional<Rect>& expectedWindow) const {
    if (isDisplay()) return true;
    auto pid = owner();
    if (!pid || !services_.pointer) return false;
    const auto& pointer = *services_.pointer;
    const std::uint32_t id = source_.window()->windowID;
    auto windows = pointer.windows(false);
    if (!windows) return false;
    auto front = frontOrdinaryWindow(point, *windows);
    if (!front || front->id != id || front->pid != *pid) return false;
    if (expectedWindow && !matchesCapturedWindow(front->bounds, *expectedWindow)) return false;
    if (!verifyHit) return true;
    auto hit = pointer.windowAt(point);
    if (!hit || hit->pid != *pid || hit->bounds.isEmpty()) return false;
    auto all = pointer.windows(true);
    if (!all) return false;
    // The second list is a later reading, so the geometry is compared again in case the window
    // moved in between.
    if (expectedWindow) {
        auto entry = std::find_if(all->begin(), all->end(), [&](const Window& w) { return w.id == id && w.pid == *pid; });
        if (entry == all->end() || !matchesCapturedWindow(entry->bounds, *expectedWindow)) return false;
    }
    return windowAcceptsPointer(id, *pid, point, hit->bounds, *all);
}

// The agent's own windows never take a viewer's press, click or scroll: a viewer must not be able to
// answer the agent's own prompts.
bool RemoteInput::hitsOwnWindow(Point point) const {
    auto hit = services_.pointer->windowAt(point);
    // A hit whose process is 0 does not count as the agent's own. The pointer layer must exist
    // here; apply() returns early without one.
    return hit && hit->pid != 0 && hit->pid == services_.pointer->ownProcessID();
}

bool RemoteInput::focusApprovedWindow(bool requestsKeyboardFocus, const std::function<bool()>& isCurrent) {
    (void)requestsKeyboardFocus;  // raising a window on X gives it the keyboard too
    if (isDisplay() || !services_.pointer) return false;
    auto pid = owner();
    if (!pid || *pid <= 0) return false;
    auto b0 = activeBounds();
    if (!b0) return false;
    // Two readings in a row must agree, so a window in motion is not raised.
    auto b1 = activeBounds();
    if (!b1 || !matchesCapturedWindow(*b1, *b0) || !isCurrent()) return false;
    if (!services_.pointer->focus(source_.window()->windowID)) return false;
    // Asked again because the share may have ended while the window was being raised. The bounds
    // must then equal the last reading exactly, or the caller gives up its click.
    if (!isCurrent()) return false;
    return activeBounds() == b1;
}

// ---- Dispatch --------------------------------------------------------------------------------------

void RemoteInput::apply(const Json& message, Application application) {
    // The order of the branches matters. Keyboard messages leave before the pointer layer is
    // needed, and a button release before the location and bounds are read, since a failure of
    // either would otherwise leave the button down.
    wire::Message fields(message);
    auto kind = fields.string("kind");
    if (kind == "key" || kind == "text" || kind == "rawKey" || kind == "inputLanguage") {
        // Every keyboard message is counted once here, also those dropped later.
        tally("received-" + *kind);
        applyKeyboard(fields, *kind, application);
        return;
    }
    if (!services_.pointer) {
        // Shared by the whole process: exchange() hands false to one caller alone, so the notice
        // is logged once and not per message.
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true))
            Log("remote-input").info("No pointer layer on this desktop: input messages change nothing");
        return;
    }
    // A release always goes through, whatever else has changed.
    if (kind == "button" && fields.boolean("down") == false) {
        releaseButtons();
        return;
    }
    if (!kind) return;
    auto& pointer = *services_.pointer;
    std::optional<Point> location = pointer.trusted() ? pointer.pointerLocation() : std::nullopt;
    // This path finds the window itself and checks the location inside. A move with a button held
    // goes on to move(), which continues from the held point.
    if (*kind == "move" && !held_ && !isDisplay()) {
        moveWithinWindow(fields, location, application);
        return;
    }
    if (!location) return;
    auto bounds = activeBounds();
    if (!bounds) return;
    std::optional<Rect> expected;
    std::optional<Rect> content;
    if (application.windowGeometry) {
        // Positions refer to the window as it was captured. If it has moved since, they would land
        // elsewhere, so the message is dropped.
        if (!matchesCapturedWindow(*bounds, application.windowGeometry->window)) return;
        expected = application.windowGeometry->window;
        content = application.windowGeometry->content;
    }
    if (*kind == "position") {
        auto point = positionInVideo(fields.field("x"), fields.field("y"), *bounds, content);
        // isCurrent() comes last, directly before the pointer moves, so that the answer is as
        // fresh as possible.
        if (!point || !allowsPointer(*point, false, expected) || !application.isCurrent()) return;
        movePointer(*point);
    } else if (*kind == "button") {
        if (fields.boolean("down") == true) press(fields, location, *bounds, expected, application);
    } else if (*kind == "move") {
        move(fields, *location, *bounds, application);
    } else if (*kind == "click") {
        click(fields, location, *bounds, expected, application);
    } else if (*kind == "scroll") {
        scroll(fields, *location, *bounds, expected, application);
    } else if (*kind == "gesture") {
        applyGesture(fields, *location, *bounds, application);
    }
}

std::optional<Point> RemoteInput::clickPoint(const wire::Message& message, const Rect& bounds,
                                             std::optional<Point> pointer, const std::optional<Rect>& content) const {
    // One coordinate is enough to make the message a positioned one. If the other is missing, the
    // result is nullopt and not the pointer's location.
    if (message.has("x") || message.has("y"))
        return positionInVideo(message.field("x"), message.field("y"), bounds, content);
    if (pointer && contains(bounds, *pointer)) return pointer;
    return std::nullopt;
}

void RemoteInput::movePointer(Point to) {
    std::optional<Button> button;
    if (held_) button = held_->button;
    if (!services_.pointer->move(to, button)) return;
    // Updated after a successful move, so the later release happens where the drag really got to.
    if (held_) held_->point = to;
}

// A move on a shared window with no button held: the pointer goes by the deltas but stays on the window,
// and a pointer elsewhere on the screen is pulled to the window's nearest point.
void RemoteInput::moveWithinWindow(const wire::Message& message, std::optional<Point> pointer,
                                   const Application& application) {
    auto pid = owner();
    if (!pointer || !pid) return;
    auto dx = number(message.field("x"), moveLimit), dy = number(message.field("y"), moveLimit);
    if (!dx || !dy) return;
    auto windows = services_.pointer->windows(false);
    if (!windows) return;
    const std::uint32_t id = source_.window()->windowID;
    auto entry = std::find_if(windows->begin(), windows->end(), [&](const Window& w) { return w.id == id && w.pid == *pid; });
    if (entry == windows->end()) return;
    if (application.windowGeometry && !matchesCapturedWindow(entry->bounds, application.windowGeometry->window)) return;
    // The deltas are added first and the sum is then clamped: on a window from x 100 to 500, a
    // pointer at 480 moved by 50 stops at 499.
    const Point target = clampInto(entry->bounds, {pointer->x + *dx, pointer->y + *dy});
    auto front = frontOrdinaryWindow(target, *windows);
    // Another window covering the target stops the move, even though the target lies within the
    // shared window's bounds.
    if (!front || front->id != id || front->pid != *pid) return;
    movePointer(target);
}

void RemoteInput::move(const wire::Message& message, Point pointer, const Rect& bounds, const Application& application) {
    auto dx = number(message.field("x"), moveLimit), dy = number(message.field("y"), moveLimit);
    if (!dx || !dy) return;
    // A drag goes on from the last point sent and not from the reported location, so its deltas
    // add up without gaps.
    const Point start = held_ ? held_->point : pointer;
    std::optional<Point> point;
    if (isDisplay()) {
        std::vector<Rect> targets{bounds};
        targets.insert(targets.end(), application.dragTargets.begin(), application.dragTargets.end());
        if (held_ && held_->button == Button::left) {
            point = approvedDragPoint(start, *dx, *dy, targets);
            // The drag started on a display that is no longer among the approved ones, so the
            // button is let go and not left down.
            if (!point) {
                releaseButtons();
                return;
            }
        } else if (!application.dragTargets.empty()) {
            point = approvedDragPoint(start, *dx, *dy, targets);
        }
    }
    // Reached for a shared window, for a display without drag targets, and when the start lies
    // outside them; the pointer is then drawn into the shared source.
    if (!point) point = clampInto(bounds, {start.x + *dx, start.y + *dy});
    if (!allowsPointer(*point, false, std::nullopt)) return;
    movePointer(*point);
}

void RemoteInput::press(const wire::Message& message, std::optional<Point> pointer, const Rect& bounds,
                        const std::optional<Rect>& expected, const Application& application) {
    const std::optional<Rect> content =
        application.windowGeometry ? std::optional(application.windowGeometry->content) : std::nullopt;
    auto point = clickPoint(message, bounds, pointer, content);
    if (!point) return;
    if (!allowsPointer(*point, true, expected) || !application.isCurrent()) return;
    if (hitsOwnWindow(*point)) return;
    // The earlier button must be up first. If its release fails, the press is dropped, because
    // held_ has room for one button.
    if (!releaseButtons()) return;
    const bool right = message.string("button") == "right";
    const Button button = right ? Button::right : Button::left;
    // Two is accepted for the left button alone; other counts, such as 3, become a single press.
    const int count = !right && message.integer("count") == 2 ? 2 : 1;
    if (!services_.pointer->press(button, *point, count)) return;
    // Recorded once the press succeeded. releaseButtons() needs the same button, point and count
    // to end it.
    held_ = HeldButton{button, count, application.windowGeometry.has_value(), *point};
}

void RemoteInput::click(const wire::Message& message, std::optional<Point> pointer, const Rect& bounds,
                        const std::optional<Rect>& expected, const Application& application) {
    const std::optional<Rect> content =
        application.windowGeometry ? std::optional(application.windowGeometry->content) : std::nullopt;
    auto point = clickPoint(message, bounds, pointer, content);
    if (!point) return;
    const bool right = message.string("button") == "right";
    const int count = !right && message.integer("count") == 2 ? 2 : 1;
    // A positioned left click on a shared window first brings the window to the front with the focus,
    // so that what the click starts (typing into it) reaches that window.
    if (!right && application.windowGeometry && usesVideoPosition(message.json()) && !isDisplay() && owner()) {
        // Checked before the focus call, since that already changes the desktop, and again in
        // clickAt(), since raising the window may have changed what lies at the point.
        if (!application.isCurrent() || !allowsPointer(*point, true, expected)) return;
        if (hitsOwnWindow(*point)) return;
        if (!focusApprovedWindow(true, application.isCurrent)) return;
    }
    clickAt(*point, right ? Button::right : Button::left, count, expected, application.isCurrent);
}

void RemoteInput::clickAt(Point point, Button button, int count, const std::optional<Rect>& expected,
                          const std::function<bool()>& check) {
    if (!allowsPointer(point, true, expected) || hitsOwnWindow(point)) return;
    // A double click goes out as press 1, release 1, press 2, release 2. The window is checked
    // again between the pairs, because the first click may have closed or covered it.
    for (int i = 1; i <= count; ++i) {
        if (!check()) return;
        if (!services_.pointer->press(button, point, i)) return;
        if (!services_.pointer->release(button, point, i)) return;
        if (i < count && !allowsPointer(point, true, expected)) return;
    }
}

void RemoteInput::scroll(const wire::Message& message, Point pointer, const Rect& bounds,
                         const std::optional<Rect>& expected, const Application& application) {
    const bool positioned = message.has("anchorX") || message.has("anchorY") || message.has("positionFrame");
    Point point = pointer;
    if (positioned) {
        // A positioned scroll needs the window's geometry on a shared window, and on a shared
        // display it must not carry a positionFrame.
        if (isDisplay() ? message.has("positionFrame") : !application.windowGeometry) return;
        const std::optional<Rect> content =
            application.windowGeometry ? std::optional(application.windowGeometry->content) : std::nullopt;
        auto at = positionInVideo(message.field("anchorX"), message.field("anchorY"), bounds, content);
        if (!at) return;
        point = *at;
    }
    // Matters for a scroll without an anchor: if the pointer is outside the shared source, nothing
    // is scrolled.
    if (!contains(bounds, point)) return;
    auto dx = number(message.field("x"), moveLimit), dy = number(message.field("y"), moveLimit);
    if (!dx || !dy || (*dx == 0 && *dy == 0)) return;
    if (!allowsPointer(point, true, expected) || !application.isCurrent()) return;
    if (hitsOwnWindow(point)) return;
    if (positioned && isDisplay() && !sourceIsLive()) return;
    // A plain scroll on a display passes no point. Deltas are rounded to whole steps, halves away
    // from zero: 0.4 becomes 0, and -0.5 becomes -1.
    const bool atPoint = positioned || application.windowGeometry.has_value();
    services_.pointer->scroll(atPoint ? std::optional(point) : std::nullopt, int(std::lround(*dx)),
                              int(std::lround(*dy)));
}

// ---- Releases --------------------------------------------------------------------------------------

bool RemoteInput::releaseButtons() {
    // True means that no button is held afterwards. After a failed release held_ stays as it is,
    // so a later call can try again.
    if (!held_) return true;
    if (services_.pointer && !services_.pointer->release(held_->button, held_->point, held_->count)) return false;
    held_.reset();
    return true;
}

void RemoteInput::releaseButtons(const Rect& inside) {
    if (held_ && contains(inside, held_->point)) releaseButtons();
}

// For a display that moved in the layout but kept its size: the held point shifts along with it.
// From minX 0 to minX 1920, a button held at x 300 is released at 2220. With a different size
// nothing is released here.
void RemoteInput::releaseButtons(const Rect& from, const Rect& to) {
    if (!held_ || !contains(from, held_->point) || from.size != to.size) return;
    const Point moved{to.minX() + held_->point.x - from.minX(), to.minY() + held_->point.y - from.minY()};
    if (!contains(to, moved)) return;
    if (services_.pointer && !services_.pointer->release(held_->button, moved, held_->count)) return;
    held_.reset();
}

}  // namespace quendrift
