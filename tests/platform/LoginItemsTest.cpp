/*
 * Checks a login item that is kept as a desktop entry file in an autostart folder. Registering
 * writes the file, unregistering deletes it, and the status is judged from what the file says at
 * that moment, so tests rewrite it between calls and expect the answer to follow. The Exec line is
 * checked in both directions: execValue writes an argument list and parseExec must give the same
 * list back. The last test needs no file: it works on the environment of the test process itself.
 */
#include "platform/linux/desktop/XdgAutostartLoginItems.hpp"
#include "platform/sim/RecordingUrlOpener.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quendrift::platform {
namespace {

using Status = LoginItems::Status;
using testing::TempDir;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// not as an error.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The temporary stream is closed at the end of its statement, so
// a status() call right after sees the whole text.
void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Gives each test its own folder. dir must stay declared before folder, which is built from it.
// The opener is shared with the items, so a test can look up afterwards what was opened. The space
// in the folder name matters to the settings test, which expects it as %20.
struct Autostart {
    TempDir dir;
    std::shared_ptr<sim::RecordingUrlOpener> opener = std::make_shared<sim::RecordingUrlOpener>();
    std::filesystem::path folder = dir / "config with space" / "autostart";
    XdgAutostartLoginItems items(const std::optional<std::filesystem::path>& executable) {
        return XdgAutostartLoginItems(folder, executable, false, opener);
    }
};

TEST(XdgAutostartLoginItems, RegisteringAndUnregisteringCreateAndRemoveTheEntry) {
    // Each path carries characters that some layer of the Exec line treats specially: spaces,
    // percent signs that look like field codes, quotes, $, backticks, backslashes, non-ASCII text
    // and shell operators.
    const std::vector<std::string> paths = {
        "/opt/quendrift/bin/quendrift-agent",
        "/home/user/My Apps/quendrift agent",
        "/home/user/100% done/%u %f %%/agent",
        R"(/tmp/quotes "and" 'single' $HOME `date` back\slash\\two/agent)",
        "/tmp/세 번째 화면/agent;rm -rf ~|&<>*?#()~",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        // A fresh folder for each path, or the first status check could meet the entry of the path
        // before.
        Autostart fixture;
        auto items = fixture.items(std::filesystem::path(path));
        EXPECT_EQ(items.status(), Status::notRegistered);

        items.registerItem();
        ASSERT_TRUE(std::filesystem::exists(items.entryFile()));
        EXPECT_EQ(items.status(), Status::enabled) << readFile(items.entryFile());

        // Read back as a desktop would: the command is env, the marker, and exactly the path.
        std::string text = readFile(items.entryFile());
        // The leading newline ties the match to the start of a line, so a key such as TryExec=
        // cannot match. The 6 skips the newline and "Exec=".
        auto execLine = text.substr(text.find("\nExec=") + 6);
        execLine = execLine.substr(0, execLine.find('\n'));
        auto arguments = XdgAutostartLoginItems::parseExec(execLine);
        ASSERT_TRUE(arguments);
        EXPECT_EQ(*arguments, (std::vector<std::string>{"env", "QUENDRIFT_LAUNCHED_AT_LOGIN=1", path}));

        items.unregisterItem();
        EXPECT_FALSE(std::filesystem::exists(items.entryFile()));
        EXPECT_EQ(items.status(), Status::notRegistered);
    }
}

TEST(XdgAutostartLoginItems, ExecValuesFollowTheQuotingAndEscapingRules) {
    struct Case {
        std::vector<std::string> arguments;
        std::string written;
    };
    // Two layers of escaping are at work. Quoting first puts a backslash before ", `, $ and \,
    // then the desktop entry's string rule doubles each backslash: a quote becomes \" and then
    // \\", and one backslash ends as four. A percent sign is doubled instead. In the tab case the
    // argument holds a real tab, while the written form holds a backslash and a t.
    const std::vector<Case> cases = {
        {{"/bin/agent"}, R"("/bin/agent")"},
        {{"a b"}, R"("a b")"},
        {{"50%"}, R"("50%%")"},
        {{R"(say "hi")"}, R"("say \\"hi\\"")"},
        {{"$x `y`"}, R"("\\$x \\`y\\`")"},
        {{R"(back\slash)"}, R"("back\\\\slash")"},
        {{"tab\there"}, R"("tab\there")"},
        {{"env", "K=1", "/p"}, R"("env" "K=1" "/p")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(XdgAutostartLoginItems::execValue(c.arguments), c.written);
        EXPECT_EQ(XdgAutostartLoginItems::parseExec(c.written), c.arguments);
    }
}

TEST(XdgAutostartLoginItems, ParsingRefusesWhatItCannotReadExactly) {
    // In turn: a quote that never closes, a field code a launcher would replace, an unknown
    // escape, and a backslash with nothing after it. Each must give no result rather than a guess.
    for (std::string bad : {R"("unterminated)", "field %u code", R"("bad \q escape")", R"(trailing\)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(XdgAutostartLoginItems::parseExec(bad));
    }
    // Unquoted words are accepted, and a run of spaces separates them without an empty argument in
    // between.
    EXPECT_EQ(XdgAutostartLoginItems::parseExec("plain  words"), (std::vector<std::string>{"plain", "words"}));
}

TEST(XdgAutostartLoginItems, TheUsersSwitchAndForeignEntriesDecideTheStatus) {
    Autostart fixture;
    std::filesystem::path agent = "/usr/lib/quendrift/agent";
    auto items = fixture.items(agent);
    items.registerItem();
    std::string entry = readFile(items.entryFile());

    // The Exec line still names our agent, so the status must say that the user switched the entry
    // off, not that it is missing.
    writeFile(items.entryFile(), entry + "Hidden=true\n");
    EXPECT_EQ(items.status(), Status::requiresApproval);

    std::string disabled = entry;
    // 30 is the length of the searched text. Were the key missing from the entry, replace would
    // throw and the test would fail.
    disabled.replace(disabled.find("X-GNOME-Autostart-enabled=true"), 30, "X-GNOME-Autostart-enabled=false");
    writeFile(items.entryFile(), disabled);
    EXPECT_EQ(items.status(), Status::requiresApproval);

    // This entry is switched on but starts another path, so it does not count as registered.
    // Registering then writes over it.
    writeFile(items.entryFile(), XdgAutostartLoginItems::entryText("/old/place/agent"));
    EXPECT_EQ(items.status(), Status::notRegistered) << "an entry of another installation is not ours";
    items.registerItem();
    EXPECT_EQ(items.status(), Status::enabled);
}

TEST(XdgAutostartLoginItems, WithoutItsOwnPathTheAgentIsNotFoundAndCannotRegister) {
    Autostart fixture;
    auto items = fixture.items(std::nullopt);
    EXPECT_EQ(items.status(), Status::notFound);
    EXPECT_THROW(items.registerItem(), LoginItems::Error);

    // A line break would end the Exec line early, so such a path is refused, and no file may be
    // left behind.
    auto broken = fixture.items(std::filesystem::path("/tmp/line\nbreak/agent"));
    EXPECT_THROW(broken.registerItem(), LoginItems::Error);
    EXPECT_FALSE(std::filesystem::exists(broken.entryFile()));
}

TEST(XdgAutostartLoginItems, UnregisteringWithoutAnEntryIsNoFailure) {
    Autostart fixture;
    auto items = fixture.items(std::filesystem::path("/bin/agent"));
    EXPECT_NO_THROW(items.unregisterItem());
}

TEST(XdgAutostartLoginItems, SettingsShowTheAutostartFolder) {
    Autostart fixture;
    auto items = fixture.items(std::filesystem::path("/bin/agent"));
    items.openSettings();
    ASSERT_EQ(fixture.opener->opened().size(), 1u);
    // Only the fixture's part of the path is written percent-encoded here, so the temporary
    // directory's own path must need no encoding.
    EXPECT_EQ(fixture.opener->opened()[0], "file://" + (fixture.dir.path() / "config%20with%20space/autostart").string());
}

TEST(XdgAutostartLoginItems, TheLoginMarkerIsTakenFromTheEnvironment) {
    ::setenv(XdgAutostartLoginItems::loginMarker, "1", 1);
    // Taking the marker also removes it, so a second call answers false. Only the value "1"
    // counts: "yes" is refused below.
    EXPECT_TRUE(XdgAutostartLoginItems::takeLoginMarker());
    EXPECT_EQ(std::getenv(XdgAutostartLoginItems::loginMarker), nullptr) << "children must not inherit it";
    EXPECT_FALSE(XdgAutostartLoginItems::takeLoginMarker());
    ::setenv(XdgAutostartLoginItems::loginMarker, "yes", 1);
    EXPECT_FALSE(XdgAutostartLoginItems::takeLoginMarker());
}

}  // namespace
}  // namespace quendrift::platform
