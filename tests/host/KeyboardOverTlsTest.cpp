// The viewer's keyboard end to end: "input" messages sent over real TLS by a paired test viewer, through
// the coordinator and the session's remote input, typed with XTEST into a private Xvfb server that has
// an English and a Korean layout, where a small X client of the tests reads the keys as a toolkit
// does. The displays are the simulated computer's, laid out as the X screen is; the pointer, the
// focus, the keyboard map and the keys are the X server's.

#include "support/InputRecorder.hpp"
#include "support/LogRecorder.hpp"
#include "support/TlsAgent.hpp"
#include "support/Xvfb.hpp"

#include "platform/x11/X11KeyboardInput.hpp"
#include "platform/x11/X11PointerInput.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quendrift {
namespace {

using testing::InputRecorder;
using testing::TestViewer;

const std::string token(64, 'c');
constexpr std::int32_t application = 4321, otherApplication = 4322;

std::vector<std::uint32_t> coreMap(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto* r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    std::vector<std::uint32_t> map;
    if (r) {
        auto* syms = xcb_get_keyboard_mapping_keysyms(r);
        map.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
    }
    std::free(r);
    return map;
}

class KeyboardOverTls : public ::testing::Test, protected testing::TlsAgent {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(1920, 1080, why);
        if (!server) GTEST_SKIP() << why;
        connection = platform::x11::XcbConnection::open(server->display());
        if (!testing::setKeyboardLayouts(server->display(), "us,kr", ",kr104", why)) GTEST_SKIP() << why;
        pointer = std::make_shared<platform::x11::X11PointerInput>(connection, std::int32_t(getpid()));
        keyboard = std::make_shared<platform::x11::X11KeyboardInput>(
            connection, [this](double seconds, std::function<void()> job) { h.queue.after(seconds, std::move(job)); });
        ASSERT_TRUE(keyboard->trusted()) << "Xvfb has XTEST and XKB";
        main = h.plugInDisplay("Main", 1, 1920, 1080);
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
        h.host->selectSource(source);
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
    platform::DisplayID main = 0;
};

TEST_F(KeyboardOverTls, KeysChordsTextAndLayoutsReachTheFocusedWindowOfASharedDisplay) {
    testing::LogRecorder log;
    InputRecorder recorder(server->display(), 0, 0, 1920, 1080, application);
    recorder.focus();
    ASSERT_TRUE(pointer->move({600, 400}, std::nullopt));
    const auto mapBefore = coreMap(connection->get());
    std::optional<Json> ready;
    auto& viewer = share("display-" + std::to_string(main), &ready);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->value("hardwareHangul", false), true) << "both layouts are there";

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
    EXPECT_NE(coreMap(connection->get()), mapBefore);
    h.queue.advance(1.5);
    EXPECT_EQ(coreMap(connection->get()), mapBefore);

    // "inputLanguage" switches the layout group.
    input(viewer, {{"kind", "inputLanguage"}, {"language", "ko"}});
    h.queue.runUntil([&] { return keyboard->currentInputSource() == "kr(kr104)"; });
    EXPECT_EQ(keyboard->currentInputSource(), "kr(kr104)");
    input(viewer, {{"kind", "inputLanguage"}, {"language", "toggle"}});
    h.queue.runUntil([&] { return keyboard->currentInputSource() == "us"; });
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

TEST_F(KeyboardOverTls, AWindowShareSwallowsTheDesktopsChordsAndTypesIntoNothingElse) {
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

}  // namespace
}  // namespace quendrift
