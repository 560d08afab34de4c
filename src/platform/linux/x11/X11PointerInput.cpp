/*
 * Turns the viewer's pointer requests into XTEST events and reports the pointer and the windows it
 * can hit. Callers speak in global points, so each path adds or subtracts the root origin, which
 * is read again for every call. Moves, presses, releases and wheel clicks all end in fake(), which
 * waits for the server's verdict. The wheel remainder is the one thing that changes between calls,
 * and it has its own mutex.
 */
#include "platform/linux/x11/X11PointerInput.hpp"

#include "platform/linux/x11/X11Desktop.hpp"
#include "platform/linux/x11/X11WindowList.hpp"

#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>

namespace quendrift::platform::x11 {

namespace {

using Kind = X11WindowList::Kind;

constexpr std::uint8_t buttonLeft = 1, buttonRight = 3, wheelUp = 4, wheelDown = 5, wheelLeft = 6, wheelRight = 7;

// A button other than right is posted as the left one.
std::uint8_t detailOf(PointerInput::Button button) {
    return button == PointerInput::Button::right ? buttonRight : buttonLeft;
}

// Windows a person can see and point at: mapped, not minimised, not the desktop's background.
bool visible(const X11WindowList::Entry& e) {
    return e.viewable && !e.hidden && e.kind != Kind::desktop && !e.bounds.isEmpty();
}

// The right and bottom edges are outside, so a point on a seam belongs to one window: with spans
// 0–100 and 100–200, x = 100 hits the second.
bool inside(const Rect& r, Point p) { return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY(); }

// The protocol carries positions as signed 16-bit numbers. Clamping before narrowing turns 40000
// into 32767, where a plain cast would wrap it to a negative position.
std::int16_t coordinate(double v) {
    return std::int16_t(std::clamp(std::lround(v), long(INT16_MIN), long(INT16_MAX)));
}

}  // namespace

X11PointerInput::X11PointerInput(std::shared_ptr<XcbConnection> connection, std::int32_t ownProcessID)
    : x_(std::move(connection)), ownProcessID_(ownProcessID) {}

bool X11PointerInput::trusted() const {
    if (!x_->usable()) return false;
    const auto* test = xcb_get_extension_data(x_->get(), &xcb_test_id);
    return test && test->present;
}

// When the displays cannot be read the origin is zero, so global points are then taken as root
// pixels.
Point X11PointerInput::rootOrigin() const {
    auto desktop = X11Desktop::readDisplays(*x_);
    return desktop ? desktop->rootOrigin : Point{};
}

std::optional<Point> X11PointerInput::pointerLocation() const {
    if (!trusted()) return std::nullopt;
    auto r = reply<xcb_query_pointer_reply_t>(x_->get(), xcb_query_pointer(x_->get(), x_->root()),
                                              xcb_query_pointer_reply);
    // With the pointer on another screen of the server, the root position belongs to that screen's
    // root and says nothing about this one.
    if (!r || !r->same_screen) return std::nullopt;
    const Point origin = rootOrigin();
    return Point{r->root_x - origin.x, r->root_y - origin.y};
}

std::optional<std::vector<int>> X11PointerInput::buttonsDown() const {
    auto r = reply<xcb_query_pointer_reply_t>(x_->get(), xcb_query_pointer(x_->get(), x_->root()),
                                              xcb_query_pointer_reply);
    if (!r) return std::nullopt;
    std::vector<int> down;
    // The button bits lie side by side in the mask, so button 3 is the first bit shifted by two.
    for (int b = 1; b <= 5; ++b)
        if (r->mask & (XCB_BUTTON_MASK_1 << (b - 1))) down.push_back(b);
    return down;
}

std::optional<std::vector<PointerInput::Window>> X11PointerInput::windows(bool includingTransparent) const {
    X11WindowList list(*x_);
    auto entries = list.read();
    if (!entries) return std::nullopt;
    const Point origin = rootOrigin();
    std::vector<Window> result;
    for (const auto& e : *entries) {
        if (!visible(e) || (!includingTransparent && e.opacity <= 0.05)) continue;
        // Process 0 stands for an owner that could not be found.
        result.push_back(Window{e.id, e.processID.value_or(0),
                                Rect{{e.bounds.minX() - origin.x, e.bounds.minY() - origin.y}, e.bounds.size},
                                e.layer(), e.opacity});
    }
    return result;
}

// The server gives a pointer event to the topmost viewable window under it, frame and decorations
// included; what a person sees there is the client inside that frame.
std::optional<PointerInput::Window> X11PointerInput::windowAt(Point point) const {
    X11WindowList list(*x_);
    auto entries = list.read();
    if (!entries) return std::nullopt;
    const Point origin = rootOrigin();
    const Point root{point.x + origin.x, point.y + origin.y};
    // The entries run from top to bottom, so the first match is the topmost window. The test uses
    // the frame while the answer holds the client's bounds: a point on a title bar can lie outside
    // the rectangle returned.
    for (const auto& e : *entries) {
        if (!visible(e) || e.opacity <= 0.05 || !inside(e.frame, root)) continue;
        return Window{e.id, e.processID.value_or(0),
                      Rect{{e.bounds.minX() - origin.x, e.bounds.minY() - origin.y}, e.bounds.size}, e.layer(),
                      e.opacity};
    }
    return std::nullopt;
}

bool X11PointerInput::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) const {
    if (!trusted()) return false;
    xcb_connection_t* c = x_->get();
    auto cookie = xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, x_->root(), x, y, 0);
    // Checking the request costs a round trip but brings its error back here. A lost connection
    // also gives no error object, hence the second test with usable().
    Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    return !error && x_->usable();
}

