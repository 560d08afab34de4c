/*
 * Answers display queries from a kept copy of the X layout and drops that copy when it may be out
 * of date. Queries go through desktop() to Layout::read, which compares a change counter with its
 * value at the last kept read. The counter goes up from two sides: the Watcher thread when RandR
 * events arrive, and the wrappers around transactions and virtual displays when this system acts
 * itself. The wrappers and the watcher share the Layout by pointer. Keeping starts only once the
 * watcher has been made; until then each query reads the server.
 */
#include "platform/linux/x11/X11DisplaySystem.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/Log.hpp"
#include "platform/linux/x11/RandrChanges.hpp"
#include "platform/linux/x11/RandrState.hpp"
#include "platform/linux/x11/X11Desktop.hpp"

#include <xcb/randr.h>

#include <poll.h>
#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quendrift::platform::x11 {

// The layout read last, and whether it may still hold. Any thread.
class X11DisplaySystem::Layout {
public:
    // From now on a layout read is kept until changed() (before, every read goes to the server).
    void keep() { keeps_ = true; }
    // The layout may have changed: the next read goes to the server.
    void changed() { ++changes_; }

    std::optional<X11Desktop> read(const XcbConnection& x) {
        // Held during the server read too, so threads that ask at the same moment wait for one
        // read and can then share its result.
        std::lock_guard lock(mutex_);
        // Counted before the read: a change that comes while it runs makes the next read go to the server too.
        const std::uint64_t changes = changes_.load();
        // If the count is 5 when a read starts and changed() makes it 6 meanwhile, the copy is
        // stored under 5, no longer matches, and the next query reads again.
        if (kept_ && keptAt_ == changes) return kept_;
        auto desktop = X11Desktop::readDisplays(x);
        // A failed read is not stored, so the next query tries again.
        if (keeps_ && desktop) {
            kept_ = desktop;
            keptAt_ = changes;
        }
        return desktop;
    }

private:
    // Atomic because keep() and changed() do not take the mutex: the watcher can report a change
    // without waiting for a read in progress.
    std::atomic<bool> keeps_{false};
    std::atomic<std::uint64_t> changes_{0};
    std::mutex mutex_;
    std::optional<X11Desktop> kept_;
    // The value of changes_ under which kept_ was read; guarded by mutex_, like kept_.
    std::uint64_t keptAt_ = 0;
};

namespace {

// A transaction of this system: once it lands (or is given up), the layout read last may be wrong.
class LayoutChangingConfiguration final : public DisplaySystem::Configuration {
public:
    LayoutChangingConfiguration(std::unique_ptr<Configuration> inner, std::shared_ptr<X11DisplaySystem::Layout> layout)
        : inner_(std::move(inner)), layout_(std::move(layout)) {}
    // The inner transaction is destroyed first, so that whatever its end does to the outputs comes
    // before the count goes up. In the other order a query in between could keep the old layout as
    // current.
    ~LayoutChangingConfiguration() override {
        inner_.reset();
        layout_->changed();
    }
    bool setOrigin(DisplayID display, std::int32_t x, std::int32_t y) override { return inner_->setOrigin(display, x, y); }
    bool setMirror(DisplayID display, DisplayID master) override { return inner_->setMirror(display, master); }
    bool setMode(DisplayID display, std::int32_t modeID) override { return inner_->setMode(display, modeID); }
    bool setPrivateMode(DisplayID display, std::int32_t modeNumber) override {
        return inner_->setPrivateMode(display, modeNumber);
    }
    // Marked whether or not it succeeded, and before the caller gets the result, so a query made
    // right after sees the outcome without waiting for the watcher's event.
    bool complete() override {
        const bool done = inner_->complete();
        layout_->changed();
        return done;
    }
    void cancel() override {
        inner_->cancel();
        layout_->changed();
    }

private:
    std::unique_ptr<Configuration> inner_;
    // Shared, so that the destructor can still mark the layout if this object outlives the display
    // system.
    std::shared_ptr<X11DisplaySystem::Layout> layout_;
};

// A virtual display of this system: made, given new modes or removed, it changes the layout.
class LayoutChangingVirtualDisplay final : public DisplaySystem::VirtualDisplay {
public:
    LayoutChangingVirtualDisplay(std::unique_ptr<VirtualDisplay> inner, std::shared_ptr<X11DisplaySystem::Layout> layout)
        : inner_(std::move(inner)), layout_(std::move(layout)) {}
    // Same order as for a transaction: remove the display, then mark the layout.
    ~LayoutChangingVirtualDisplay() override {
        inner_.reset();
        layout_->changed();
    }
    DisplayID displayID() const override { return inner_->displayID(); }
    // Even refused settings mark the layout; the cost is one extra read.
    bool applySettings(const DisplaySystem::VirtualDisplaySettings& settings) override {
        const bool applied = inner_->applySettings(settings);
        layout_->changed();
        return applied;
    }

private:
    std::unique_ptr<VirtualDisplay> inner_;
    std::shared_ptr<X11DisplaySystem::Layout> layout_;
};

}  // namespace

