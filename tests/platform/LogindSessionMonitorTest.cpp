// The session monitor against a login manager of the test's own: a private D-Bus daemon, and on it a
// small stand-in that owns the login manager's name and speaks its session interface. Where the
// daemon cannot start, the tests are skipped and say why.

#include "platform/linux/logind/LogindSessionMonitor.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/Owned.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quendrift::platform {
namespace {

using Event = SessionMonitor::Event;
using testing::Child;

const std::string busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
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

constexpr const char* sessionPath = "/org/freedesktop/login1/session/_31";

// A connection of the test's own to the private bus.
using Bus = platform::Owned<sd_bus, sd_bus_flush_close_unref>;

Bus connect(const std::string& address) {
    Bus bus;
    if (sd_bus_new(platform::outParam(bus)) < 0) return nullptr;
    if (sd_bus_set_address(bus.get(), address.c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
        sd_bus_start(bus.get()) < 0)
        return nullptr;
    return bus;
}

// The login manager's stand-in: one session ("31", at sessionPath), its state, and the signals a test
// asks for. It serves the bus on a thread of its own; `perform` runs a step there and waits for it.
class FakeLoginManager {
public:
    FakeLoginManager(const std::string& address, bool locked, bool active, bool knowsOurPid = true)
        : locked_(locked), active_(active), knowsOurPid_(knowsOurPid) {
        bus_ = connect(address);
        if (!bus_) throw std::runtime_error("cannot connect to the private bus");
        sd_bus_add_object_vtable(bus_.get(), nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 managerTable, this);
        sd_bus_add_object_vtable(bus_.get(), nullptr, sessionPath, "org.freedesktop.login1.Session", sessionTable, this);
        if (sd_bus_request_name(bus_.get(), "org.freedesktop.login1", 0) < 0)
            throw std::runtime_error("cannot own the login manager's name");
        wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        thread_ = std::thread([this] { run(); });
    }
    ~FakeLoginManager() {
        stop_ = true;
        uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }

    void perform(std::function<void(sd_bus*)> step) {
        std::promise<void> done;
        {
            std::lock_guard lock(mutex_);
            steps_.push_back([&] {
                step(bus_.get());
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
            if (argument) sd_bus_emit_signal(bus, path, interface, member, "b", int(*argument));
            else sd_bus_emit_signal(bus, path, interface, member, "");
        });
    }
    void lock() { signal(sessionPath, "org.freedesktop.login1.Session", "Lock"); }
    void unlock() { signal(sessionPath, "org.freedesktop.login1.Session", "Unlock"); }
    void prepareForSleep(bool start) {
        signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", start);
    }
    void setActive(bool active) {
        perform([=, this](sd_bus* bus) {
            active_ = active;
            sd_bus_emit_properties_changed(bus, sessionPath, "org.freedesktop.login1.Session", "Active", nullptr);
        });
    }
    void setLockedHint(bool locked) {
        perform([=, this](sd_bus* bus) {
            locked_ = locked;
            sd_bus_emit_properties_changed(bus, sessionPath, "org.freedesktop.login1.Session", "LockedHint", nullptr);
        });
    }

private:
    static int getSessionByPid(sd_bus_message* call, void* data, sd_bus_error* error) {
        uint32_t pid = 0;
        sd_bus_message_read(call, "u", &pid);
        if (!static_cast<FakeLoginManager*>(data)->knowsOurPid_ || pid != uint32_t(getpid()))
            return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID", "PID does not belong to any session");
        return sd_bus_reply_method_return(call, "o", sessionPath);
    }
    static int getSession(sd_bus_message* call, void*, sd_bus_error* error) {
        const char* id = nullptr;
        sd_bus_message_read(call, "s", &id);
        if (std::strcmp(id, "31") != 0) return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchSession", "No such session");
        return sd_bus_reply_method_return(call, "o", sessionPath);
    }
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
                steps.swap(steps_);
            }
            for (auto& step : steps) step();
            int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) return;
            if (r > 0) continue;
            uint64_t drained = 0;
            pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), short(sd_bus_get_events(bus_.get())), 0},
                             {wake_.get(), POLLIN, 0}};
            poll(fds, 2, 100);
            (void)!::read(wake_.get(), &drained, sizeof drained);
        }
    }

    Bus bus_;
    bool locked_;
    bool active_;
    bool knowsOurPid_;
    platform::FileDescriptor wake_;  // closed before the bus goes
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::function<void()>> steps_;
    std::thread thread_;
};

class LogindSessionMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        std::string socket = (dir.path() / "bus").string();
        std::string config = busConfig;
        config.replace(config.find("@SOCKET@"), 8, socket);
        std::ofstream(dir.path() / "bus.conf") << config;
        daemon = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" + (dir.path() / "bus.conf").string(), "--nofork", "--print-address"});
        if (!daemon->lineMatching([](auto& line) { return line.find("unix:path=") != std::string::npos; }))
            GTEST_SKIP() << "the private D-Bus daemon did not start:\n" << daemon->transcript();
        address = "unix:path=" + socket;
    }

    std::unique_ptr<LogindSessionMonitor> openMonitor(const std::optional<std::string>& sessionId = std::nullopt) {
        auto monitor = LogindSessionMonitor::open(queue, address, sessionId);
        subscription = monitor->observe([this](Event event) { events.push_back(event); });
        return monitor;
    }
    // Waits on the queue until `count` events arrived in all.
    bool waitForEvents(std::size_t count) {
        return queue.runUntil([&] { return events.size() >= count; });
    }

    testing::TempDir dir;
    std::unique_ptr<Child> daemon;
    std::string address;
    sim::ManualQueue queue;
    std::vector<Event> events;
    Subscription subscription;
};

