/*
 * Tests small helpers that face the system: process start times, the computer's name, link
 * opening, hot keys, QR codes, the home folder, leftover temporary files and UTF-8 repair. Where a
 * helper reads files, the test usually writes them into a temporary folder and passes that path
 * in. A few tests use the real /proc, a real child process or the process environment instead.
 */
#include "platform/linux/asio/AsioMainQueue.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/HomeDirectory.hpp"
#include "platform/Utf8.hpp"
#include "platform/linux/system/ProcRunningApplications.hpp"
#include "platform/QrCode.hpp"
#include "platform/linux/desktop/SpawnUrlOpener.hpp"
#include "platform/linux/system/SystemComputerName.hpp"
#include "platform/linux/x11/X11HotKeys.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace quendrift::platform {
namespace {

using testing::TempDir;

// Writing to the same path again replaces the old text, which the launch date test uses to change
// the boot time and the process.
void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string statLine(const std::string& comm, std::uint64_t startTicks) {
    // pid (comm) state, then fields 4…21, then starttime (22) and a few more.
    std::string line = "77 (" + comm + ") S";
    // Each filler equals its own field number, so a reader that is one field off returns 21 or 0
    // instead of the start ticks.
    for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
    return line + " " + std::to_string(startTicks) + " 0 0\n";
}

TEST(ProcRunningApplications, ReadsTheStartTimeWhateverTheCommandName) {
    EXPECT_EQ(ProcRunningApplications::startTicks(statLine("agent", 12345)), 12345u);
    // A command name can hold parentheses and spaces, so fields have to be counted from the last
    // closing parenthesis; the first one here would end the name after "odd".
    EXPECT_EQ(ProcRunningApplications::startTicks(statLine("odd) name (x", 99)), 99u);
    EXPECT_EQ(ProcRunningApplications::startTicks(statLine("with spaces", 5)), 5u);
    EXPECT_FALSE(ProcRunningApplications::startTicks("77 (short) S 1 2"));
    EXPECT_FALSE(ProcRunningApplications::startTicks("no parenthesis at all"));
    EXPECT_EQ(ProcRunningApplications::bootTime("cpu 1 2\nbtime 1700000000\nprocesses 3\n"), 1700000000);
    EXPECT_FALSE(ProcRunningApplications::bootTime("cpu 1 2\n"));
}

TEST(ProcRunningApplications, ALaunchDateStaysFixedForAProcessAndChangesWithItsId) {
    TempDir proc;
    writeFile(proc / "stat", "btime 1000000000\n");
    writeFile(proc / "77" / "stat", statLine("viewer", 500));
    ProcRunningApplications applications(proc.path());
    // The tick rate depends on the system, so it is asked for. At 100 ticks a second, 500 ticks
    // are 5 seconds and the expected date is 1000000005 − 978307200 = 21692805.
    long ticks = sysconf(_SC_CLK_TCK);
    auto first = applications.launchDate(77);
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(*first, 1000000000.0 + 500.0 / double(ticks) - 978307200.0);

    // Computed afresh, the date would now be 3 seconds later. The start ticks are still 500, so
    // the first date must be kept; when they become 900 below, the id stands for a new process and
    // gets a new date.
    writeFile(proc / "stat", "btime 1000000003\n");  // the wall clock was adjusted
    EXPECT_EQ(applications.launchDate(77), first) << "the same process keeps its date";

    writeFile(proc / "77" / "stat", statLine("other", 900));  // the id now names another process
    auto reused = applications.launchDate(77);
    ASSERT_TRUE(reused);
    EXPECT_NE(*reused, *first);
    EXPECT_FALSE(applications.launchDate(78));
    EXPECT_FALSE(applications.launchDate(-1));
}

TEST(ProcRunningApplications, KnowsTheAgentsOwnProcess) {
    ProcRunningApplications applications;
    EXPECT_EQ(applications.currentProcessID(), getpid());
    auto own = applications.launchDate(getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(applications.launchDate(getpid()), own);
}

TEST(SystemComputerName, ThePrettyNameWinsOverTheHostName) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    // The outer quotes are stripped and the other kind inside them stays; within double quotes a
    // backslash escapes a quote. An empty value counts as no name, the same as a missing key.
    const std::vector<Case> cases = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Mina's Laptop\"\n", "Mina's Laptop"},
        {"PRETTY_HOSTNAME='Work \"Box\"'\n", "Work \"Box\""},
        {"PRETTY_HOSTNAME=\"a\\\"b\"\n", "a\"b"},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"CHASSIS=desktop\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemComputerName::prettyHostname(c.text), c.name) << c.text;

    TempDir dir;
    writeFile(dir / "machine-info", "PRETTY_HOSTNAME=\"정원의 컴퓨터\"\n");
    EXPECT_EQ(SystemComputerName(dir / "machine-info").localizedName(), "정원의 컴퓨터");
    auto fallback = SystemComputerName(dir / "missing").localizedName();
    ASSERT_TRUE(fallback) << "the host name stands in";
    EXPECT_FALSE(fallback->empty());
}

TEST(SpawnUrlOpener, HandsTheLinkOverAsOneArgumentWithoutAShell) {
    TempDir dir;
    // `touch` stands in for the opener: it creates a file named exactly by its one argument.
    auto target = dir / "a b;touch injected$(id)&|.txt";
    SpawnUrlOpener opener("touch");
    ASSERT_TRUE(opener.open(target.string()));
    // The child may still be running when open returns, so the file is polled for up to 500 × 10
    // ms = 5 seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(target); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a real child process
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(dir / "injected"));

