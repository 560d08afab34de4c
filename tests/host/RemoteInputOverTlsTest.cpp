// The viewer's pointer end to end: "input" messages sent over real TLS by a paired test viewer, through
// the coordinator's checks and the session's remote input, posted with XTEST to a private Xvfb server,
// where a small X client of the tests records what it receives. The displays are the simulated
// computer's, laid out as the X screen is (two 1920 × 1080 displays side by side); the pointer, the
// windows and the events are the X server's.

#include "support/InputRecorder.hpp"
#include "support/TlsAgent.hpp"
#include "support/Xvfb.hpp"

#include "platform/x11/X11PointerInput.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quendrift {
namespace {

using testing::InputRecorder;
using testing::TestViewer;
using Kind = InputRecorder::Event::Kind;

// The connect message carries the token itself while the stored device list holds its digest, so
// both have to come from this one string.
const std::string token(64, 'c');
// Two different owners, so that the window covering the shared one belongs to another application.
constexpr std::int32_t application = 4321, otherApplication = 4322;

// Joins a TLS agent, with its simulated computer, to a real X server. The agent gets its displays
// from the simulation and its pointer from X, so the sizes and positions of both have to agree.
class RemoteInputOverTls : public ::testing::Test, protected testing::TlsAgent {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(3840, 1080, why);
        // Skipping returns from SetUp and keeps the test body from running, so nothing below has
        // to cope with a missing server.
        if (!server) GTEST_SKIP() << why;
        pointer = std::make_shared<platform::x11::X11PointerInput>(platform::x11::XcbConnection::open(server->display()),
                                                                  std::int32_t(getpid()));
        ASSERT_TRUE(pointer->trusted()) << "Xvfb has XTEST";
        // The order gives the layout: the main display starts at x = 0 and the side one at x =
        // 1920, which together fill the 3840 pixels of the X screen.
        main = h.plugInDisplay("Main", 1, 1920, 1080);
        side = h.plugInDisplay("Side", 2, 1920, 1080);
        h.computer.captureKit->setManualPictures(true);
        h.files().write(RegisteredDevice::encodeList({RegisteredDevice("PHONE-1", "Phone", Host::digest(token))}),
                        h.files().file(RegisteredDevice::fileName));
        h.pointer = pointer;
        h.agentInput = true;
        // Comes last, once the displays, the paired device and the pointer are in place for the
        // first connection.
        listen();
    }

    // Walks a viewer through the whole admission: connect, "pending", the choice of source and the
    // approval on the host, then "ready". Input is sent only after that. The checks are EXPECTs
    // because ASSERT cannot be used in a function that returns a value.
    TestViewer& share(const std::string& source) {
        auto& viewer = connect();
        EXPECT_TRUE(viewer.connected());
        viewer.send({{"type", "connect"}, {"version", 1}, {"id", "PHONE-1"}, {"token", token}});
        EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
        h.queue.runUntilIdle();
        h.host->selectSource(source);
        h.host->decide({.allow = true});
        auto ready = viewer.nextMessage();
        EXPECT_TRUE(ready && ready->at("type") == "ready");
        return viewer;
    }
    // Takes the message by value, so the type is added to a copy. It returns once the message is
    // sent; callers wait for the effect themselves.
    void input(TestViewer& viewer, Json message) {
        message["type"] = "input";
        viewer.send(message);
    }
    // The presses and releases `recorder` has when the agent has handled everything sent so far.
    std::vector<InputRecorder::Event> buttons(InputRecorder& recorder, std::size_t expected) {
        // `expected` is the number to wait for, not a limit: motion is left out of the count, and
        // whatever else arrived by the time the queue is idle is returned too, so a surplus press
        // fails the caller's size check.
        h.queue.runUntil([&] {
            std::size_t n = 0;
            for (const auto& e : recorder.sync()) n += e.kind != Kind::motion;
            return n >= expected;
        });
        h.queue.runUntilIdle();
        return recorder.takeButtons();
    }
    // Lets the agent handle what is in flight, then reads the server's held buttons.
    std::vector<int> settledButtonsDown() {
        // The condition never holds, so this simply keeps the queue running for 0.3 s.
        h.queue.runUntil([] { return false; }, 0.3);
        // If the server cannot be asked, the result is {-1}, which differs from the empty list and
        // so cannot pass for "nothing held".
        return pointer->buttonsDown().value_or(std::vector<int>{-1});
    }

    std::unique_ptr<testing::XvfbServer> server;
    std::shared_ptr<platform::x11::X11PointerInput> pointer;
    // Source names are built from these ids, as in "display-" followed by the number.
    platform::DisplayID main = 0, side = 0;
};

struct Press {
    int button, rootX, rootY, clickCount;
};