TEST_F(LogindSessionMonitorTest, ReadsTheSessionsStateAtTheStart) {
    struct Case {
        bool locked, active, knowsOurPid;
        std::optional<std::string> sessionId;
    };
    for (const auto& c : std::vector<Case>{
             {false, true, true, std::nullopt},
             {true, false, true, std::nullopt},
             // Outside any session: the session the environment names.
             {true, true, false, "31"},
         }) {
        SCOPED_TRACE(::testing::Message() << "locked " << c.locked << " active " << c.active);
        FakeLoginManager manager(address, c.locked, c.active, c.knowsOurPid);
        auto monitor = openMonitor(c.sessionId);
        EXPECT_EQ(monitor->sessionPath(), sessionPath);
        EXPECT_EQ(monitor->consoleSession(), (SessionMonitor::ConsoleSession{c.active, true, c.locked}));
    }
}

TEST_F(LogindSessionMonitorTest, SaysWhyItCannotWatch) {
    struct Case {
        const char* name;
        bool managerRuns;
        std::optional<std::string> sessionId;
        const char* reason;
    };
    for (const auto& c : std::vector<Case>{
             {"no login manager", false, std::nullopt, "ServiceUnknown"},
             {"no session for us or the named one", true, "7", "No such session"},
         }) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeLoginManager> manager;
        if (c.managerRuns) manager = std::make_unique<FakeLoginManager>(address, false, true, false);
        try {
            LogindSessionMonitor::open(queue, address, c.sessionId);
            ADD_FAILURE() << "opened";
        } catch (const LogindUnavailable& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(LogindSessionMonitor::open(queue, "unix:path=" + (dir.path() / "none").string()), LogindUnavailable);
}

TEST_F(LogindSessionMonitorTest, DeliversLockSleepAndSwitchesWithTheStateUpdatedFirst) {
    FakeLoginManager manager(address, false, true);
    auto monitor = openMonitor();
    std::vector<std::optional<SessionMonitor::ConsoleSession>> seen;
    auto alsoState = monitor->observe([&](Event) { seen.push_back(monitor->consoleSession()); });

    struct Step {
        const char* name;
        std::function<void()> act;
        std::optional<Event> event;  // none: nothing new arrives
        SessionMonitor::ConsoleSession after;
    };
    for (const auto& step : std::vector<Step>{
             {"lock", [&] { manager.lock(); }, Event::screenIsLocked, {true, true, true}},
             // The locker's hint after the request tells nothing new.
             {"locked hint", [&] { manager.setLockedHint(true); }, std::nullopt, {true, true, true}},
             {"unlock", [&] { manager.unlock(); }, Event::screenIsUnlocked, {true, true, false}},
             {"sleep", [&] { manager.prepareForSleep(true); }, Event::willSleep, {true, true, false}},
             {"wake", [&] { manager.prepareForSleep(false); }, Event::didWake, {true, true, false}},
             {"switched away", [&] { manager.setActive(false); }, Event::sessionDidResignActive, {false, true, false}},
             {"switched back", [&] { manager.setActive(true); }, Event::sessionDidBecomeActive, {true, true, false}},
             // A locker that locks by itself shows only in its hint, which the monitor reads again.
             {"locked by the locker", [&] { manager.setLockedHint(true); }, Event::screenIsLocked, {true, true, true}},
         }) {
        SCOPED_TRACE(step.name);
        std::size_t before = events.size();
        step.act();
        if (step.event) {
            ASSERT_TRUE(waitForEvents(before + 1));
            EXPECT_EQ(events.back(), *step.event);
            EXPECT_EQ(seen.back(), step.after);
        } else {
            // A later signal proves that the earlier one was handled.
            manager.prepareForSleep(false);
            ASSERT_TRUE(waitForEvents(before + 1));
            EXPECT_EQ(events.back(), Event::didWake);
        }
        EXPECT_EQ(monitor->consoleSession(), step.after);
    }
}

TEST_F(LogindSessionMonitorTest, IgnoresSignalsFromAnotherSenderThanTheLoginManager) {
    FakeLoginManager manager(address, false, true);
    auto monitor = openMonitor();
    Bus owned = connect(address);
    ASSERT_NE(owned, nullptr);
    sd_bus* impostor = owned.get();
    sd_bus_emit_signal(impostor, sessionPath, "org.freedesktop.login1.Session", "Lock", "");
    sd_bus_emit_signal(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", 1);
    // A call answered by the bus: it has routed the impostor's signals before the login manager's next one.
    platform::Owned<sd_bus_message, sd_bus_message_unref> reply;
    sd_bus_call_method(impostor, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                       nullptr, platform::outParam(reply), "");
    manager.unlock();  // already unlocked: nothing
    manager.prepareForSleep(false);
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events, std::vector<Event>{Event::didWake});
    EXPECT_EQ(monitor->consoleSession()->screenIsLocked, false);
}

TEST_F(LogindSessionMonitorTest, StopsCleanlyAndDeliversNothingAfterItIsGone) {
    FakeLoginManager manager(address, false, true);
    auto monitor = openMonitor();
    manager.lock();
    // The monitor's thread is joined here: whatever it delivered is on the queue now, and nothing
    // more can come.
    monitor.reset();
    queue.runUntilIdle();  // a delivery that still waited on the queue
    manager.unlock();
    queue.runUntilIdle();
    EXPECT_LE(events.size(), 1u);
}

}  // namespace
}  // namespace quendrift::platform
