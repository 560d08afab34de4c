#pragma once

// A login manager of the test's own: a private D-Bus daemon, and on it a small stand-in that owns the
// login manager's name and speaks its session interface, for the session monitor's tests and for the
// built agent (its DBUS_SYSTEM_BUS_ADDRESS names the private bus, XDG_SESSION_ID the session "31").

#include "platform/FileDescriptor.hpp"
#include "platform/Owned.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quendrift::testing {

inline const std::string busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Both lookup methods of the manager answer with this path, and the signals and property changes
// of the session are sent from it.
inline constexpr const char* loginSessionPath = "/org/freedesktop/login1/session/_31";

// A connection of the test's own to the private bus.
using Bus = platform::Owned<sd_bus, sd_bus_flush_close_unref>;

inline Bus connectToBus(const std::string& address) {
    Bus bus;
    if (sd_bus_new(platform::outParam(bus)) < 0) return nullptr;
    // The address and the bus-client flag have to be set before the start: the flag makes sd-bus
    // say Hello to the daemon, which gives the connection its unique name.
    if (sd_bus_set_address(bus.get(), address.c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
        sd_bus_start(bus.get()) < 0)
        return nullptr;
    return bus;
}

// A private D-Bus daemon listening in `dir`; nullptr with the reason when it is missing or does not start.
class PrivateBus {
public:
    static std::unique_ptr<PrivateBus> start(const TempDir& dir, std::string& why) {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) {
            why = "dbus-daemon is not installed";
            return nullptr;
        }
        std::string socket = (dir.path() / "bus").string();
        std::string config = busConfig;
        // 8 is the length of "@SOCKET@".
        config.replace(config.find("@SOCKET@"), 8, socket);
        // The temporary stream closes at the end of this statement, so the configuration is on
        // disk before the daemon reads it.
        std::ofstream(dir.path() / "bus.conf") << config;
        // The constructor is private, which rules out std::make_unique.
        std::unique_ptr<PrivateBus> bus(new PrivateBus);
        // With --nofork the daemon stays the process that Child started, so destroying the Child
        // ends it.
        bus->daemon_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" + (dir.path() / "bus.conf").string(), "--nofork", "--print-address"});
        // The daemon prints its address once it listens, so a matching line means that clients can
        // connect. On failure `bus` goes out of scope and its Child stops the process.
        if (!bus->daemon_->lineMatching([](auto& line) { return line.find("unix:path=") != std::string::npos; })) {
            why = "the private D-Bus daemon did not start:\n" + bus->daemon_->transcript();
            return nullptr;
        }
        bus->address_ = "unix:path=" + socket;
        return bus;
    }
    const std::string& address() const { return address_; }

private:
    PrivateBus() = default;
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

// The login manager's stand-in: one session ("31", at loginSessionPath), its state, and the signals a
// test asks for. It serves the bus on a thread of its own; `perform` runs a step there and waits for it.
// `knowsOurPid`: the session is that of the test's own process (else only of the name "31").
class FakeLoginManager {
public:
    FakeLoginManager(const std::string& address, bool locked, bool active, bool knowsOurPid = true)
        : locked_(locked), active_(active), knowsOurPid_(knowsOurPid) {
        bus_ = connectToBus(address);
        if (!bus_) throw std::runtime_error("cannot connect to the private bus");
        // The objects are registered before the name is requested, so a client that sees the name
        // also finds them. `this` comes back as the `data` of the callbacks.
        sd_bus_add_object_vtable(bus_.get(), nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 managerTable, this);
        sd_bus_add_object_vtable(bus_.get(), nullptr, loginSessionPath, "org.freedesktop.login1.Session", sessionTable, this);
        if (sd_bus_request_name(bus_.get(), "org.freedesktop.login1", 0) < 0)
            throw std::runtime_error("cannot own the login manager's name");
        // Non-blocking, because run() also reads it after a wakeup that came from the bus or the
        // timeout, when there is nothing to read.
        wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // Started last: from here on the bus is used on this thread alone, so the setup above
        // needs no lock.
        thread_ = std::thread([this] { run(); });
    }
    ~FakeLoginManager() {
        // Set before the wakeup, so that the woken thread finds it and leaves its loop.
        stop_ = true;
        uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }

    // The queued step refers to this call's locals, which is sound because the call waits until
    // the step has run. Never call it from within a step: the thread would wait for itself.
    void perform(std::function<void(sd_bus*)> step) {
        std::promise<void> done;
        {
            std::lock_guard lock(mutex_);
            steps_.push_back([&] {
                step(bus_.get());
                // Sends out what the step queued, so that the signal has left this connection when
                // perform() returns.
                sd_bus_flush(bus_.get());
                done.set_value();
            });
        }
        uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        done.get_future().wait();
    }
    void signal(const char* path, const char* interface, const char* member, std::optional<bool> argument = {}) {
        perform([=](sd_bus* bus) {
            // sd-bus takes a "b" argument as an int, hence the conversion.
            if (argument) sd_bus_emit_signal(bus, path, interface, member, "b", int(*argument));
            else sd_bus_emit_signal(bus, path, interface, member, "");
        });
    }
    void lock() { signal(loginSessionPath, "org.freedesktop.login1.Session", "Lock"); }
    void unlock() { signal(loginSessionPath, "org.freedesktop.login1.Session", "Unlock"); }
    void prepareForSleep(bool start) {
        signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", start);
    }
    void setActive(bool active) {
        perform([=, this](sd_bus* bus) {
            // Set before the signal: Active is declared as EMITS_CHANGE, so sd-bus calls
            // property() for the new value and sends it along.
            active_ = active;
            sd_bus_emit_properties_changed(bus, loginSessionPath, "org.freedesktop.login1.Session", "Active", nullptr);
        });
    }
    void setLockedHint(bool locked) {
        perform([=, this](sd_bus* bus) {
            locked_ = locked;
            // LockedHint is declared as EMITS_INVALIDATION, so the signal carries its name without
            // a value; a client has to read the property again to learn the new state.
            sd_bus_emit_properties_changed(bus, loginSessionPath, "org.freedesktop.login1.Session", "LockedHint", nullptr);
        });
    }

private:
    // Another process, such as the built agent, gets the error even when knowsOurPid_ is set, and
    // has to look the session up by its ID.
    static int getSessionByPid(sd_bus_message* call, void* data, sd_bus_error* error) {
        uint32_t pid = 0;
        sd_bus_message_read(call, "u", &pid);
        if (!static_cast<FakeLoginManager*>(data)->knowsOurPid_ || pid != uint32_t(getpid()))
            return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID", "PID does not belong to any session");
        return sd_bus_reply_method_return(call, "o", loginSessionPath);
    }
    static int getSession(sd_bus_message* call, void*, sd_bus_error* error) {
        const char* id = nullptr;
        sd_bus_message_read(call, "s", &id);
        if (std::strcmp(id, "31") != 0) return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchSession", "No such session");
        return sd_bus_reply_method_return(call, "o", loginSessionPath);
    }
    // One getter serves both properties of sessionTable and tells them apart by name.
    static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* data,
                        sd_bus_error*) {
        auto* self = static_cast<FakeLoginManager*>(data);
        return sd_bus_message_append(reply, "b", int(std::strcmp(name, "Active") == 0 ? self->active_ : self->locked_));
    }
    static inline const sd_bus_vtable managerTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetSessionByPID", "u", "o", getSessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetSession", "s", "o", getSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    static inline const sd_bus_vtable sessionTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("LockedHint", "b", property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        SD_BUS_PROPERTY("Active", "b", property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_SIGNAL("Lock", "", 0),
        SD_BUS_SIGNAL("Unlock", "", 0),
        SD_BUS_VTABLE_END,
    };

    void run() {
        while (!stop_) {
            std::vector<std::function<void()>> steps;
            {
                std::lock_guard lock(mutex_);
                // The steps are taken out under the lock and run without it, so other threads can
                // queue more meanwhile.
                steps.swap(steps_);
            }
            for (auto& step : steps) step();
            int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) return;
            // A positive result means that a message was handled and more may be waiting, so the
            // loop goes round again before it sleeps.
            if (r > 0) continue;
            uint64_t drained = 0;
            pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), short(sd_bus_get_events(bus_.get())), 0},
                             {wake_.get(), POLLIN, 0}};
            // The timeout bounds each sleep to 100 ms. Draining the eventfd afterwards loses no
            // step: perform() queues before it writes, and the loop looks at the queue again after
            // this read.
            poll(fds, 2, 100);
            (void)!::read(wake_.get(), &drained, sizeof drained);
        }
    }

    Bus bus_;
    // After construction this and active_ are read and changed on the bus thread alone, so they
    // need no lock.
    bool locked_;
    bool active_;
    bool knowsOurPid_;
    platform::FileDescriptor wake_;  // closed before the bus goes
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::function<void()>> steps_;
    std::thread thread_;
};

}  // namespace quendrift::testing
