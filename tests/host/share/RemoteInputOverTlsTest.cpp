// The viewer's pointer and keyboard end to end: "input" messages sent over real TLS by a paired test
// viewer, through the coordinator's checks and the session's remote input, posted with XTEST to a
// private Xvfb server with an English and a Korean layout, where a small X client of the tests records
// what it receives (keys read as a toolkit reads them). The displays are the simulated computer's, laid
// out as the X screen is (two 1920 × 1080 displays side by side); the pointer, the windows, the focus,
// the keyboard map and the events are the X server's.

#include "support/InputRecorder.hpp"
#include "support/LogRecorder.hpp"
#include "support/TlsAgent.hpp"
#include "support/Xvfb.hpp"

#include "platform/linux/x11/X11KeyboardInput.hpp"
#include "platform/linux/x11/X11PointerInput.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quendrift {
namespace {

using testing::InputRecorder;
using testing::TestViewer;
using Kind = InputRecorder::Event::Kind;

const std::string token(64, 'c');
constexpr std::int32_t application = 4321, otherApplication = 4322;

class RemoteInputOverTls : public ::testing::Test, protected testing::TlsAgent {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(3840, 1080, why);
        if (!server) GTEST_SKIP() << why;
        connection = platform::x11::XcbConnection::open(server->display());
        pointer = std::make_shared<platform::x11::X11PointerInput>(connection, std::int32_t(getpid()));
        ASSERT_TRUE(pointer->trusted()) << "Xvfb has XTEST";
        // The 104-key Korean variant: the plain one gives every key the same symbols as the English
        // layout, and the server folds such groups into one.
        layouts = testing::setKeyboardLayouts(server->display(), "us,kr", ",kr104", layoutsMissing);
        keyboard = std::make_shared<platform::x11::X11KeyboardInput>(
            connection, [this](double seconds, std::function<void()> job) { h.queue.after(seconds, std::move(job)); });
        main = h.plugInDisplay("Main", 1, 1920, 1080);
        side = h.plugInDisplay("Side", 2, 1920, 1080);
        h.computer.captureKit->setManualPictures(true);
        h.files().write(RegisteredDevice::encodeList({RegisteredDevice("PHONE-1", "Phone", Host::digest(token))}),
                        h.files().file(RegisteredDevice::fileName));
        h.pointer = pointer;
        h.keyboard = keyboard;
        h.agentInput = true;
        listen();
    }