    EXPECT_FALSE(opener.open("--help")) << "a link is never read as an option";
    EXPECT_FALSE(opener.open(""));
    EXPECT_FALSE(SpawnUrlOpener("/nonexistent/opener").open("https://example.invalid"));
}

TEST(X11HotKeys, WithoutADisplayRegisteringReportsFailure) {
    const char* saved = std::getenv("DISPLAY");
    // Copied before the variable is removed, because the pointer from getenv may not stay valid
    // once the environment changes.
    std::string restore = saved ? saved : "";
    ::unsetenv("DISPLAY");
    AsioMainQueue queue;
    X11HotKeys hotKeys(queue);
    hotKeys.installHandler([](std::uint32_t) {});
    auto result = hotKeys.registerShortcut({'r', true, true, true, false}, 1);
    EXPECT_EQ(result.status, X11HotKeys::noDisplay);
    EXPECT_FALSE(result.registration);
    // Restores the variable for later tests in this process; if it was unset, it stays unset. The
    // checks above are EXPECT and not ASSERT, so a failed one still reaches this line.
    if (saved) ::setenv("DISPLAY", restore.c_str(), 1);
}

TEST(QrCode, EncodesAPairingLinkWithItsFinderPatternsAndDrawsItForATerminal) {
    const std::string link = "quendrift://192.168.1.20:45873/pair?fingerprint=" + std::string(64, 'a') +
                             "&code=" + std::string(32, 'b') + "&name=Mac";
    auto code = QrCode::encode(link);
    ASSERT_TRUE(code);
    EXPECT_EQ((code->size - 21) % 4, 0) << "a QR code is 21 + 4(version − 1) modules wide";
    // The three finder patterns: a dark ring, a light ring, a dark 3 × 3 centre.
    for (auto [x0, y0] : {std::pair{0, 0}, std::pair{code->size - 7, 0}, std::pair{0, code->size - 7}}) {
        // A pattern is 7 modules wide, so the far ones start at size − 7. Offsets 0, 1 and 3 along
        // the diagonal hit the dark ring, the light ring and the centre.
        EXPECT_TRUE(code->dark(x0, y0));
        EXPECT_FALSE(code->dark(x0 + 1, y0 + 1));
        EXPECT_TRUE(code->dark(x0 + 3, y0 + 3));
    }
    auto text = code->terminalText(2);
    // The margin of 2 adds 4 rows, and one text line draws two rows, rounded up: a code of 45
    // modules has 49 rows and takes 25 lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), (code->size + 4 + 1) / 2);
    EXPECT_FALSE(QrCode::encode(std::string(5000, 'x'))) << "too long for any QR code";
}

