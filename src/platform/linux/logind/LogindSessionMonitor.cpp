/*
 * Follows the lock, activity and sleep state of one login session over the system bus. open()
 * connects, finds the session, subscribes to its signals and reads the starting state, all on the
 * calling thread; the constructor then hands the connection to a thread of its own. That thread
 * turns signals into changes and posts them to the main queue, where the session snapshot is
 * updated and the observers are called. The destructor wakes the thread through an eventfd and
 * joins it before the connection is closed.
 */
#include "platform/linux/logind/LogindSessionMonitor.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/Log.hpp"
#include "platform/Owned.hpp"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace quendrift::platform {

namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
// A login manager that does not answer in this time is treated as absent: open() runs on the main queue.
constexpr uint64_t callTimeoutMicroseconds = 2'000'000;

using BusPtr = Owned<sd_bus, sd_bus_flush_close_unref>;
using SlotPtr = Owned<sd_bus_slot, sd_bus_slot_unref>;
using MessagePtr = Owned<sd_bus_message, sd_bus_message_unref>;

// An sd-bus error that frees itself (a value the library fills in, not a pointer it hands out).
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    std::string describe(int code) const {
        if (sd_bus_error_is_set(&error)) return std::string(error.name) + ": " + (error.message ? error.message : "");
        return std::strerror(-code);
    }
};

// Asks the login manager and waits for the answer, up to the call timeout. Any failure gives
// nullopt, which callers keep apart from false.
std::optional<bool> readBool(sd_bus* bus, const std::string& path, const char* name) {
    BusError error;
    // An int, not a bool: sd-bus stores a D-Bus Boolean as an int.
    int value = 0;
    if (sd_bus_get_property_trivial(bus, service, path.c_str(), sessionInterface, name, &error.error, 'b', &value) < 0)
        return std::nullopt;
    return value != 0;
}

}  // namespace

// The connection and what belongs to it. Once run() has started, its thread alone uses the bus and
// the two last-known values, so they need no lock; other threads only write to the eventfd or read
// the session path, which no longer changes.
struct LogindSessionMonitor::Bus {
    BusPtr bus;
    std::string sessionPath;
    std::vector<SlotPtr> slots;
    FileDescriptor wake;  // written once to stop the thread
    // The last state delivered, so that a lock seen twice (the request, then the locker's hint) is told once.
    std::optional<bool> locked;
    std::optional<bool> active;
    // Set once the thread starts: delivers a change to the main queue.
    std::function<void(std::optional<bool> locked, std::optional<bool> active, std::optional<Event> event)> deliver;

    // Releasing a slot removes its match from the bus, so the slots go first, whatever the order
    // of the members.
    ~Bus() {
        slots.clear();
        bus.reset();
    }

    // Lock and Unlock signals and the LockedHint property all end here. A Lock signal followed by
    // LockedHint=true gives one event, since the second call finds the value unchanged. An unknown
    // state differs from both values, so the first report is delivered.
    void setLocked(bool value) {
        if (locked == value) return;
        locked = value;
        deliver(value, std::nullopt, value ? Event::screenIsLocked : Event::screenIsUnlocked);
    }
    void setActive(bool value) {
        if (active == value) return;
        active = value;
        deliver(std::nullopt, value, value ? Event::sessionDidBecomeActive : Event::sessionDidResignActive);
    }