    TestViewer& share(const std::string& source, std::optional<Json>* readyOut = nullptr) {
        auto& viewer = connect();
        EXPECT_TRUE(viewer.connected());
        viewer.send({{"type", "connect"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
        EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
        h.queue.runUntilIdle();
        h.host->sources().select(source);
        h.host->decide({.allow = true});
        auto ready = viewer.nextMessage();
        EXPECT_TRUE(ready && ready->at("type") == "ready");
        if (readyOut) *readyOut = ready;
        return viewer;
    }
    void input(TestViewer& viewer, Json message) {
        message["type"] = "input";
        viewer.send(message);
    }
    // The presses and releases `recorder` has when the agent has handled everything sent so far.
    std::vector<InputRecorder::Event> buttons(InputRecorder& recorder, std::size_t expected) {
        h.queue.runUntil([&] {
            std::size_t n = 0;
            for (const auto& e : recorder.sync()) n += e.kind != Kind::motion;
            return n >= expected;
        });
        h.queue.runUntilIdle();
        return recorder.takeButtons();
    }
    // Lets the agent handle what is on its queue, then reads the server's held buttons (a round trip on
    // the connection the agent's events went through, so the server has handled them).
    std::vector<int> settledButtonsDown() {
        h.queue.runUntilIdle();
        return pointer->buttonsDown().value_or(std::vector<int>{-1});
    }
    // Waits until the agent has handled everything `viewer` sent so far: it answers a "ping" after
    // them, in order, and posts each event to the server (and waits for its check) while it handles
    // the message that asked for it.
    void handled(TestViewer& viewer) {
        viewer.send({{"type", "ping"}, {"time", ++pings}});
        while (auto message = viewer.nextMessage())
            if (message->value("type", "") == "pong") return;
        ADD_FAILURE() << "no answer to a ping";
    }

    // The key presses `recorder` has once it has `count` of them (modifier keys included).
    std::vector<InputRecorder::Key> keys(InputRecorder& recorder, std::size_t count) {
        std::vector<InputRecorder::Key> got;
        h.queue.runUntil([&] {
            for (auto& k : recorder.takeKeys()) got.push_back(std::move(k));
            return got.size() >= count;
        });
        return got;
    }
    // The text `recorder` has once it reads `expected` (or gives up waiting).
    std::string text(InputRecorder& recorder, const std::string& expected) {
        std::string got;
        h.queue.runUntil([&] {
            got += recorder.takeText();
            return got.size() >= expected.size();
        });
        return got;
    }

    std::unique_ptr<testing::XvfbServer> server;
    std::shared_ptr<platform::x11::XcbConnection> connection;
    std::shared_ptr<platform::x11::X11PointerInput> pointer;
    std::shared_ptr<platform::x11::X11KeyboardInput> keyboard;
    bool layouts = false;
    std::string layoutsMissing;
    platform::DisplayID main = 0, side = 0;
    std::int64_t pings = 0;
};

struct Press {
    int button, rootX, rootY, clickCount;
};

TEST_F(RemoteInputOverTls, ClicksDoubleClicksDragsAndScrollsLandWhereTheViewerAimed) {
    InputRecorder recorder(server->display(), 0, 0, 3840, 1080, application);
    auto& viewer = share("display-" + std::to_string(main));

    // Corners and centre of the 1920 × 1080 display.
    struct Aim {
        double x, y;
        int rootX, rootY;
    };
    for (const auto& aim : {Aim{0, 0, 0, 0}, Aim{1, 0, 1919, 0}, Aim{0, 1, 0, 1079}, Aim{1, 1, 1919, 1079},
                            Aim{0.5, 0.5, 960, 540}}) {
        SCOPED_TRACE(std::to_string(aim.x) + ", " + std::to_string(aim.y));
        input(viewer, {{"kind", "click"}, {"x", aim.x}, {"y", aim.y}});
        auto events = buttons(recorder, 2);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, Kind::press);
        EXPECT_EQ(events[1].kind, Kind::release);
        for (const auto& e : events) {
            EXPECT_EQ(e.button, 1);
            EXPECT_EQ(e.rootX, aim.rootX);
            EXPECT_EQ(e.rootY, aim.rootY);
        }
        // The next click lands elsewhere, so it never counts as a second one (the recorder counts
        // presses within 4 pixels of each other).
        recorder.sync();
    }

    // A double click: two presses, the second counted as such.
    input(viewer, {{"kind", "click"}, {"x", 0.25}, {"y", 0.25}, {"count", 2}});
    auto twice = buttons(recorder, 4);
    ASSERT_EQ(twice.size(), 4u);
    EXPECT_EQ(twice[0].clickCount, 1);
    EXPECT_EQ(twice[2].kind, Kind::press);
    EXPECT_EQ(twice[2].clickCount, 2);

    // A drag: press, moves with the button down, release where it ended.
    input(viewer, {{"kind", "button"}, {"down", true}, {"x", 0.5}, {"y", 0.5}});
    input(viewer, {{"kind", "move"}, {"x", 100}, {"y", -40}});
    input(viewer, {{"kind", "move"}, {"x", 1000}, {"y", 0}});
    input(viewer, {{"kind", "button"}, {"down", false}});
    auto drag = buttons(recorder, 2);
    ASSERT_EQ(drag.size(), 2u);
    EXPECT_EQ(drag[0].rootX, 960);
    EXPECT_EQ(drag[1].kind, Kind::release);
    EXPECT_EQ(drag[1].rootX, 960 + 100 + 420);
    EXPECT_EQ(drag[1].rootY, 540 - 40);
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{});

    // Scroll: small amounts add up to wheel clicks, both ways.
    for (int i = 0; i < 3; ++i) input(viewer, {{"kind", "scroll"}, {"x", 0}, {"y", 20}, {"anchorX", 0.5}, {"anchorY", 0.5}});
    auto up = buttons(recorder, 2);
    ASSERT_EQ(up.size(), 2u) << "60 pixels make one click, 12 carried";
    EXPECT_EQ(up[0].button, 4);
    EXPECT_EQ(up[0].rootX, 960);
    for (int i = 0; i < 7; ++i) input(viewer, {{"kind", "scroll"}, {"x", 0}, {"y", -20}});
    auto down = buttons(recorder, 4);
    EXPECT_EQ(down.size(), 4u) << "12 - 140 pixels make two clicks down, 32 carried";
    for (const auto& e : down) EXPECT_EQ(e.button, 5);
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{});
}