// Reads RandR notifications on its own connection and thread until destroyed; an eventfd wakes it.
struct X11DisplaySystem::Watcher {
    Watcher(MainQueue& main, std::weak_ptr<Observers<>> observers, std::shared_ptr<XcbConnection> x,
            std::shared_ptr<Layout> layout)
        : x(std::move(x)), layout(std::move(layout)), stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Output properties too: the EDID and the agent's identity on a virtual output are part of the layout.
        xcb_randr_select_input(this->x->get(), this->x->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
        // xcb only queues requests. Without the flush the selection might never reach the server,
        // and the thread would wait for events that nobody asked for.
        xcb_flush(this->x->get());
        // Started last, when the members that run() uses are in place.
        thread = std::thread([this, &main, observers = std::move(observers)] { run(main, observers); });
    }
    // A write makes the eventfd readable, which ends the endless poll in run(). The join has to
    // finish before the members go, because the thread uses them through `this`.
    ~Watcher() {
        std::uint64_t one = 1;
        if (stop.valid() && write(stop.get(), &one, sizeof one) < 0) Log("displays").error("Cannot wake the display watcher");
        if (thread.joinable()) thread.join();
    }

    void run(MainQueue& main, std::weak_ptr<Observers<>> observers) {
        pollfd fds[2] = {{xcb_get_file_descriptor(x->get()), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        for (;;) {
            // No timeout: the thread sleeps until X data or the stop signal arrives. An
            // interrupted wait is not an error and goes on.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            // xcb may take several events off the socket at once, and poll sees only the socket.
            // The queue is therefore emptied completely; an event left in it would go unnoticed
            // until more data came.
            bool changed = false;
            while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(x->get())}) changed = true;
            if (!x->usable()) {
                layout->changed();
                return;
            }
            // One notification for a burst of events: observers read the displays afresh anyway.
            if (changed) layout->changed();  // before the observers hear of it
            // The posted call holds only a weak reference, so it does nothing if the display
            // system is gone by the time the main queue runs it.
            if (changed)
                main.post([observers] {
                    if (auto o = observers.lock()) o->call();
                });
        }
    }

    std::shared_ptr<XcbConnection> x;
    std::shared_ptr<Layout> layout;
    FileDescriptor stop;
    std::thread thread;
};

// Splits at commas, trims spaces and drops empty items: " DUMMY , HEAD,," gives "DUMMY" and
// "HEAD". A text of only commas and spaces names nothing and so gives the defaults too.
std::vector<std::string> X11DisplaySystem::virtualOutputsSetting(const char* text) {
    std::vector<std::string> prefixes;
    std::string_view rest = text ? text : "";
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) prefixes.emplace_back(item);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return prefixes.empty() ? defaultVirtualOutputs() : prefixes;
}

X11DisplaySystem::X11DisplaySystem(MainQueue& main, std::shared_ptr<XcbConnection> connection, Options options)
    : main_(main), x_(std::move(connection)), layout_(std::make_shared<Layout>()), options_(std::move(options)) {
    // Returning here leaves supportsVirtual_ false and starts no watcher, so the layout is never
    // kept.
    if (!x_->extensions().randr) {
        Log("displays").info("The X server has no RandR 1.2: virtual displays cannot be made");
        return;
    }
    // Comes before the read below, so that the state is taken after the cleanup.
    RandrChanges::removeLeftovers(*x_);
    auto state = RandrState::read(*x_);
    supportsVirtual_ = state && RandrChanges::hasVirtualOutputs(*state, options_.virtualOutputs);
    if (!supportsVirtual_)
        Log("displays").info("The X server has no output for virtual displays (a dummy driver or a driver's virtual "
                             "heads): virtual displays cannot be made");
    try {
        // Opening the connection can throw. keep() is then skipped and queries go on reading the
        // server each time: slower, but never out of date.
        watcher_ = std::make_unique<Watcher>(main_, observers_, XcbConnection::open(x_->displayName()), layout_);
        layout_->keep();  // the watcher tells of every change from now on
    } catch (const std::exception& error) {
        Log("displays").error("Display changes will not be noticed: ", error.what());
    }
}