    static int onLock(sd_bus_message*, void* self, sd_bus_error*) {
        static_cast<Bus*>(self)->setLocked(true);
        return 0;
    }
    static int onUnlock(sd_bus_message*, void* self, sd_bus_error*) {
        static_cast<Bus*>(self)->setLocked(false);
        return 0;
    }
    // Sent with true before the system sleeps and with false after it wakes. Only the event is
    // delivered; the session's lock and activity values stay as they are.
    static int onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) < 0) return 0;
        static_cast<Bus*>(self)->deliver(std::nullopt, std::nullopt, start ? Event::willSleep : Event::didWake);
        return 0;
    }
    // Reads the signal's three parts in the order they are sent: the interface name, the changed
    // properties with their values, and the names of those sent without one. The message is a
    // forward-only cursor, so each part must be used up before the next can be entered.
    static int onPropertiesChanged(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<Bus*>(data);
        const char* interface = nullptr;
        // The signal comes for any interface of the session object; only changes to the session
        // interface matter.
        if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, sessionInterface) != 0) return 0;
        if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
        // Entering returns 0 after the last entry, which ends the loop.
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(message, "s", &name) < 0) return 0;
            bool wanted = std::strcmp(name, "LockedHint") == 0 || std::strcmp(name, "Active") == 0;
            int value = 0;
            // A value of another type than Boolean is skipped, as is any other property.
            if (wanted && sd_bus_message_enter_container(message, 'v', "b") > 0) {
                if (sd_bus_message_read(message, "b", &value) < 0) return 0;
                sd_bus_message_exit_container(message);
                // Only two names get this far, so the first letter is enough to tell them apart.
                if (name[0] == 'L') self->setLocked(value != 0);
                else self->setActive(value != 0);
            } else if (sd_bus_message_skip(message, "v") < 0) {
                return 0;
            }
            // An entry can be left only when it is fully read, which is why unwanted values are
            // skipped explicitly above.
            if (sd_bus_message_exit_container(message) < 0) return 0;
        }
        if (sd_bus_message_exit_container(message) < 0) return 0;
        // Properties announced as changed without their value are read again.
        if (sd_bus_message_enter_container(message, 'a', "s") < 0) return 0;
        const char* name = nullptr;
        while (sd_bus_message_read(message, "s", &name) > 0) {
            if (std::strcmp(name, "LockedHint") == 0) {
                if (auto value = readBool(self->bus.get(), self->sessionPath, "LockedHint")) self->setLocked(*value);
            } else if (std::strcmp(name, "Active") == 0) {
                if (auto value = readBool(self->bus.get(), self->sessionPath, "Active")) self->setActive(*value);
            }
        }
        return 0;
    }

    // Passes this Bus to the library as the handlers' data, so the object must keep its address;
    // open() therefore holds it through a unique_ptr from the start.
    void subscribe(const char* path, const char* interface, const char* member, sd_bus_message_handler_t handler) {
        sd_bus_slot* slot = nullptr;
        // The sender is the login manager's name: the bus delivers only signals from its owner.
        int r = sd_bus_match_signal(bus.get(), &slot, service, path, interface, member, handler, this);
        if (r < 0) throw LogindUnavailable(std::string("cannot watch ") + member + ": " + std::strerror(-r));
        // The match lasts as long as its slot, so dropping the slot would end the subscription.
        slots.emplace_back(slot);
    }

    // Processes the bus until `wake` is written or the connection breaks.
    void run() {
        for (;;) {
            int r = sd_bus_process(bus.get(), nullptr);
            if (r < 0) {
                Log("lifecycle").error("The login manager's bus connection ended (", std::strerror(-r),
                                       "); the session's lock and sleep state is no longer followed");
                return;
            }
            // A positive result means something was handled and more may be waiting. Messages
            // already read into memory do not make the socket readable, so polling before the
            // queue is empty could leave them lying there.
            if (r > 0) continue;
            // Asked anew on each turn, because the events the bus waits for change, for instance
            // while output is pending.
            pollfd fds[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                             {wake.get(), POLLIN, 0}};
            uint64_t until = 0;
            int timeout = -1;
            // The library gives an absolute time in microseconds on the monotonic clock, with
            // UINT64_MAX for none; poll() then waits without limit.
            if (sd_bus_get_timeout(bus.get(), &until) >= 0 && until != UINT64_MAX) {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                uint64_t now = uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
                // Rounds up to whole milliseconds: 1500 microseconds left give (1500 + 999) / 1000
                // = 2. Rounding down would wake too early and spin until the deadline. A deadline
                // already past gives 0, which also avoids wrapping the unsigned subtraction.
                timeout = until <= now ? 0 : int((until - now + 999) / 1000);
            }
            // After an interruption both revents are still the zeros set above, so the loop simply
            // goes round again.
            if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }
};