TEST_F(RemoteInputOverTls, ADisplayAtAnOriginGetsItsOwnPixelsAndAHeldButtonGoesUpWhenTheSessionEnds) {
    InputRecorder recorder(server->display(), 0, 0, 3840, 1080, application);
    auto& viewer = share("display-" + std::to_string(side));
    input(viewer, {{"kind", "click"}, {"x", 0}, {"y", 1}});
    auto events = buttons(recorder, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rootX, 1920);
    EXPECT_EQ(events[0].rootY, 1079);

    input(viewer, {{"kind", "button"}, {"down", true}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(buttons(recorder, 1).size(), 1u);
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{1});
    viewer.close();
    h.queue.runUntil([&] { return !h.host->session(); });
    EXPECT_EQ(settledButtonsDown(), std::vector<int>{});
    auto up = recorder.takeButtons();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].kind, Kind::release);
}

TEST_F(RemoteInputOverTls, AHeldButtonGoesUpWhenTheSharedDisplayGoes) {
    InputRecorder recorder(server->display(), 0, 0, 3840, 1080, application);
    auto& viewer = share("display-" + std::to_string(side));
    input(viewer, {{"kind", "button"}, {"down", true}, {"x", 0.5}, {"y", 0.5}});
    ASSERT_EQ(buttons(recorder, 1).size(), 1u);
    h.computer.displays->unplug(side);
    h.queue.runUntil([&] { return !h.host->session(); });
    EXPECT_EQ(settledButtonsDown(), std::vector<int>{});
}

TEST_F(RemoteInputOverTls, AHandOffReleasesTheHeldButtonBeforeItIsAcknowledged) {
    InputRecorder recorder(server->display(), 0, 0, 3840, 1080, application);
    auto& viewer = share("display-" + std::to_string(main));
    input(viewer, {{"kind", "button"}, {"down", true}, {"x", 0.5}, {"y", 0.5}});
    ASSERT_EQ(buttons(recorder, 1).size(), 1u);
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{1});
    viewer.send({{"type", "handoffInput"}, {"revision", 1}, {"enabled", false}});
    std::optional<Json> ack;
    while (auto message = viewer.nextMessage())
        if (message->value("type", "") == "handoffAck") {
            ack = message;
            break;
        }
    ASSERT_TRUE(ack);
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{}) << "up before the answer";
    auto up = recorder.takeButtons();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].kind, Kind::release);
}

