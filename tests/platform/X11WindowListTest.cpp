// The X11 window list against a private Xvfb server: stacking order, kinds from EWMH types and
// states, opacity, override-redirect windows, owners from _NET_WM_PID or the X-Resource extension,
// and titles in COMPOUND_TEXT.

#include "platform/linux/x11/X11WindowList.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace quendrift::platform::x11 {
namespace {

using testing::TestWindow;
using Kind = X11WindowList::Kind;

// In the Korean cases both halves name the same characters: the right-half bytes C7 D1 B1 DB with
// the high bit cleared are 47 51 31 5B. The left-half case must switch back with ESC ( B before
// its "!", while a right-half set leaves ASCII in place, so " a" needs no switch.
TEST(CompoundText, DecodesTheSetsOfOldClientsTitles) {
    struct Case {
        const char* name;
        std::string text;
        std::string utf8;
    };
    // Undecodable input gives U+FFFD instead of failing the whole title: the two bytes A1 A1 of
    // the unknown set yield one, and so does the lone C7 at the end.
    const Case cases[] = {
        {"ASCII", "plain title", "plain title"},
        {"Latin-1 in the right half", "caf\xE9", "caf\xC3\xA9"},
        {"Korean in the right half", "\x1B$)C\xC7\xD1\xB1\xDB", "한글"},
        {"Korean in the left half", "\x1B$(C\x47\x51\x31\x5B\x1B(B!", "한글!"},
        {"back to ASCII after Korean", "\x1B$)C\xC7\xD1 a", "한 a"},
        {"Japanese", "\x1B$)B\xA4\xA2", "あ"},
        {"Cyrillic", "\x1B-L\xB4\xD0", "Да"},
        {"UTF-8 segment", "a\x1B%G\xE2\x9C\x93\x1B%@b", "a✓b"},
        {"unknown set", "\x1B$)Z\xA1\xA1x", "\xEF\xBF\xBDx"},
        {"cut in the middle of a character", "\x1B$)C\xC7", "\xEF\xBF\xBD"},
        {"direction sequences carry nothing", "\x9B" "1]ab\x9B]", "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(compoundTextToUtf8(c.text), c.utf8) << c.name;
}

class X11WindowListTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a body can count on
    // `server` being set.
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(1280, 720, why);
        if (!server) GTEST_SKIP() << why;
        connection = XcbConnection::open(server->display());
    }

    // The result points into `list` and dies when that vector is replaced; nullptr means the
    // window is not listed.
    const X11WindowList::Entry* find(const std::vector<X11WindowList::Entry>& list, std::uint32_t id) {
        auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.id == id; });
        return it == list.end() ? nullptr : &*it;
    }

    // Declared before `connection`, so that the connection is destroyed first, while its server
    // still exists.
    std::unique_ptr<testing::XvfbServer> server;
    std::shared_ptr<XcbConnection> connection;
};

TEST_F(X11WindowListTest, ListsEveryWindowFrontToBackWithItsKindOpacityAndOwner) {
    // 4242 is a made-up process ID, so an owner read from _NET_WM_PID can be told from getpid().
    TestWindow plain(server->display(), 10, 20, 300, 200, "plain", 4242);
    TestWindow dock(server->display(), 0, 0, 1280, 30, "dock", 4242);
    dock.setAtoms("_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DOCK"});
    TestWindow above(server->display(), 50, 50, 100, 100, "above", 4242);
    above.setAtoms("_NET_WM_STATE", {"_NET_WM_STATE_ABOVE"});
    TestWindow note(server->display(), 900, 40, 300, 80, "note", 4242);
    // The property lists types in order of preference: notification comes first and has to win
    // over the normal type after it.
    note.setAtoms("_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_NORMAL"});
    TestWindow faded(server->display(), 400, 300, 100, 100, "faded", 4242);
    // The largest 32-bit value means opaque: 0x40000000 / 0xFFFFFFFF is just above 0.25, hence the
    // tolerance in the check below.
    const std::uint32_t quarter = 0x40000000;
    faded.setProperty("_NET_WM_WINDOW_OPACITY", "CARDINAL", 32, &quarter, 1);
    // An old client: no _NET_WM_PID, its title in COMPOUND_TEXT only.
    TestWindow old(server->display(), 600, 300, 200, 100, "", 0);
    old.deleteProperty("_NET_WM_PID");
    old.deleteProperty("_NET_WM_NAME");
    const std::string korean = "\x1B$)C\xC7\xD1\xB1\xDB";
    old.setProperty("WM_NAME", "COMPOUND_TEXT", 8, korean.data(), std::uint32_t(korean.size()));
    TestWindow popup(server->display(), 700, 500, 50, 50, "popup", 4242);
    popup.makeOverrideRedirect();
    // A new window starts on top, so `plain`, made first, is at the bottom until now. Afterwards
    // the order from the front is plain, popup, old, faded, note, above, dock.
    plain.raise();

    X11WindowList reader(*connection);
    auto list = reader.read();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 7u);
    EXPECT_EQ(list->front().id, plain.id());  // raised last
    EXPECT_EQ((*list)[1].id, popup.id());
    EXPECT_EQ(list->back().id, dock.id());  // made first, never raised

    const auto* p = find(*list, plain.id());
    EXPECT_EQ(p->bounds, (Rect{{10, 20}, {300, 200}}));
    // No window manager has put the window into a frame, so frame and bounds agree and the window
    // is its own top level.
    EXPECT_EQ(p->frame, p->bounds);
    EXPECT_EQ(p->topLevel, plain.id());
    EXPECT_TRUE(p->viewable);
    EXPECT_EQ(p->kind, Kind::ordinary);
    EXPECT_EQ(p->layer(), 0);
    EXPECT_EQ(p->processID, 4242);
    EXPECT_EQ(p->title, "plain");
    EXPECT_DOUBLE_EQ(p->opacity, 1);

    EXPECT_EQ(find(*list, dock.id())->kind, Kind::dock);
    EXPECT_EQ(find(*list, above.id())->kind, Kind::above);
    EXPECT_EQ(find(*list, note.id())->kind, Kind::notification);
    EXPECT_GT(find(*list, note.id())->layer(), 0);
    EXPECT_NEAR(find(*list, faded.id())->opacity, 0.25, 1e-6);
    const auto* o = find(*list, popup.id());
    EXPECT_TRUE(o->overrideRedirect);
    EXPECT_EQ(o->kind, Kind::unmanaged);

    // The client that made the window is this test: the X-Resource extension names it.
    const auto* legacy = find(*list, old.id());
    EXPECT_EQ(legacy->processID, std::int32_t(getpid()));
    EXPECT_EQ(legacy->title, "한글");
    EXPECT_EQ(reader.owner(old.id()), std::int32_t(getpid()));
    EXPECT_FALSE(reader.managerRuns());

    old.destroy();
    // This replaces the list that p, o and legacy point into, so they must not be used from here
    // on.
    list = reader.read();
    ASSERT_TRUE(list);
    EXPECT_FALSE(find(*list, old.id()));
}

}  // namespace
}  // namespace quendrift::platform::x11