// Each failure to connect, find a session, subscribe or make the eventfd throws LogindUnavailable,
// and the state built so far is released on the way out. No thread runs until all of this has
// succeeded.
std::unique_ptr<LogindSessionMonitor> LogindSessionMonitor::open(MainQueue& queue,
                                                                 const std::optional<std::string>& busAddress,
                                                                 const std::optional<std::string>& sessionId) {
    auto state = std::make_unique<Bus>();
    sd_bus* raw = nullptr;
    int r = 0;
    if (busAddress) {
        r = sd_bus_new(&raw);
        if (r >= 0) {
            // Owned before the next steps, so that a failure in one of them still releases the
            // connection.
            state->bus.reset(raw);
            r = sd_bus_set_address(raw, busAddress->c_str());
            // Makes the connection register with a message bus; otherwise it would be treated as a
            // direct link to a single peer.
            if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
            if (r >= 0) r = sd_bus_start(raw);
        }
    } else {
        r = sd_bus_open_system(&raw);
        if (r >= 0) state->bus.reset(raw);
    }
    if (r < 0) throw LogindUnavailable(std::string("no system bus: ") + std::strerror(-r));
    sd_bus* bus = state->bus.get();
    sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds);

    // Our own session first; a process started outside any (by the user's service manager) falls back
    // to the session its environment names.
    std::string failure;
    {
        BusError error;
        sd_bus_message* reply = nullptr;
        r = sd_bus_call_method(bus, service, managerPath, managerInterface, "GetSessionByPID", &error.error, &reply, "u",
                               uint32_t(getpid()));
        MessagePtr owned(reply);
        const char* path = nullptr;
        // The path points into the reply, so it is copied while the reply is still owned in this
        // block.
        if (r >= 0 && sd_bus_message_read(reply, "o", &path) >= 0) state->sessionPath = path;
        else failure = error.describe(r);
    }
    // Tried only when the lookup by process gave nothing. Its failure is appended, so the final
    // error names both attempts.
    if (state->sessionPath.empty() && sessionId && !sessionId->empty()) {
        BusError error;
        sd_bus_message* reply = nullptr;
        r = sd_bus_call_method(bus, service, managerPath, managerInterface, "GetSession", &error.error, &reply, "s",
                               sessionId->c_str());
        MessagePtr owned(reply);
        const char* path = nullptr;
        if (r >= 0 && sd_bus_message_read(reply, "o", &path) >= 0) state->sessionPath = path;
        else failure += "; session " + *sessionId + ": " + error.describe(r);
    }
    if (state->sessionPath.empty()) throw LogindUnavailable("the login manager gives no session for this process (" + failure + ")");

    // Signals that arrive during the blocking calls below stay queued in the connection until
    // run() processes them, and by then deliver is set.
    state->subscribe(state->sessionPath.c_str(), sessionInterface, "Lock", &Bus::onLock);
    state->subscribe(state->sessionPath.c_str(), sessionInterface, "Unlock", &Bus::onUnlock);
    state->subscribe(state->sessionPath.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                     &Bus::onPropertiesChanged);
    state->subscribe(managerPath, managerInterface, "PrepareForSleep", &Bus::onPrepareForSleep);
    // Read after subscribing, so that no change falls between the reading and the watching.
    state->locked = readBool(bus, state->sessionPath, "LockedHint");
    state->active = readBool(bus, state->sessionPath, "Active");

    // Close-on-exec keeps the descriptor out of programs the agent starts.
    state->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake.valid()) throw LogindUnavailable(std::string("no eventfd: ") + std::strerror(errno));
    return std::unique_ptr<LogindSessionMonitor>(new LogindSessionMonitor(queue, std::move(state)));
}

LogindSessionMonitor::LogindSessionMonitor(MainQueue& queue, std::unique_ptr<Bus> bus)
    : queue_(queue), bus_(std::move(bus)) {
    // A session the login manager lists is one whose login finished.
    shared_->session = ConsoleSession{bus_->active, true, bus_->locked};
    // A posted job may still be waiting in the queue when the monitor is destroyed; the weak
    // pointer then makes it do nothing.
    std::weak_ptr<Shared> weak = shared_;
    bus_->deliver = [&queue, weak](std::optional<bool> locked, std::optional<bool> active, std::optional<Event> event) {
        // Crosses from the bus thread to the main queue, so the snapshot is changed and the
        // observers are called there. The queue is held by reference and must outlive the
        // monitor's thread.
        queue.post([weak, locked, active, event] {
            auto shared = weak.lock();
            if (!shared) return;
            // The snapshot is updated before the observers run, so a handler that asks for
            // consoleSession() sees the new state. An empty value means that part did not change.
            if (locked) shared->session.screenIsLocked = locked;
            if (active) shared->session.onConsole = active;
            if (event) shared->observers.call(*event);
        });
    };
    // Started last, when deliver is set and the first snapshot is filled. The raw pointer stays
    // valid because the destructor joins the thread before the members are destroyed.
    thread_ = std::thread([bus = bus_.get()] { bus->run(); });
}

// The write has to come before the join: without a deadline the thread sleeps in poll()
// indefinitely and would never end by itself.
LogindSessionMonitor::~LogindSessionMonitor() {
    uint64_t one = 1;
    if (::write(bus_->wake.get(), &one, sizeof one) < 0) {
        // An eventfd write fails only when its counter is full, which one write cannot make it.
    }
    if (thread_.joinable()) thread_.join();
}

std::optional<SessionMonitor::ConsoleSession> LogindSessionMonitor::consoleSession() const { return shared_->session; }

Subscription LogindSessionMonitor::observe(std::function<void(Event)> handler) {
    return shared_->observers.add(std::move(handler));
}

const std::string& LogindSessionMonitor::sessionPath() const { return bus_->sessionPath; }

}  // namespace quendrift::platform