TEST_F(RemoteInputOverTls, AWindowShareRefusesPressesOutsideTheWindowAndOnAWindowCoveringIt) {
    InputRecorder shared(server->display(), 200, 200, 600, 400, application, "shared");
    InputRecorder cover(server->display(), 600, 300, 300, 200, otherApplication, "cover");
    h.openWindow(shared.id(), application, 600, 400);
    auto& viewer = share("window-" + std::to_string(shared.id()));
    // The share raised its window; the person brings the other one over it again.
    cover.raise();

    struct Case {
        const char* name;
        Point at;
        bool lands;
    };
    for (const auto& c : {Case{"outside", {100, 100}, false}, Case{"on the cover", {700, 350}, false},
                          Case{"inside", {300, 300}, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pointer->move(c.at, std::nullopt));  // the person's own mouse
        shared.sync();
        shared.clear();
        input(viewer, {{"kind", "button"}, {"down", true}});
        input(viewer, {{"kind", "button"}, {"down", false}});
        std::vector<InputRecorder::Event> events;
        if (c.lands) {
            events = buttons(shared, 2);
        } else {
            handled(viewer);
            events = shared.takeButtons();
        }
        EXPECT_EQ(events.size(), c.lands ? 2u : 0u);
        EXPECT_TRUE(cover.takeButtons().empty());
        if (c.lands && events.size() == 2) {
            EXPECT_EQ(events[0].x, 100);
            EXPECT_EQ(events[0].y, 100);
        }
    }
}

TEST_F(RemoteInputOverTls, KeysChordsTextAndLayoutsReachTheFocusedWindowOfASharedDisplay) {
    if (!layouts) GTEST_SKIP() << layoutsMissing;
    testing::LogRecorder log;
    InputRecorder recorder(server->display(), 0, 0, 1920, 1080, application);
    recorder.focus();
    ASSERT_TRUE(pointer->move({600, 400}, std::nullopt));
    const auto mapBefore = testing::coreKeyboardMap(connection->get());
    std::optional<Json> ready;
    auto& viewer = share("display-" + std::to_string(main), &ready);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(ready->contains("hardwareHangul")) << "the Korean layout's letter keys give Latin letters";

    // A key with a modifier, and Command+C as the desktop's Control+C.
    input(viewer, {{"kind", "key"}, {"key", "a"}, {"shift", true}});
    input(viewer, {{"kind", "key"}, {"key", "c"}, {"meta", true}});
    auto got = keys(recorder, 4);  // Shift, A, Control, c
    std::vector<InputRecorder::Key> typed;
    for (const auto& k : got)
        if (!k.text.empty()) typed.push_back(k);
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0].text, "A");
    EXPECT_TRUE(typed[0].shift());
    EXPECT_EQ(typed[1].text, "c");
    EXPECT_TRUE(typed[1].control());
    EXPECT_FALSE(typed[1].alt());

    // Text: 21 characters (two pieces), Korean, a character outside the layout and a surrogate pair.
    const std::string sentence = "The quick brown foxes";  // 21 units
    for (const std::string& t : {sentence, std::string("안녕하세요"), std::string("café"), std::string("😀 ok")}) {
        SCOPED_TRACE(t);
        input(viewer, {{"kind", "text"}, {"text", t}});
        EXPECT_EQ(text(recorder, t), t);
    }
    // The keys bound for the moment are put back after a second.
    EXPECT_NE(testing::coreKeyboardMap(connection->get()), mapBefore);
    h.queue.advance(1.5);
    EXPECT_EQ(testing::coreKeyboardMap(connection->get()), mapBefore);

    // Without hardware Hangul "inputLanguage" switches nothing.
    input(viewer, {{"kind", "inputLanguage"}, {"language", "ko"}});
    input(viewer, {{"kind", "inputLanguage"}, {"language", "toggle"}});
    handled(viewer);
    EXPECT_EQ(keyboard->currentInputSource(), "us");

    // Command+Space: the system search, as the Super key alone.
    input(viewer, {{"kind", "key"}, {"key", "space"}, {"meta", true}});
    auto search = keys(recorder, 1);
    ASSERT_EQ(search.size(), 1u);
    EXPECT_EQ(search[0].keycode, 125 + 8);

    // The tally's lines count what happened; nothing typed is in any log.
    h.queue.advance(3);
    std::string tallied;
    for (const auto& line : log.lines()) {
        if (line.category == "keyboard-tally") tallied += line.message + "\n";
        for (const char* secret : {"quick", "안녕", "café"}) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
    EXPECT_NE(tallied.find("received-text=4"), std::string::npos) << tallied;
    EXPECT_NE(tallied.find("submitted-to-quartz=7"), std::string::npos) << tallied << "two keys and five pieces of text";
}

TEST_F(RemoteInputOverTls, HardwareHangulIsOfferedWhereTheKoreanLayoutsKeysGiveHangul) {
    if (!layouts) GTEST_SKIP() << layoutsMissing;
    // The letter keys of the Korean group give the 2-Set layout's Hangul letters, as a layout that types
    // Hangul without an input method would.
    xcb_connection_t* c = connection->get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    platform::x11::Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr));
    ASSERT_TRUE(mapping && mapping->keysyms_per_keycode >= 4);
    const int per = mapping->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const std::pair<int, char32_t> twoSet[] = {
        {16, U'ㅂ'}, {17, U'ㅈ'}, {18, U'ㄷ'}, {19, U'ㄱ'}, {20, U'ㅅ'}, {21, U'ㅛ'}, {22, U'ㅕ'}, {23, U'ㅑ'}, {24, U'ㅐ'},
        {25, U'ㅔ'}, {30, U'ㅁ'}, {31, U'ㄴ'}, {32, U'ㅇ'}, {33, U'ㄹ'}, {34, U'ㅎ'}, {35, U'ㅗ'}, {36, U'ㅓ'}, {37, U'ㅏ'},
        {38, U'ㅣ'}, {44, U'ㅋ'}, {45, U'ㅌ'}, {46, U'ㅊ'}, {47, U'ㅍ'}, {48, U'ㅠ'}, {49, U'ㅜ'}, {50, U'ㅡ'}};
    for (auto [key, letter] : twoSet) {
        const int code = key + 8;
        std::vector<xcb_keysym_t> list(syms + std::size_t(code - setup->min_keycode) * per,
                                       syms + std::size_t(code - setup->min_keycode + 1) * per);
        list[2] = list[3] = 0x1000000 + std::uint32_t(letter);
        xcb_change_keyboard_mapping(c, 1, xcb_keycode_t(code), std::uint8_t(per), list.data());
    }
    InputRecorder recorder(server->display(), 0, 0, 1920, 1080, application);
    recorder.focus();
    ASSERT_TRUE(pointer->move({600, 400}, std::nullopt));
    std::optional<Json> ready;
    auto& viewer = share("display-" + std::to_string(main), &ready);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->value("hardwareHangul", false), true);

    // A raw key in Korean switches the layout group and gives the Korean group's letter.
    input(viewer, {{"kind", "rawKey"}, {"code", 5}, {"inputLanguage", "ko"}});  // G: ㅎ
    input(viewer, {{"kind", "rawKey"}, {"code", 0}, {"inputLanguage", "ko"}});  // A: ㅁ
    EXPECT_EQ(text(recorder, "ㅎㅁ"), "ㅎㅁ");
    EXPECT_EQ(keyboard->currentInputSource(), "kr(kr104)");
    input(viewer, {{"kind", "inputLanguage"}, {"language", "toggle"}});
    h.queue.runUntil([&] { return keyboard->currentInputSource() == "us"; });
    EXPECT_EQ(keyboard->currentInputSource(), "us");
    input(viewer, {{"kind", "rawKey"}, {"code", 5}});
    EXPECT_EQ(text(recorder, "g"), "g");
}

