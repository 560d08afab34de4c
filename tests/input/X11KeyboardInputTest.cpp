// The X11 keyboard layer on a private Xvfb server with an English and a Korean layout: keys with
// modifiers, text in and outside the current layout typed through spare key codes with the map put
// back afterwards, the layouts as input sources, and the focused window.

#include "platform/linux/x11/X11KeyboardInput.hpp"
#include "platform/sim/ManualQueue.hpp"

#include "support/InputRecorder.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
// The XKB header names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace quendrift {
namespace {

using platform::KeyboardInput;
using platform::x11::X11KeyboardInput;

constexpr std::int32_t application = 4321;

class X11KeyboardInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(1280, 720, why);
        if (!server) GTEST_SKIP() << why;
        connection = platform::x11::XcbConnection::open(server->display());
        // The 104-key Korean variant: the plain one gives every key the same symbols as the English
        // layout, and the server folds such groups into one.
        if (!testing::setKeyboardLayouts(server->display(), "us,kr", ",kr104", why)) GTEST_SKIP() << why;
        keyboard = std::make_shared<X11KeyboardInput>(
            connection, [this](double, std::function<void()> job) { pending.push_back(std::move(job)); });
        ASSERT_TRUE(keyboard->trusted()) << "Xvfb has XTEST and XKB";
    }
    void runPending() {
        for (auto& job : std::exchange(pending, {})) job();
    }

    std::unique_ptr<testing::XvfbServer> server;
    std::shared_ptr<platform::x11::XcbConnection> connection;
    std::shared_ptr<X11KeyboardInput> keyboard;
    std::vector<std::function<void()>> pending;
};

TEST_F(X11KeyboardInputTest, KeysArriveWithTheirModifiersAndNothingStaysHeld) {
    testing::InputRecorder recorder(server->display(), 0, 0, 400, 300, application);
    recorder.focus();
    ASSERT_TRUE(keyboard->key(30, KeyboardInput::shift));                        // A
    ASSERT_TRUE(keyboard->key(46, KeyboardInput::control));                      // c
    ASSERT_TRUE(keyboard->key(30, KeyboardInput::capsLock));                     // A under Caps Lock
    ASSERT_TRUE(keyboard->key(30, 0));
    auto keys = recorder.takeKeys();
    std::vector<std::pair<std::string, std::uint16_t>> typed;
    for (const auto& k : keys)
        if (!k.text.empty()) typed.emplace_back(k.text, std::uint16_t(k.state & 0x7));
    const std::vector<std::pair<std::string, std::uint16_t>> expected = {
        {"A", 1}, {"c", 4}, {"A", 2}, {"a", 0}};
    EXPECT_EQ(typed, expected);
    EXPECT_EQ(keyboard->heldModifiers(), 0u) << "Shift and Control up, Caps Lock unlocked again";
    EXPECT_EQ(keyboard->keyDown(42), false);
}

TEST_F(X11KeyboardInputTest, TextComesOutAsWrittenWhateverIsLockedAndTheLocksStay) {
    testing::InputRecorder recorder(server->display(), 0, 0, 400, 300, application);
    recorder.focus();
    xcb_connection_t* c = connection->get();
    auto locked = [&] {
        platform::x11::Reply<xcb_xkb_get_state_reply_t> state(
            xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
        return state ? int(state->lockedMods) : -1;
    };
    constexpr std::uint8_t capsLock = XCB_MOD_MASK_LOCK, numLock = XCB_MOD_MASK_2;  // Num Lock is Mod2 here
    const std::string written = "[abc Xyz] 7*8/9-1.5 é 한";
    for (std::uint8_t locks : {std::uint8_t(capsLock), std::uint8_t(capsLock | numLock), std::uint8_t(numLock)}) {
        SCOPED_TRACE(int(locks));
        xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, capsLock | numLock, locks, 0, 0, 0, 0, 0);
        ASSERT_EQ(locked(), locks);
        EXPECT_TRUE(keyboard->text(U"[abc Xyz] 7*8/9-1.5 é 한"));
        EXPECT_EQ(recorder.takeText(), written);
        EXPECT_EQ(locked(), locks) << "the locks are as the person left them";
    }
    runPending();
}

