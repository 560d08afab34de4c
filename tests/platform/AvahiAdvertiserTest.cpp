// The Avahi advertiser against a real daemon: the test starts its own D-Bus system bus and Avahi
// daemon (on loopback only) and watches the advertisement with avahi-browse. Where the daemon cannot
// run (not root, the tools missing, an Avahi daemon already running), that test is skipped and says why.

#include "platform/net/AvahiAdvertiser.hpp"

#include "support/ChildProcess.hpp"
#include "support/LogRecorder.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

extern char** environ;

namespace quendrift::platform {
namespace {

using testing::Child;

bool containsText(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }

// Sets an environment variable for the test's life, then restores it.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

const std::string busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

const std::string avahiConfig =
    "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
    "[wide-area]\nenable-wide-area=no\n"
    "[publish]\npublish-hinfo=no\npublish-workstation=no\n";

// libdbus reads the system bus address once per process, so the suite starts a private system bus
// before anything talks to D-Bus; the test starts an Avahi daemon on it.
class AvahiAdvertiserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new testing::TempDir;
        std::string socket = (dir->path() / "bus").string();
        std::string config = busConfig;
        config.replace(config.find("@SOCKET@"), 8, socket);
        std::ofstream(dir->path() / "bus.conf") << config;
        std::ofstream(dir->path() / "avahi.conf") << avahiConfig;
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) {
            busFailure = new std::string("dbus-daemon is not installed");
            return;
        }
        bus = new Child({"/usr/bin/dbus-daemon", "--config-file=" + (dir->path() / "bus.conf").string(), "--nofork",
                         "--print-address"});
        if (!bus->lineMatching([](auto& line) { return containsText(line, "unix:path="); })) {
            busFailure = new std::string("the private D-Bus daemon did not start");
            return;
        }
        environment = new ScopedEnvironment("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket);
    }
    static void TearDownTestSuite() {
        delete environment;
        delete bus;
        delete busFailure;
        delete dir;
    }

    void SetUp() override {
        if (busFailure) GTEST_SKIP() << *busFailure;
    }

    // Starts an Avahi daemon limited to loopback; why it cannot run here otherwise.
    std::optional<std::string> startAvahi() {
        if (geteuid() != 0) return "the Avahi daemon needs root to start";
        for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse"})
            if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
        if (Child({"/usr/sbin/avahi-daemon", "--check"}).exitCode() == 0)
            return "an Avahi daemon already runs on this machine";
        daemon = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/avahi-daemon", "--debug", "-f",
                                                                  (dir->path() / "avahi.conf").string(),
                                                                  "--no-drop-root", "--no-chroot", "--no-rlimits"});
        if (!daemon->lineMatching([](auto& line) { return containsText(line, "Server startup complete"); }))
            return "the Avahi daemon did not start here:\n" + daemon->transcript();
        return std::nullopt;
    }

    // Lines of `avahi-browse` for our service type, resolved, in its parsable form.
    static std::unique_ptr<Child> browse() {
        return std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/avahi-browse", "--resolve", "--parsable", "--no-db-lookup", "_quendrift._tcp"});
    }
    static std::function<bool(const std::string&)> event(const char* kind, const std::string& name) {
        return [kind, name](const std::string& line) { return line.rfind(kind, 0) == 0 && containsText(line, name); };
    }

    static inline testing::TempDir* dir = nullptr;
    static inline Child* bus = nullptr;
    static inline ScopedEnvironment* environment = nullptr;
    static inline std::string* busFailure = nullptr;
    std::unique_ptr<Child> daemon;
};

// One test, because two Avahi daemons cannot run side by side on one machine.
TEST_F(AvahiAdvertiserTest, WaitsForTheDaemonThenPublishesAndWithdraws) {
    testing::LogRecorder log;
    AvahiAdvertiser advertiser;
    const std::string name = "Quendrift-0a1b2c3d4e5f";
    advertiser.publish({name, "_quendrift._tcp", "local."}, 45873);
    EXPECT_TRUE(log.contains("the Avahi daemon is not running"));

    if (auto reason = startAvahi()) GTEST_SKIP() << "the rest needs an Avahi daemon: " << *reason;
    auto browser = browse();
    // Resolved: "=;lo;IPv4;<name>;_quendrift._tcp;local;<host>;127.0.0.1;45873;<TXT>"
    auto resolved = browser->lineMatching(event("=;", name));
    ASSERT_TRUE(resolved) << "the service was not seen; avahi-browse said:\n" << browser->transcript();
    std::vector<std::string> fields;
    std::stringstream split(*resolved);
    for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
    ASSERT_GE(fields.size(), 9u) << *resolved;
    EXPECT_EQ(fields[4], "_quendrift._tcp");
    EXPECT_EQ(fields[5], "local");
    EXPECT_EQ(fields[8], "45873");
    EXPECT_TRUE(fields.size() == 9 || fields[9].empty()) << "a TXT record was published: " << *resolved;

    advertiser.withdraw();
    EXPECT_TRUE(browser->lineMatching(event("-;", name))) << "the service was not withdrawn";

    const std::string next = "Quendrift-ffeeddccbbaa";
    advertiser.publish({next, "_quendrift._tcp", "local."}, 45873);
    EXPECT_TRUE(browser->lineMatching(event("=;", next)));
}

TEST(AvahiAdvertiserDeathTest, WithoutASystemBusLogsAndCarriesOn) {
    // In a process of its own: the bus address must be the first one libdbus ever reads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quendrift-test-bus", 1);
            bool logged = false;
            {
                testing::LogRecorder log;
                AvahiAdvertiser advertiser;
                advertiser.publish({"Quendrift-0123456789ab", "_quendrift._tcp", "local."}, 45873);
                advertiser.withdraw();
                advertiser.publish({"Quendrift-0123456789ac", "_quendrift._tcp", "local."}, 45873);
                logged = log.contains("cannot advertise on the local network");
            }
            std::exit(logged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quendrift::platform