// A relative $HOME must never put the agent's private files under the folder it was started in.
TEST(HomeDirectory, OnlyAnAbsoluteFolderIsAHome) {
    // A null variable means unset. An absolute one wins over the account; otherwise the account's
    // folder is used, which must be absolute too, or there is no home.
    const struct {
        const char* name;
        const char* variable;
        std::optional<std::string> account;
        std::optional<std::filesystem::path> home;
    } cases[] = {
        {"absolute variable", "/home/ana", "/home/other", "/home/ana"},
        {"relative variable, account", "ana", "/home/ana", "/home/ana"},
        {"dot variable, account", ".", "/var/lib/ana", "/var/lib/ana"},
        {"empty variable, account", "", "/home/ana", "/home/ana"},
        {"unset variable, account", nullptr, "/home/ana", "/home/ana"},
        {"relative variable, relative account", "ana", "ana", std::nullopt},
        {"relative variable, no account", "ana", std::nullopt, std::nullopt},
        {"unset variable, empty account", nullptr, "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(homeDirectory(c.variable, c.account), c.home) << c.name;
}

TEST(AtomicFile, StaleTemporariesOfTheGivenNamesGoAndNothingElse) {
    TempDir dir;
    writeFileAtomically(dir / "kept.json", asBytes(std::string_view("{}")), 0600);
    // The pattern is a target name, then .tmp- and exactly 12 lower-case hex digits; the near
    // misses below each break one part of it.
    const struct {
        const char* name;
        bool removedByAny;     // with no prefix
        bool removedByPrefix;  // with the prefix "devices.json"
    } files[] = {
        {"devices.json.tmp-0123456789ab", true, true},
        {"identity.json.tmp-ffffffffffff", true, false},
        {"devices.json.tmp-0123456789AB", false, false},   // upper case is not ours
        {"devices.json.tmp-0123456789a", false, false},    // too short
        {"devices.json.tmp-0123456789abc", false, false},  // too long
        {".tmp-0123456789ab", false, false},               // no target name
        {"devices.json", false, false},
        {"notes.tmp-draft", false, false},
    };
    // The files are written anew in each pass because the first one removes two of them. Without a
    // prefix 2 go, with devices.json just 1, and kept.json must outlast both passes.
    for (bool byPrefix : {false, true}) {
        for (const auto& file : files) std::ofstream(dir / file.name) << "partial";
        std::size_t expected = 0;
        for (const auto& file : files) expected += byPrefix ? file.removedByPrefix : file.removedByAny;
        EXPECT_EQ(removeStaleTemporaries(dir.path(), byPrefix ? "devices.json" : ""), expected);
        for (const auto& file : files) {
            bool removed = byPrefix ? file.removedByPrefix : file.removedByAny;
            EXPECT_EQ(std::filesystem::exists(dir / file.name), !removed) << file.name << " prefix " << byPrefix;
        }
        EXPECT_TRUE(std::filesystem::exists(dir / "kept.json"));
    }
    EXPECT_EQ(removeStaleTemporaries(dir / "missing"), 0u);
}

// The computer's name goes to viewers inside JSON: it is made valid UTF-8 where it is read.
TEST(SystemComputerName, ANameInAnotherEncodingIsRepairedWhereItIsRead) {
    TempDir dir;
    std::ofstream(dir / "machine-info") << "PRETTY_HOSTNAME=\"Caf\xe9 Studio\"\n";
    // 0xE9 would start a three-byte sequence, but a space follows, so that one byte becomes U+FFFD
    // (EF BF BD) and the space stays.
    EXPECT_EQ(SystemComputerName(dir / "machine-info").localizedName(), "Caf\xEF\xBF\xBD Studio");
}

TEST(Utf8, OnlyWellFormedSequencesStay) {
    // Bad bytes are replaced one by one: the cut-short E2 82 gives two replacement characters, not
    // one, and F4 90 80 80 gives four. A replacement takes three bytes, so repaired text can be up
    // to three times as long as its input.
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii and hangul", "Mac \xED\x95\x9C", "Mac \xED\x95\x9C"},
        {"latin-1 byte", "Caf\xe9", "Caf\xEF\xBF\xBD"},
        {"stray continuation", "\x80x", "\xEF\xBF\xBDx"},
        {"cut short", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"emoji", "\xF0\x9F\x93\xB1", "\xF0\x9F\x93\xB1"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::repaired(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace quendrift::platform