TEST_F(RemoteInputOverTls, ClicksDoubleClicksDragsAndScrollsLandWhereTheViewerAimed) {
    // Covers both displays from the origin, so a press that strays onto the wrong one is still
    // recorded, with its position.
    InputRecorder recorder(server->display(), 0, 0, 3840, 1080, application);
    auto& viewer = share("display-" + std::to_string(main));

    // Corners and centre of the 1920 × 1080 display.
    struct Aim {
        double x, y;
        int rootX, rootY;
    };
    // An aim of 1 has to give the last pixel, 1919 or 1079. At x = 1920 the click would already be
    // on the side display.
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
        recorder.sync();
        // Far enough apart in time for the next click not to count as a second one.
        h.queue.runUntil([] { return false; }, 0.45);
    }

    // A double click: two presses, the second counted as such.
    input(viewer, {{"kind", "click"}, {"x", 0.25}, {"y", 0.25}, {"count", 2}});
    // Four events are press, release, press, release, so index 2 is the second press.
    auto twice = buttons(recorder, 4);
    ASSERT_EQ(twice.size(), 4u);
    EXPECT_EQ(twice[0].clickCount, 1);
    EXPECT_EQ(twice[2].kind, Kind::press);
    EXPECT_EQ(twice[2].clickCount, 2);
    h.queue.runUntil([] { return false; }, 0.45);

    // A drag: press, moves with the button down, release where it ended.
    input(viewer, {{"kind", "button"}, {"down", true}, {"x", 0.5}, {"y", 0.5}});
    input(viewer, {{"kind", "move"}, {"x", 100}, {"y", -40}});
    input(viewer, {{"kind", "move"}, {"x", 1000}, {"y", 0}});
    input(viewer, {{"kind", "button"}, {"down", false}});
    // The moves add up from (960, 540): the first gives (1060, 500), and the second asks for 1000
    // but advances 420, to (1480, 500). That is well short of the display's edge at 1919, so the
    // edge is not what stops it.
    auto drag = buttons(recorder, 2);
    ASSERT_EQ(drag.size(), 2u);
    EXPECT_EQ(drag[0].rootX, 960);
    EXPECT_EQ(drag[1].kind, Kind::release);
    EXPECT_EQ(drag[1].rootX, 960 + 100 + 420);
    EXPECT_EQ(drag[1].rootY, 540 - 40);
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{});

    // Scroll: small amounts add up to wheel clicks, both ways.
    for (int i = 0; i < 3; ++i) input(viewer, {{"kind", "scroll"}, {"x", 0}, {"y", 20}, {"anchorX", 0.5}, {"anchorY", 0.5}});
    // One wheel click takes 48 pixels and is a press and a release: 3 × 20 = 60 leaves 12. The
    // anchor also brings the pointer back from x = 1480, where the drag ended, to 960.
    auto up = buttons(recorder, 2);
    ASSERT_EQ(up.size(), 2u) << "60 pixels make one click, 12 carried";
    EXPECT_EQ(up[0].button, 4);
    EXPECT_EQ(up[0].rootX, 960);
    for (int i = 0; i < 7; ++i) input(viewer, {{"kind", "scroll"}, {"x", 0}, {"y", -20}});
    // 12 - 7 × 20 = -128, which is two clicks of 48 down and 32 left over, hence four events. In
    // X, button 4 scrolls up and button 5 down.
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
    h.queue.runUntil([] { return false; }, 0.45);

    input(viewer, {{"kind", "button"}, {"down", true}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(buttons(recorder, 1).size(), 1u);
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{1});
    // The connection goes without a "button up" message, so the release has to come from the host
    // as it ends the session.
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
    // The viewer stays connected here; losing the display alone has to end the session and let the
    // button go.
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
    // Other messages may come before the acknowledgement and are passed over. The loop also ends
    // when no message is left, which the assertion below then reports.
    while (auto message = viewer.nextMessage())
        if (message->value("type", "") == "handoffAck") {
            ack = message;
            break;
        }
    ASSERT_TRUE(ack);
    // Read right after the acknowledgement, without letting the agent settle first, so a release
    // that came later would show up as a button still held.
    EXPECT_EQ(pointer->buttonsDown(), std::vector<int>{}) << "up before the answer";
    auto up = recorder.takeButtons();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].kind, Kind::release);
}

TEST_F(RemoteInputOverTls, AWindowShareRefusesPressesOutsideTheWindowAndOnAWindowCoveringIt) {
    InputRecorder shared(server->display(), 200, 200, 600, 400, application, "shared");
    // Created second and so stacked on top, it hides x 600 to 899 and y 300 to 499, which includes
    // the right part of the shared window.
    InputRecorder cover(server->display(), 600, 300, 300, 200, otherApplication, "cover");
    h.openWindow(shared.id(), application, 600, 400);
    auto& viewer = share("window-" + std::to_string(shared.id()));

    struct Case {
        const char* name;
        Point at;
        bool lands;
    };
    // The shared window spans x 200 to 799 and y 200 to 599. So (100, 100) misses it, (700, 350)
    // is within its frame but under the cover, and (300, 300) is on its visible part.
    for (const auto& c : {Case{"outside", {100, 100}, false}, Case{"on the cover", {700, 350}, false},
                          Case{"inside", {300, 300}, true}}) {
        SCOPED_TRACE(c.name);
        // The button messages below carry no position, so the press happens wherever this leaves
        // the pointer.
        ASSERT_TRUE(pointer->move(c.at, std::nullopt));  // the person's own mouse
        shared.sync();
        shared.clear();
        input(viewer, {{"kind", "button"}, {"down", true}});
        input(viewer, {{"kind", "button"}, {"down", false}});
        std::vector<InputRecorder::Event> events;
        if (c.lands) {
            events = buttons(shared, 2);
        } else {
            // A refused press gives no event to wait for, so the agent gets half a second in which
            // a wrong one could still arrive.
            h.queue.runUntil([] { return false; }, 0.5);
            events = shared.takeButtons();
        }
        EXPECT_EQ(events.size(), c.lands ? 2u : 0u);
        EXPECT_TRUE(cover.takeButtons().empty());
        // The EXPECT above does not stop the test, so the size is checked again before indexing.
        if (c.lands && events.size() == 2) {
            // Relative to the window: 300 - 200 = 100 on both axes.
            EXPECT_EQ(events[0].x, 100);
            EXPECT_EQ(events[0].y, 100);
        }
    }
}

}  // namespace
}  // namespace quendrift