bool X11PointerInput::warp(Point global) const {
    const Point origin = rootOrigin();
    return fake(XCB_MOTION_NOTIFY, 0, coordinate(global.x + origin.x), coordinate(global.y + origin.y));
}

bool X11PointerInput::move(Point to, std::optional<Button> held) {
    (void)held;  // the server knows which buttons are down: the motion is a drag while one is
    return warp(to);
}

bool X11PointerInput::press(Button button, Point at, int clickCount) {
    (void)clickCount;  // clients count clicks themselves from the presses' timing and place
    // A button event happens wherever the pointer is, so the move comes first, and if it fails
    // nothing is pressed.
    return warp(at) && fake(XCB_BUTTON_PRESS, detailOf(button));
}

bool X11PointerInput::release(Button button, Point at, int clickCount) {
    (void)clickCount;
    return warp(at) && fake(XCB_BUTTON_RELEASE, detailOf(button));
}

bool X11PointerInput::scroll(std::optional<Point> at, int dx, int dy) {
    int clicksX = 0, clicksY = 0;
    {
        // The lock covers just the sums, so that concurrent scrolls do not post the same pixels
        // twice; the round trips happen after it is let go.
        std::lock_guard lock(scrollMutex_);
        pendingX_ += dx;
        pendingY_ += dy;
        // Truncation towards zero keeps the remainder's sign: 100 pixels give 2 clicks and leave
        // 4, and -100 give -2 and leave -4.
        clicksX = int(std::trunc(pendingX_ / pixelsPerWheelClick));
        clicksY = int(std::trunc(pendingY_ / pixelsPerWheelClick));
        pendingX_ -= clicksX * pixelsPerWheelClick;
        pendingY_ -= clicksY * pixelsPerWheelClick;
    }
    if (clicksX == 0 && clicksY == 0) return true;
    std::optional<Point> back;
    if (at) {
        back = pointerLocation();
        if (!back || !warp(*at)) return false;
    }
    bool ok = true;
    auto wheel = [&](std::uint8_t button, int count) {
        // The first failed event ends the loop, and the other axis too, since both share `ok`.
        for (int i = 0; i < count && ok; ++i) ok = fake(XCB_BUTTON_PRESS, button) && fake(XCB_BUTTON_RELEASE, button);
    };
    // Positive amounts move the content towards its top and left edges: the wheel turned up or left.
    wheel(clicksY > 0 ? wheelUp : wheelDown, std::abs(clicksY));
    wheel(clicksX > 0 ? wheelLeft : wheelRight, std::abs(clicksX));
    // The warp stands before `ok` in the expression, so the pointer is put back even when a click
    // failed.
    if (back) ok = warp(*back) && ok;
    return ok;
}

bool X11PointerInput::focus(std::uint32_t window) {
    X11WindowList list(*x_);
    auto entries = list.read();
    if (!entries) return false;
    auto entry = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.id == window; });
    // The id must be a client in the list just read; a minimised or unmapped window is refused, as
    // X cannot give focus to one that is not viewable.
    if (entry == entries->end() || !visible(*entry)) return false;
    xcb_connection_t* c = x_->get();
    if (list.managerRuns() && list.atoms().activeWindow != XCB_ATOM_NONE) {
        constexpr std::uint32_t fromTool = 2;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = list.atoms().activeWindow;
        event.data.data32[0] = fromTool;
        event.data.data32[1] = XCB_CURRENT_TIME;
        // Sent to the root with the substructure masks because a window manager selects those
        // events there; that is how it receives the message.
        xcb_send_event(c, 0, x_->root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    } else {
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        // Stacking works among siblings, so the top-level is raised, while the focus goes to the
        // client inside it.
        xcb_configure_window(c, entry->topLevel, XCB_CONFIG_WINDOW_STACK_MODE, above);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    // A round trip, so that the request has reached the server when the caller looks again.
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // True says that the server answered, not that the window has the focus: a manager may
    // decline.
    return sync != nullptr;
}

}  // namespace quendrift::platform::x11