// Defined here because Watcher is only declared in the header, and destroying the unique_ptr needs
// the full type. watcher_ is declared after layout_ and observers_, so it goes first and its
// thread ends while they still exist.
X11DisplaySystem::~X11DisplaySystem() = default;

std::optional<X11Desktop> X11DisplaySystem::desktop() const { return layout_->read(*x_); }

// Mirrors and virtual displays are listed as well. nullopt means that the server could not be
// read, which is different from an empty list.
std::optional<std::vector<DisplayID>> X11DisplaySystem::onlineDisplays() const {
    auto desktop = this->desktop();
    if (!desktop) return std::nullopt;
    std::vector<DisplayID> ids;
    for (const auto& o : desktop->outputs) ids.push_back(o.display.id);
    return ids;
}

std::optional<DisplaySystem::Display> X11DisplaySystem::display(DisplayID id) const {
    auto desktop = this->desktop();
    if (!desktop) return std::nullopt;
    if (const auto* o = desktop->output(id)) return o->display;
    return std::nullopt;
}

// The pointer is asked for on each call; only the origin can come from the kept layout. With the
// main display at (1920, 0) in the root, a pointer at (2000, 100) is reported as (80, 100).
std::optional<Point> X11DisplaySystem::cursorLocation() const {
    auto desktop = this->desktop();
    if (!desktop) return std::nullopt;
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(x_->get(), xcb_query_pointer(x_->get(), x_->root()), nullptr));
    if (!reply || !reply->same_screen) return std::nullopt;
    return Point{reply->root_x - desktop->rootOrigin.x, reply->root_y - desktop->rootOrigin.y};
}

DisplayID X11DisplaySystem::mainDisplay() const {
    auto desktop = this->desktop();
    if (!desktop) return nullDisplay;
    for (const auto& o : desktop->outputs)
        if (o.display.main) return o.display.id;
    return nullDisplay;
}

// An unknown id and an unreadable server both give an empty list.
std::vector<DisplaySystem::DisplayMode> X11DisplaySystem::modes(DisplayID id) const {
    auto desktop = this->desktop();
    if (!desktop) return {};
    if (const auto* o = desktop->output(id)) return o->modes;
    return {};
}

// Compares the exact text. uuidFor writes upper-case digits, so a lower-case UUID finds nothing.
DisplayID X11DisplaySystem::displayWithUUID(std::string_view uuid) const {
    auto desktop = this->desktop();
    if (!desktop) return nullDisplay;
    for (const auto& o : desktop->outputs)
        if (o.display.uuid && *o.display.uuid == uuid) return o.display.id;
    return nullDisplay;
}

std::vector<DisplaySystem::MonitorRegistryEntry> X11DisplaySystem::connectedMonitors() const {
    auto desktop = this->desktop();
    std::vector<MonitorRegistryEntry> monitors;
    if (!desktop) return monitors;
    for (const auto& o : desktop->outputs) {
        if (o.virtualDisplay) continue;
        MonitorRegistryEntry entry;
        // Without an EDID the entry keeps its default numbers but is still added, so the monitor
        // counts.
        if (o.edid) entry = {o.display.vendor, o.display.model, o.display.serial};
        monitors.push_back(entry);
    }
    return monitors;
}

std::unique_ptr<DisplaySystem::Configuration> X11DisplaySystem::beginConfiguration() {
    auto configuration = RandrChanges::beginConfiguration(x_);
    if (!configuration) return nullptr;
    return std::make_unique<LayoutChangingConfiguration>(std::move(configuration), layout_);
}

std::unique_ptr<DisplaySystem::VirtualDisplay> X11DisplaySystem::createVirtualDisplay(
    const VirtualDisplayDescriptor& descriptor) {
    if (!supportsVirtual_) return nullptr;
    auto made = RandrChanges::createVirtualDisplay(x_, descriptor, options_.virtualOutputs);
    // Marked before the result is checked, so that a failed attempt also leads to a fresh read.
    layout_->changed();
    if (!made) return nullptr;
    return std::make_unique<LayoutChangingVirtualDisplay>(std::move(made), layout_);
}

// The callbacks carry no details; an observer asks the queries above for the new state.
Subscription X11DisplaySystem::observeChanges(std::function<void()> onChange) { return observers_->add(std::move(onChange)); }

}  // namespace quendrift::platform::x11
