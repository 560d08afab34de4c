// The X11 keyboard layer on a private Xvfb server with an English and a Korean layout: keys with
// modifiers, text in and outside the current layout typed through spare key codes with the map put
// back afterwards, the layouts as input sources, and the focused window.

#include "platform/linux/x11/X11KeyboardInput.hpp"

#include "support/InputRecorder.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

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