TEST_F(RemoteInputOverTls, AWindowShareSwallowsTheDesktopsChordsAndTypesIntoNothingElse) {
    InputRecorder shared(server->display(), 200, 200, 600, 400, application, "shared");
    InputRecorder other(server->display(), 900, 200, 600, 400, otherApplication, "other");
    h.openWindow(shared.id(), application, 600, 400);
    ASSERT_TRUE(pointer->move({300, 300}, std::nullopt));
    auto& viewer = share("window-" + std::to_string(shared.id()));
    shared.focus();

    struct Case {
        const char* name;
        Json message;
        bool typed;
    };
    const Case cases[] = {
        {"a", {{"kind", "rawKey"}, {"code", 0}}, true},
        {"command v", {{"kind", "rawKey"}, {"code", 9}, {"meta", true}}, true},
        {"option left", {{"kind", "rawKey"}, {"code", 123}, {"alt", true}}, true},
        {"command tab", {{"kind", "rawKey"}, {"code", 48}, {"meta", true}}, false},
        {"option tab", {{"kind", "rawKey"}, {"code", 48}, {"alt", true}}, false},
        {"option f4", {{"kind", "rawKey"}, {"code", 118}, {"alt", true}}, false},
        {"control right", {{"kind", "rawKey"}, {"code", 124}, {"ctrl", true}}, false},
        {"control option t", {{"kind", "rawKey"}, {"code", 17}, {"ctrl", true}, {"alt", true}}, false},
        {"command space", {{"kind", "key"}, {"key", "space"}, {"meta", true}}, false},
        {"f13", {{"kind", "rawKey"}, {"code", 105}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        input(viewer, c.message);
        // A plain "z" after each: once it is there, everything before it has been handled.
        input(viewer, {{"kind", "key"}, {"key", "z"}});
        std::vector<InputRecorder::Key> got;
        h.queue.runUntil([&] {
            for (auto& k : shared.takeKeys()) got.push_back(std::move(k));
            return !got.empty() && got.back().text == "z";
        });
        ASSERT_FALSE(got.empty());
        got.pop_back();
        bool sawKey = false;
        for (const auto& k : got) sawKey = sawKey || (k.keycode != 37 && k.keycode != 64 && k.keycode != 50);
        EXPECT_EQ(sawKey, c.typed);
        EXPECT_TRUE(other.takeKeys().empty());
    }
}

TEST_F(RemoteInputOverTls, AWindowShareRaisesItsWindowSoThatTheFirstKeysReachIt) {
    InputRecorder shared(server->display(), 200, 200, 600, 400, application, "shared");
    InputRecorder other(server->display(), 900, 200, 600, 400, otherApplication, "other");
    h.openWindow(shared.id(), application, 600, 400);
    other.focus();  // the person at the computer works in another window
    auto& viewer = share("window-" + std::to_string(shared.id()));

    // No click into the window first: the share itself gave it the keyboard.
    input(viewer, {{"kind", "key"}, {"key", "z"}});
    auto got = keys(shared, 1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().text, "z");
    EXPECT_TRUE(other.takeKeys().empty());
}

}  // namespace
}  // namespace quendrift
