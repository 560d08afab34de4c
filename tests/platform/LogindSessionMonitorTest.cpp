// The session monitor against a login manager of the test's own (support/FakeLoginManager.hpp). Where
// the private bus cannot start, the tests are skipped and say why.

#include "platform/linux/logind/LogindSessionMonitor.hpp"

#include "platform/Owned.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "support/FakeLoginManager.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <vector>

namespace quendrift::platform {
namespace {

using Event = SessionMonitor::Event;
using testing::Bus;
using testing::FakeLoginManager;
constexpr const char* sessionPath = testing::loginSessionPath;
Bus connect(const std::string& address) { return testing::connectToBus(address); }

class LogindSessionMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus = testing::PrivateBus::start(dir, why);
        if (!bus) GTEST_SKIP() << why;
        address = bus->address();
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
    std::unique_ptr<testing::PrivateBus> bus;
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