TEST_F(X11KeyboardInputTest, TextOutsideTheLayoutIsTypedOnSpareKeysAndTheMapIsPutBack) {
    testing::InputRecorder recorder(server->display(), 0, 0, 400, 300, application);
    recorder.focus();
    xcb_connection_t* c = connection->get();
    const auto before = testing::coreKeyboardMap(c);
    ASSERT_FALSE(before.empty());

    const std::u32string text = U"Hi, 한국어 é 😀!\n";
    ASSERT_TRUE(keyboard->text(text));
    EXPECT_GT(keyboard->boundKeys(), 0u);
    EXPECT_EQ(recorder.takeText(), "Hi, 한국어 é 😀!\r");
    // The bindings stay until the delay has passed, then the map is as it was.
    EXPECT_NE(testing::coreKeyboardMap(c), before);
    runPending();
    EXPECT_EQ(keyboard->boundKeys(), 0u);
    EXPECT_EQ(testing::coreKeyboardMap(c), before);

    // Under the Korean layout the English letters still come out as typed.
    ASSERT_TRUE(keyboard->selectInputSource("kr(kr104)"));
    ASSERT_TRUE(keyboard->text(U"ok 네"));
    EXPECT_EQ(recorder.takeText(), "ok 네");
    runPending();
    EXPECT_EQ(testing::coreKeyboardMap(c), before);
}

TEST_F(X11KeyboardInputTest, PiecesOfManyDifferentCharactersShareTheFewSpareKeys) {
    testing::InputRecorder recorder(server->display(), 0, 0, 400, 300, application);
    recorder.focus();
    const auto before = testing::coreKeyboardMap(connection->get());
    // Three pieces of 20 different syllables each: more than the spare keys hold at once.
    for (char32_t start : {U'가', U'나', U'다'}) {
        std::u32string piece;
        for (char32_t c = start; piece.size() < 20; c += 28) piece.push_back(c);
        std::string expected;
        for (char32_t c : piece)
            expected += std::string{char(0xe0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3f)), char(0x80 | (c & 0x3f))};
        ASSERT_TRUE(keyboard->text(piece));
        EXPECT_EQ(recorder.takeText(), expected);
    }
    runPending();
    EXPECT_EQ(testing::coreKeyboardMap(connection->get()), before);
}

