/*
 * Turns global shortcuts into X key grabs and calls the installed handler with a shortcut's id
 * when its key goes down. The first registration opens the display and starts a read wait on its
 * socket in the main queue's context; later ones share that connection. The connection's table of
 * grabs links the two directions: registering adds an entry, key events are matched against it,
 * and destroying the returned registration removes it. Registrations and pending waits hold the
 * connection weakly, so they may outlive it.
 */
#include "platform/linux/x11/X11HotKeys.hpp"

#include "platform/linux/asio/AsioMainQueue.hpp"
#include "platform/Owned.hpp"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

// Xlib defines macros such as Status and None: it comes after every other header.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quendrift::platform {

namespace {

std::atomic<int> lastXError{0};

// Replaces Xlib's default handler, which ends the process on a protocol error such as a refused
// grab.
int recordXError(Display*, XErrorEvent* event) {
    lastXError = event->error_code;
    return 0;
}

// The lock modifiers a grab must also cover: none, Caps Lock, Num Lock (Mod2), both.
constexpr std::array<unsigned, 4> lockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

using DisplayOwned = Owned<Display, XCloseDisplay>;

}  // namespace

// Must be owned by a shared_ptr before waitForEvents runs, since shared_from_this needs an owner;
// hence the wait is not started in the constructor.
struct X11HotKeys::Connection : std::enable_shared_from_this<Connection> {
    Connection(boost::asio::io_context& context, DisplayOwned opened)
        : display(std::move(opened)), descriptor(context, ConnectionNumber(display.get())) {}
    ~Connection() {
        boost::system::error_code ignored;
        descriptor.cancel(ignored);
        descriptor.release();  // the display owns the socket, and closes it after this
    }

    struct Grab {
        KeyCode key;
        unsigned modifiers;
        std::uint32_t id;
    };

    DisplayOwned display;
    boost::asio::posix::stream_descriptor descriptor;
    std::function<void(std::uint32_t)> pressed;
    std::map<std::uint64_t, Grab> grabs;
    std::uint64_t nextGrab = 0;

    // Each wait fires once, so the callback arms the next. It drains first: events Xlib has
    // already buffered would not make the socket readable again.
    void waitForEvents() {
        std::weak_ptr<Connection> weak = shared_from_this();
        descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              [weak](const boost::system::error_code& error) {
                                  auto self = weak.lock();
                                  if (!self || error) return;
                                  self->drain();
                                  self->waitForEvents();
                              });
    }

    void drain() {
        while (XPending(display.get()) > 0) {
            XEvent event;
            XNextEvent(display.get(), &event);
            if (event.type != KeyPress) continue;
            // Lock bits are removed to compare with the stored modifiers: Control+Shift with both
            // locks on arrives as 23, and 23 without 2 and 16 is 5.
            unsigned state = event.xkey.state & ~(LockMask | Mod2Mask);
            for (const auto& [_, grab] : grabs) {
                if (grab.key != event.xkey.keycode || grab.modifiers != state) continue;
                // The handler is called through a copy, so it may install another. It may also
                // destroy a registration, as the loop ends without touching the erased entry.
                if (auto handler = pressed) handler(grab.id);
                break;
            }
        }
    }

    void ungrab(const Grab& grab) {
        Display* display = this->display.get();
        Window root = DefaultRootWindow(display);
        for (unsigned variant : lockVariants) XUngrabKey(display, grab.key, grab.modifiers | variant, root);
        // Sends the requests now; Xlib would otherwise keep them in its buffer until a later call.
        XFlush(display);
    }
};

namespace {

class GrabRegistration final : public HotKeys::Registration {
public:
    GrabRegistration(std::weak_ptr<X11HotKeys::Connection> connection, std::uint64_t grab)
        : connection_(std::move(connection)), grab_(grab) {}
    ~GrabRegistration() override {
        auto connection = connection_.lock();
        if (!connection) return;
        auto it = connection->grabs.find(grab_);
        if (it == connection->grabs.end()) return;
        connection->ungrab(it->second);
        connection->grabs.erase(it);
    }

private:
    std::weak_ptr<X11HotKeys::Connection> connection_;
    std::uint64_t grab_;
};

}  // namespace

X11HotKeys::X11HotKeys(AsioMainQueue& queue) : queue_(queue) {}
X11HotKeys::~X11HotKeys() = default;

void X11HotKeys::installHandler(std::function<void(std::uint32_t id)> pressed) {
    // Copied here before the move below; the stored handler serves a connection opened later.
    if (connection_) connection_->pressed = pressed;
    handler_ = std::move(pressed);
}

HotKeys::Result X11HotKeys::registerShortcut(const Shortcut& shortcut, std::uint32_t id) {
    if (!connection_) {
        // Held here until the connection that closes it exists, so that a failure in between closes it too.
        DisplayOwned display(XOpenDisplay(nullptr));
        if (!display) return {noDisplay, nullptr};
        XSetErrorHandler(recordXError);
        connection_ = std::make_shared<Connection>(queue_.context(), std::move(display));
        connection_->pressed = handler_;
        connection_->waitForEvents();
    }
    Display* display = connection_->display.get();
    // The lookup is by keysym name: "a" names itself, but a comma is named "comma", so "," ends as
    // unknownKey.
    KeySym symbol = XStringToKeysym(std::string(1, shortcut.key).c_str());
    KeyCode key = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (key == 0) return {unknownKey, nullptr};
    unsigned modifiers = (shortcut.control ? ControlMask : 0) | (shortcut.option ? Mod1Mask : 0) |
                         (shortcut.command ? Mod4Mask : 0) | (shortcut.shift ? ShiftMask : 0);

    Connection::Grab grab{key, modifiers, id};
    Window root = DefaultRootWindow(display);
    lastXError = 0;
    for (unsigned variant : lockVariants)
        XGrabKey(display, key, modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    // Grab errors arrive asynchronously; this waits until the server has handled all four
    // requests, so lastXError is final when read.
    XSync(display, False);
    if (int error = lastXError.exchange(0); error != 0) {
        // Some of the four variants may have succeeded, so all are released. The second sync
        // collects any late error before the reset.
        connection_->ungrab(grab);
        XSync(display, False);
        lastXError = 0;
        return {error, nullptr};
    }
    std::uint64_t handle = connection_->nextGrab++;
    connection_->grabs.emplace(handle, grab);
    // The handler can therefore run before this method returns.
    connection_->drain();  // events Xlib read while syncing
    return {0, std::make_unique<GrabRegistration>(connection_, handle)};
}

}  // namespace quendrift::platform