// A client reads a key in the map it holds when it gets to the key, and refreshes that map when it gets
// to the server's notice of a change: a busy one gets to both late, and a code bound anew meanwhile
// gives it another character. Here the client reads on a thread of its own while other clients load
// the server, and pieces of Korean and Latin text go out every 100 ms of the virtual clock: far faster
// than the client reads, which is held only to keep within a second of the typing. A client that has not
// yet read the latest notice looks keys up in the map before it, so a bound code must also keep its
// characters, both levels, until it is put back.
TEST_F(X11KeyboardInputTest, ManyPiecesOnSpareKeysArriveExactlyAtAClientThatReadsLate) {
    testing::InputRecorder recorder(server->display(), 0, 0, 400, 300, application);
    recorder.focus();
    sim::ManualQueue queue;
    auto typist = std::make_shared<X11KeyboardInput>(
        connection, [&queue](double seconds, std::function<void()> job) { queue.after(seconds, std::move(job)); });
    std::atomic<bool> typing{true};
    std::atomic<std::size_t> receivedBytes{0};
    std::string received;
    std::thread client([&] {
        while (typing) {
            received += recorder.takeText();
            receivedBytes = received.size();
        }
        received += recorder.takeText();
    });
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i)
        load.emplace_back([&] {
            platform::x11::ConnectionOwned busy(xcb_connect(server->display().c_str(), nullptr));
            while (typing) testing::coreKeyboardMap(busy.get());
        });
    std::uint32_t seed = 56;
    auto next = [&](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto utf8 = [](const std::u32string& text) {
        std::string out;
        for (char32_t c : text)
            if (c < 0x80)
                out.push_back(char(c));
            else
                out += std::string{char(0xe0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3f)), char(0x80 | (c & 0x3f))};
        return out;
    };
    // A bound code keeps its characters until it is put back: the map after each piece and after each
    // step of the clock, code by code.
    xcb_connection_t* c = connection->get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::size_t codeCount = std::size_t(setup->max_keycode - setup->min_keycode + 1);
    auto map = testing::coreKeyboardMap(c);
    const std::size_t per = map.size() / codeCount;
    int rebound = 0;
    auto compare = [&](const std::vector<std::uint32_t>& now) {
        for (std::size_t k = 0; k < codeCount; ++k) {
            const auto before = map.cbegin() + std::ptrdiff_t(k * per), after = now.cbegin() + std::ptrdiff_t(k * per);
            auto bound = [&](auto at) { return std::any_of(at, at + std::ptrdiff_t(per), [](auto s) { return s != 0; }); };
            if (bound(before) && bound(after) && !std::equal(before, before + std::ptrdiff_t(per), after)) ++rebound;
        }
        map = now;
    };
    constexpr double every = 0.1;
    std::string expected;
    std::vector<std::size_t> typedBy;  // the expected bytes after each piece
    bool allTyped = true;
    for (int piece = 0; piece < 300; ++piece) {
        std::u32string text;
        for (std::uint32_t n = 1 + next(6); text.size() < n;) {
            switch (next(4)) {
            case 0: text.push_back(char32_t(U'a' + next(26))); break;
            case 1: text.push_back(U' '); break;
            default: text.push_back(char32_t(0xAC00 + next(11172))); break;  // a Hangul syllable
            }
        }
        allTyped = typist->text(text) && allTyped;
        compare(testing::coreKeyboardMap(c));
        expected += utf8(text);
        typedBy.push_back(expected.size());
        // The client keeps within a second: what was typed a second before the next step has been read.
        const std::size_t stepsPerDelay = std::size_t(X11KeyboardInput::restoreDelay / every);
        if (typedBy.size() >= stepsPerDelay) {
            const std::size_t due = typedBy[typedBy.size() - stepsPerDelay];
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                 receivedBytes < due && std::chrono::steady_clock::now() < until;)
                std::this_thread::yield();
        }
        queue.advance(every);
        map = testing::coreKeyboardMap(c);
    }
    typing = false;
    client.join();
    for (auto& t : load) t.join();
    EXPECT_TRUE(allTyped);
    EXPECT_EQ(rebound, 0) << "codes whose characters changed while they were bound";
    auto mismatch = std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
    const auto at = std::size_t(mismatch.first - received.begin());
    EXPECT_TRUE(received == expected) << "first difference at byte " << at << " of " << expected.size() << ": \""
                                  << received.substr(at > 12 ? at - 12 : 0, 30) << "\" for \""
                                  << expected.substr(at > 12 ? at - 12 : 0, 30) << "\"";
    queue.advance(X11KeyboardInput::restoreDelay);
    EXPECT_EQ(typist->boundKeys(), 0u);
}

TEST_F(X11KeyboardInputTest, TheLayoutsAreTheInputSourcesAndTheFocusedWindowIsKnown) {
    auto sources = keyboard->inputSources();
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 2u);
    EXPECT_EQ((*sources)[0].id, "us");
    EXPECT_EQ((*sources)[1].id, "kr(kr104)");
    EXPECT_EQ((*sources)[1].name, "Korean (101/104-key compatible)");
    EXPECT_EQ(keyboard->currentInputSource(), "us");
    EXPECT_TRUE(keyboard->selectInputSource("kr(kr104)"));
    EXPECT_EQ(keyboard->currentInputSource(), "kr(kr104)");
    EXPECT_FALSE(keyboard->selectInputSource("de"));
    EXPECT_EQ(keyboard->currentInputSource(), "kr(kr104)");
    EXPECT_TRUE(keyboard->selectInputSource("us"));

    testing::InputRecorder left(server->display(), 10, 20, 300, 200, application, "left");
    testing::InputRecorder right(server->display(), 600, 20, 300, 200, application + 1, "right");
    right.focus();
    auto focus = keyboard->focusedWindow();
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->id, right.id());
    EXPECT_EQ(focus->pid, application + 1);
    EXPECT_EQ(focus->bounds, (Rect{{600, 20}, {300, 200}}));
}

}  // namespace
}  // namespace quendrift
