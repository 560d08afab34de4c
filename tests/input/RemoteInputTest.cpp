// Remote input on the simulated desktop: what the viewer's pointer messages post, where, and what they
// are refused on (the mapping onto the shared display or window, clamps, drags across displays,
// buttons and clicks, the window checks, scroll, and the releases the coordinator asks for).

#include "input/RemoteInput.hpp"

#include "platform/sim/CaptureContent.hpp"
#include "platform/sim/SimPointerInput.hpp"
#include "support/GeometryPrinters.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using sim::SimPointerInput;
using Event = SimPointerInput::Event;
using Kind = Event::Kind;
using Button = platform::PointerInput::Button;
using Window = platform::PointerInput::Window;

// Process numbers: editor owns the shared window, other stands for a different application, and
// agent is what the fixture gives the simulated pointer as its own process.
constexpr std::int32_t editor = 500, other = 600, agent = 42;
constexpr std::uint32_t shared = 7;

// Pixel sizes equal the sizes in points. The fixture builds both the session's mapping and the
// live one here, so the two agree until a test alters the live one.
RemoteInput::DisplayMapping mapping(Rect bounds) {
    RemoteInput::DisplayMapping m;
    m.uuid = "DISPLAY-UUID";
    m.bounds = bounds;
    m.pixelWidth = std::int64_t(bounds.width());
    m.pixelHeight = std::int64_t(bounds.height());
    return m;
}

// Pass held for a move made while a button is down: a drag is expected to carry its button, a
// plain move none.
Event moved(Point at, std::optional<Button> held = std::nullopt) { return {.kind = Kind::move, .button = held, .at = at}; }
Event pressed(Point at, int count = 1, Button b = Button::left) {
    return {.kind = Kind::press, .button = b, .at = at, .clickCount = count};
}
Event released(Point at, int count = 1, Button b = Button::left) {
    return {.kind = Kind::release, .button = b, .at = at, .clickCount = count};
}
Event scrolled(Point at, int dx, int dy, bool positioned) {
    return {.kind = Kind::scroll, .at = at, .dx = dx, .dy = dy, .positioned = positioned};
}

}  // namespace

namespace sim {
// Beside the recorded event's own type, so that the test's failures print events readably.
static void PrintTo(const SimPointerInput::Event& e, std::ostream* os) {
    using Kind = SimPointerInput::Event::Kind;
    // Indexed by the numeric value of the kind, so the order must follow the enumeration's, and a
    // new kind needs a name here or the lookup runs past the end.
    const char* kinds[] = {"move", "press", "release", "scroll", "focus"};
    *os << kinds[int(e.kind)] << " (" << e.at.x << ", " << e.at.y << ")";
    // The button is optional and is read only when set. A count or window of 0 is left out below,
    // which keeps plain moves short.
    if (e.button) *os << (*e.button == platform::PointerInput::Button::right ? " right" : " left");
    if (e.clickCount) *os << " count " << e.clickCount;
    if (e.kind == Kind::scroll) *os << " by " << e.dx << "," << e.dy << (e.positioned ? " positioned" : "");
    if (e.window) *os << " window " << e.window;
}
}  // namespace sim

namespace {

// Each test builds a session with display() or window(), feeds it messages through apply(), and
// compares what take() returns. The sessions post to one simulated pointer, so its trust, position
// and window list carry over from one session to the next within a test.
class RemoteInputTest : public ::testing::Test {
protected:
    RemoteInputTest() { pointer->ownPID = agent; }

    // A session sharing a display at `bounds`.
    std::unique_ptr<RemoteInput> display(Rect bounds = {{0, 0}, {1920, 1080}}) {
        auto source = CaptureSource(sim::CaptureContentModel::makeDisplay(3, int(bounds.width()), int(bounds.height()), 1,
                                                                          bounds.minX(), bounds.minY()));
        // The lambda reads live when it is called, not when the session is made, so a test can
        // move or remove the display under a running session. It captures the fixture, and a later
        // display() call therefore changes the live mapping of earlier sessions too.
        RemoteInput::Services services{pointer, [this] { return live; }};
        live = mapping(bounds);
        return std::make_unique<RemoteInput>(source, mapping(bounds), services);
    }
    // A session sharing the editor's window `shared`, listed at `frame`.
    std::unique_ptr<RemoteInput> window(Rect frame = {{100, 100}, {800, 600}}) {
        platform::CaptureKit::Window w;
        w.windowID = shared;
        w.owningApplication = platform::CaptureKit::RunningApplication{editor, "Editor", "dev.example.editor"};
        w.frame = frame;
        // Assigning the list drops whatever a test had put there: after window() the shared window
        // is the only one on screen, at the same frame as the source.
        pointer->onScreen = {Window{shared, editor, frame, 0, 1}};
        // A window session gets neither a display mapping nor a function for the live one; its
        // positions rest on the geometry sent with each message and on the window list.
        return std::make_unique<RemoteInput>(CaptureSource(w), std::nullopt, RemoteInput::Services{pointer, {}});
    }
    // The geometry of a window video showing the whole window.
    static RemoteInput::Application positioned(Rect window, Rect content = {{0, 0}, {1, 1}}) {
        // The content is a rectangle in fractions of the video, the window a frame in points.
        // Tests pass a frame that differs from the listed one to act out stale geometry.
        RemoteInput::Application a;
        a.windowGeometry = WindowVideoGeometry{content, window};
        return a;
    }
    // Empties the record as it returns it, so each expectation sees only the events since the last
    // call. Call it after a setup press, or that press turns up in the next comparison.
    std::vector<Event> take() { return std::exchange(pointer->events, {}); }

    // Initialised before the constructor's body runs, which already writes the agent's process
    // number through it.
    std::shared_ptr<SimPointerInput> pointer = std::make_shared<SimPointerInput>();
    std::optional<RemoteInput::DisplayMapping> live;
};

// ---- Mapping ---------------------------------------------------------------------------------------

TEST_F(RemoteInputTest, PositionsMapOntoTheFirstAndLastPointsOfTheDisplayAndBadOnesAreIgnored) {
    // An empty `to` means that the message must post nothing at all.
    struct Case {
        const char* name;
        Rect bounds;
        Json x, y;
        std::optional<Point> to;
    };
    const Rect full{{0, 0}, {1920, 1080}}, right{{1920, 200}, {1280, 720}};
    // A fraction spans the first to the last point, so it is multiplied by the size less one: 0.5
    // gives 0.5 * 1919 = 959.5, and on the display at (1920, 200) a y of 1 gives 200 + 719 = 919.
    // Values outside 0 to 1 are refused, not clamped.
    const Case cases[] = {
        {"top left", full, 0, 0, Point{0, 0}},
        {"bottom right", full, 1, 1, Point{1919, 1079}},
        {"centre", full, 0.5, 0.5, Point{959.5, 539.5}},
        {"display at an origin", right, 0, 1, Point{1920, 919}},
        {"beyond 1", full, 1.2, 0.5, std::nullopt},
        {"negative", full, -0.01, 0.5, std::nullopt},
        {"a Boolean", full, true, 0.5, std::nullopt},
        {"a string", full, "0.5", 0.5, std::nullopt},
        {"null", full, nullptr, 0.5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = display(c.bounds);
        input->apply({{"kind", "position"}, {"x", c.x}, {"y", c.y}}, {});
        auto events = take();
        if (c.to)
            EXPECT_EQ(events, std::vector{moved(*c.to)});
        else
            EXPECT_TRUE(events.empty());
    }
    // These four messages share one session and one check, since none of them may post anything.
    auto input = display();
    input->apply({{"kind", "position"}, {"x", 0.5}}, {});
    input->apply({{"kind", 5}, {"x", 0.5}, {"y", 0.5}}, {});
    input->apply({{"x", 0.5}, {"y", 0.5}}, {});
    input->apply({{"kind", "warp"}, {"x", 0.5}, {"y", 0.5}}, {});
    EXPECT_TRUE(take().empty()) << "one coordinate, a kind that is not a string, none, or an unknown one";
}

TEST_F(RemoteInputTest, AWindowVideoPositionMustLieInTheWindowsContent) {
    const Rect bounds{{100, 100}, {800, 600}};
    struct Case {
        Rect content;
        double x;
        bool accepted;
    };
    // The far edge of the content is excluded unless it is the edge of the video: with content
    // ending at 0.8, 0.8 is refused and 0.7999 accepted, while 1 is accepted where the content
    // reaches 1. Content of no width accepts nothing, so there is no division by zero to map.
    const Case cases[] = {
        {{{0, 0}, {0.8, 1}}, 0.8, false},
        {{{0, 0}, {0.8, 1}}, 0.7999, true},
        {{{0, 0}, {1, 1}}, 1, true},
        {{{0.2, 0}, {0.8, 1}}, 1, true},
        {{{0.2, 0}, {0.8, 1}}, 0.19, false},
        {{{0, 0}, {0, 1}}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content) + " x " + std::to_string(c.x));
        Json x = c.x, y = 0.5;
        auto p = RemoteInput::positionInVideo(&x, &y, bounds, c.content);
        EXPECT_EQ(p.has_value(), c.accepted);
    }
    // The position is first made relative to the content: (0.6 - 0.2) / 0.8 = 0.5, hence x = 100 +
    // 399.5 = 499.5. The content's height is 1, so y stays 0.5 and gives 399.5. The tolerance
    // absorbs rounding in the division.
    Json x = 0.6, y = 0.5;
    auto p = RemoteInput::positionInVideo(&x, &y, bounds, Rect{{0.2, 0}, {0.8, 1}});
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, 100 + 0.5 * 799, 1e-9);
    EXPECT_NEAR(p->y, 100 + 0.5 * 599, 1e-9);
}

TEST_F(RemoteInputTest, MovesAreClampedToFourHundredTwentyPointsAndToTheDisplay) {
    struct Case {
        const char* name;
        Point from;
        Json dx, dy;
        std::optional<Point> to;
    };
    // Two limits apply, each shown apart. 100 + 1000 would still be on the display, so 520 comes
    // from the limit of 420 on the delta; 1800 + 300 = 2100 is within that limit, so 1919 comes
    // from the display's last column.
    const Case cases[] = {
        {"by 1000", {100, 100}, 1000, 0, Point{520, 100}},
        {"by -1000", {1000, 1000}, 0, -1000, Point{1000, 580}},
        {"beyond the right edge", {1800, 500}, 300, 0, Point{1919, 500}},
        {"beyond the top", {10, 10}, 0, -50, Point{10, 0}},
        {"a missing delta", {10, 10}, nullptr, 5, std::nullopt},
        {"a Boolean", {10, 10}, true, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = display();
        // A move is relative to where the pointer is, so its position has to be set before the
        // message is applied.
        pointer->pointer = c.from;
        Json message{{"kind", "move"}, {"y", c.dy}};
        // A null dx leaves the key out altogether, so that case tests an absent delta and not a
        // null one.
        if (!c.dx.is_null()) message["x"] = c.dx;
        input->apply(message, {});
        auto events = take();
        if (c.to)
            EXPECT_EQ(events, std::vector{moved(*c.to)});
        else
            EXPECT_TRUE(events.empty());
    }
}

// ---- Drags -----------------------------------------------------------------------------------------

TEST_F(RemoteInputTest, ADragContinuesIntoAnAdjacentApprovedDisplayAndStopsAtGapsAndOffsetEdges) {
    const Rect a{{0, 0}, {1920, 1080}};
    struct Case {
        const char* name;
        std::vector<Rect> rects;
        Point from;
        double dx, dy;
        std::optional<Point> to;
    };
    // The drag goes on only where a neighbour touches the edge exactly and covers the crossing
    // point. From x 1900 by 100 it reaches 2000 in a display starting at 1920, but stops at 1919
    // when that display starts at 1921 or 1920.5, or when it begins at y 600 while the path
    // crosses at y 500. A start outside all the rectangles yields no point.
    const Case cases[] = {
        {"alone: clamped", {a}, {1900, 500}, 100, 0, Point{1919, 500}},
        {"into the right neighbour", {a, {{1920, 0}, {1280, 1024}}}, {1900, 500}, 100, 0, Point{2000, 500}},
        {"into the one below", {a, {{0, 1080}, {1920, 1080}}}, {500, 1060}, 0, 40, Point{500, 1100}},
        {"across a gap", {a, {{1921, 0}, {1280, 1024}}}, {1900, 500}, 100, 0, Point{1919, 500}},
        {"an edge offset by a fraction", {a, {{1920.5, 0}, {1280, 1024}}}, {1900, 500}, 100, 0, Point{1919, 500}},
        {"beside, but not where the path crosses", {a, {{1920, 600}, {1280, 480}}}, {1900, 500}, 100, 0, Point{1919, 500}},
        {"from outside every display", {a}, {-5, 500}, 10, 0, std::nullopt},
        {"inside: no crossing", {a, {{1920, 0}, {1280, 1024}}}, {100, 100}, 50, 50, Point{150, 150}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RemoteInput::approvedDragPoint(c.from, c.dx, c.dy, c.rects), c.to);
    }
}

TEST_F(RemoteInputTest, APressedLeftButtonDragsAcrossDisplaysAndIsReleasedWhereItIs) {
    auto input = display();
    // The pointer starts far from the press, so the expected (1919, 539.5) can only come from the
    // message's own coordinates.
    pointer->pointer = Point{10, 10};
    input->apply({{"kind", "button"}, {"down", true}, {"x", 1}, {"y", 0.5}}, {});
    ASSERT_TRUE(input->holdsButton());
    RemoteInput::Application drag;
    // Only the neighbour is listed; the session's own display takes part without being named. The
    // targets count for the message they come with, which is why the later move with an empty
    // application is clamped.
    drag.dragTargets = {Rect{{1920, 0}, {1920, 1080}}};
    input->apply({{"kind", "move"}, {"x", 100}, {"y", 0}}, drag);
    // No coordinates are given: the release happens at the point the drag reached, 1919 + 100 =
    // 2019, although that lies off the shared display.
    input->apply({{"kind", "button"}, {"down", false}}, {});
    EXPECT_EQ(take(), (std::vector{pressed({1919, 539.5}), moved({2019, 539.5}, Button::left), released({2019, 539.5})}));
    EXPECT_FALSE(input->holdsButton());

    // Without the neighbour the drag stops at the display's last column.
    input->apply({{"kind", "button"}, {"down", true}, {"x", 1}, {"y", 0}}, {});
    input->apply({{"kind", "move"}, {"x", 100}, {"y", 0}}, {});
    // The held point follows the drag and is clamped with it: 1919 + 100 stays at 1919.
    EXPECT_EQ(input->heldButton()->point, (Point{1919, 0}));
}

// ---- Buttons and clicks ----------------------------------------------------------------------------

TEST_F(RemoteInputTest, PressesReleaseTheHeldButtonFirstAndClicksCountAsAsked) {
    auto input = display();
    input->apply({{"kind", "button"}, {"down", false}}, {});
    EXPECT_TRUE(take().empty()) << "a release with nothing held posts nothing";

    input->apply({{"kind", "button"}, {"down", true}, {"x", 0}, {"y", 0}}, {});
    // The left button is still down, so it is released at its own point (0, 0) before the right
    // one goes down at the new point. The count of 2 has no effect on the right button.
    input->apply({{"kind", "button"}, {"down", true}, {"x", 1}, {"y", 1}, {"button", "right"}, {"count", 2}}, {});
    EXPECT_EQ(take(), (std::vector{pressed({0, 0}), released({0, 0}), pressed({1919, 1079}, 1, Button::right)}));
    // Lets go of the right button and discards the event, so the table below starts with nothing
    // held.
    input->apply({{"kind", "button"}, {"down", false}}, {});
    take();

    struct Case {
        const char* name;
        Json button, count;
        std::vector<Event> events;
    };
    const Point c{959.5, 539.5};
    // A double click is two full pairs with counts 1 and 2, not one pair with count 2. Only an
    // integer is taken as a count: 2.0 and true fall back to a single click.
    const Case cases[] = {
        {"single", "left", 1, {pressed(c), released(c)}},
        {"double", "left", 2, {pressed(c, 1), released(c, 1), pressed(c, 2), released(c, 2)}},
        {"right never doubles", "right", 2, {pressed(c, 1, Button::right), released(c, 1, Button::right)}},
        {"2.0 is no count", "left", 2.0, {pressed(c), released(c)}},
        {"true is no count", "left", true, {pressed(c), released(c)}},
        {"another button name is the left", "middle", 1, {pressed(c), released(c)}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        input->apply({{"kind", "click"}, {"x", 0.5}, {"y", 0.5}, {"button", k.button}, {"count", k.count}}, {});
        EXPECT_EQ(take(), k.events);
        // The session is reused for the next case, where a button left down would add a release in
        // front of the expected events.
        EXPECT_FALSE(input->holdsButton());
    }
    // Without coordinates a click acts at the pointer, when it is on the display.
    pointer->pointer = Point{30, 40};
    input->apply({{"kind", "click"}}, {});
    // This second click is off the display and must post nothing, so the check below finds only
    // the pair at (30, 40).
    pointer->pointer = Point{-30, 40};
    input->apply({{"kind", "click"}}, {});
    EXPECT_EQ(take(), (std::vector{pressed({30, 40}), released({30, 40})}));
}

TEST_F(RemoteInputTest, OnlyReleasesActWithoutTrustOnAStaleMappingOrWhileHeldForTheOwnedMirror) {
    struct Case {
        const char* name;
        // Run after the button is down, to break one condition under a session that was working.
        std::function<void(RemoteInput&)> spoil;
    };
    const Case cases[] = {
        {"untrusted", [this](RemoteInput&) { pointer->isTrusted = false; }},
        {"the display moved", [this](RemoteInput&) { live->bounds.origin.x = 10; }},
        {"the display is gone", [this](RemoteInput&) { live.reset(); }},
        {"held for the owned mirror", [](RemoteInput& i) { i.holdsMappingForOwnedMirror = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer outlives each case, so trust is restored by hand. display() renews the live
        // mapping, and the mirror flag belongs to the session made anew.
        pointer->isTrusted = true;
        auto input = display();
        input->apply({{"kind", "button"}, {"down", true}, {"x", 0.5}, {"y", 0.5}}, {});
        take();
        c.spoil(*input);
        for (const Json& m : {Json{{"kind", "position"}, {"x", 0.1}, {"y", 0.1}}, Json{{"kind", "move"}, {"x", 5}, {"y", 5}},
                              Json{{"kind", "click"}, {"x", 0.1}, {"y", 0.1}},
                              Json{{"kind", "scroll"}, {"x", 0}, {"y", 40}}})
            input->apply(m, {});
        EXPECT_TRUE(take().empty());
        // The release must still go through, at the point of the press, or the desktop would be
        // left with a button stuck down.
        input->apply({{"kind", "button"}, {"down", false}}, {});
        EXPECT_EQ(take(), std::vector{released({959.5, 539.5})});
    }
}

TEST_F(RemoteInputTest, TheAgentsOwnWindowsTakeNoPressClickOrScroll) {
    auto input = display();
    // The agent's window covers both ways of aiming: 0.05 maps to about (96, 54), and the scroll
    // without an anchor acts at the pointer, (100, 100).
    pointer->onScreen = {Window{90, agent, {{0, 0}, {400, 300}}, 0, 1}};
    pointer->pointer = Point{100, 100};
    for (const Json& m : {Json{{"kind", "button"}, {"down", true}, {"x", 0.05}, {"y", 0.05}},
                          Json{{"kind", "click"}, {"x", 0.05}, {"y", 0.05}}, Json{{"kind", "scroll"}, {"x", 0}, {"y", 40}}})
        input->apply(m, {});
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(input->holdsButton());
    // The pointer may still pass over them, and a press beside them acts.
    input->apply({{"kind", "position"}, {"x", 0.05}, {"y", 0.05}}, {});
    input->apply({{"kind", "click"}, {"x", 0.5}, {"y", 0.5}}, {});
    // One move over the agent's window, then the press and release at the centre of the display,
    // which the window does not reach.
    EXPECT_EQ(take().size(), 3u);
}

TEST_F(RemoteInputTest, AReleaseThatCannotBeMadeKeepsTheButtonAndDropsTheNextPress) {
    auto input = display();
    input->apply({{"kind", "button"}, {"down", true}, {"x", 0}, {"y", 0}}, {});
    take();
    // Makes the release fail. The button has to stay recorded as held, since the desktop never saw
    // it go up and a later release must still be tried.
    pointer->failingEvents = 1;
    EXPECT_FALSE(input->releaseButtons());
    EXPECT_TRUE(input->holdsButton());
    // Set again because a new press first releases the held button. When that fails the press is
    // dropped, and the held point stays (0, 0) instead of becoming (1919, 1079).
    pointer->failingEvents = 1;
    input->apply({{"kind", "button"}, {"down", true}, {"x", 1}, {"y", 1}}, {});
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(input->heldButton()->point, (Point{0, 0}));
}

TEST_F(RemoteInputTest, TheCoordinatorsReleasesActOnlyWhereTheButtonIsHeld) {
    auto input = display();
    // In this test the local rectangle hides the event helper named moved.
    const Rect here{{0, 0}, {1920, 1080}}, moved{{100, 50}, {1920, 1080}};
    input->apply({{"kind", "button"}, {"down", true}, {"x", 0.5}, {"y", 0.5}}, {});
    take();
    // The button is held at (959.5, 539.5), outside this rectangle, so nothing happens. The next
    // call names the right rectangle, but its target has another size, so the point cannot simply
    // be shifted.
    input->releaseButtons(Rect{{1920, 0}, {100, 100}});
    input->releaseButtons(here, Rect{{100, 50}, {1280, 720}});
    EXPECT_TRUE(input->holdsButton()) << "another rectangle, or one of another size";
    // Same size, so the release is shifted with the display: (959.5 + 100, 539.5 + 50) = (1059.5,
    // 589.5).
    input->releaseButtons(here, moved);
    EXPECT_EQ(take(), std::vector{released({1059.5, 589.5})});
    EXPECT_FALSE(input->holdsButton());

    input->apply({{"kind", "button"}, {"down", true}, {"x", 0.5}, {"y", 0.5}}, {});
    input->releasePositionedWindowButton();
    EXPECT_TRUE(input->holdsButton()) << "not pressed in a window video";
    input->releaseButtons(here);
    EXPECT_FALSE(input->holdsButton());
}

// ---- Windows ---------------------------------------------------------------------------------------

TEST_F(RemoteInputTest, TheWindowChecksRefuseCoveredHiddenAndAmbiguousWindows) {
    const Rect frame{{100, 100}, {800, 600}};
    const Point at{500, 400};
    struct Case {
        const char* name;
        std::vector<Window> above;  // listed in front of the shared window
        std::vector<Window> below;
        std::optional<Rect> expected;
        // Expected answers of allowsPointer() with its second argument false and true. In every
        // case the true form is at least as strict as the false one.
        bool unverified, verified;
    };
    // All covers contain the point (500, 400). A cover with 0 in its fourth field refuses both
    // forms, one with 3 only the stricter form, and one whose last field is 0.01 neither. The twin
    // differs by 2 points at most, which leaves the stricter form unable to tell the windows
    // apart. An expected frame may be off by 0.9 but not by 1.
    const Case cases[] = {
        {"alone", {}, {}, std::nullopt, true, true},
        {"covered by another application's window", {{8, other, {{400, 300}, {300, 300}}, 0, 1}}, {}, std::nullopt, false, false},
        {"under another application's floating panel", {{8, other, {{400, 300}, {300, 300}}, 3, 1}}, {}, std::nullopt, true, false},
        {"under an invisible panel", {{8, other, {{400, 300}, {300, 300}}, 3, 0.01}}, {}, std::nullopt, true, true},
        {"under the owner's own panel", {{8, editor, {{400, 300}, {300, 300}}, 3, 1}}, {}, std::nullopt, true, false},
        {"a twin of the owner within 3 points", {}, {{9, editor, {{102, 98}, {800, 602}}, 0, 1}}, std::nullopt, true, false},
        {"the expected frame 0.9 off", {}, {}, Rect{{100.9, 100}, {800, 599.1}}, true, true},
        {"the expected frame 1 off in x", {}, {}, Rect{{101, 100}, {800, 600}}, false, false},
        {"the expected frame 1 off in height", {}, {}, Rect{{100, 100}, {800, 601}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = window(frame);
        // The list runs from front to back, so the order of these three steps decides what covers
        // the shared window. The assignment also removes the entry that window() made.
        pointer->onScreen = c.above;
        pointer->onScreen.push_back(Window{shared, editor, frame, 0, 1});
        pointer->onScreen.insert(pointer->onScreen.end(), c.below.begin(), c.below.end());
        EXPECT_EQ(input->allowsPointer(at, false, c.expected), c.unverified);
        EXPECT_EQ(input->allowsPointer(at, true, c.expected), c.verified);
    }
    auto input = window(frame);
    EXPECT_FALSE(input->allowsPointer({50, 50}, false, std::nullopt)) << "outside the window";
    // The window is still in the simulated list, but with the list unreadable nothing can be
    // checked, and the answer is no.
    pointer->listReadable = false;
    EXPECT_FALSE(input->allowsPointer(at, false, std::nullopt)) << "an unreadable list";
}

TEST_F(RemoteInputTest, AWindowShareClicksInsideTheWindowFocusingItAndRefusesWhatItDoesNotShow) {
    const Rect frame{{100, 100}, {800, 600}};
    auto input = window(frame);
    input->apply({{"kind", "click"}, {"x", 0.5}, {"y", 0.5}}, positioned(frame));
    const Point centre{100 + 0.5 * 799, 100 + 0.5 * 599};
    // The focus comes before the press, so that the window is in front when the click arrives.
    EXPECT_EQ(take(), (std::vector{Event{.kind = Kind::focus, .window = shared}, pressed(centre), released(centre)}));

    // Stale geometry, a window that closed, a cover over the point, a point outside the content.
    input->apply({{"kind", "click"}, {"x", 0.5}, {"y", 0.5}}, positioned(Rect{{99, 100}, {800, 600}}));
    // The cover spans (400, 300) to (500, 400), and the press at 0.4 maps to about (420, 340),
    // under it. The click after it fails for another reason: 0.9 lies beyond content that ends at
    // 0.8.
    pointer->onScreen.insert(pointer->onScreen.begin(), Window{8, other, {{400, 300}, {100, 100}}, 0, 1});
    input->apply({{"kind", "button"}, {"down", true}, {"x", 0.4}, {"y", 0.4}}, positioned(frame));
    input->apply({{"kind", "click"}, {"x", 0.9}, {"y", 0.5}}, positioned(frame, Rect{{0, 0}, {0.8, 1}}));
    pointer->onScreen = {};
    input->apply({{"kind", "click"}, {"x", 0.5}, {"y", 0.5}}, positioned(frame));
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(input->holdsButton());

    // A display share has no window to focus, so the call fails even though the callback agrees.
    EXPECT_FALSE(display()->focusApprovedWindow(true, [] { return true; }));
}

TEST_F(RemoteInputTest, AMoveOnAWindowPullsAPointerFromElsewhereOntoTheWindow) {
    const Rect frame{{100, 100}, {800, 600}};
    auto input = window(frame);
    pointer->pointer = Point{1500, 50};
    input->apply({{"kind", "move"}, {"x", 10}, {"y", 10}}, {});
    // The pointer plus the delta, (1510, 60), is clamped to the window's last column and first
    // row. Had the pointer been pulled onto the window before the delta was added, y would be 110.
    EXPECT_EQ(take(), std::vector{moved({899, 100})});
    pointer->onScreen.insert(pointer->onScreen.begin(), Window{8, other, {{850, 100}, {100, 100}}, 0, 1});
    // A zero delta still aims at (899, 100), now under the cover, so the clamped point is checked
    // and not just the pointer's old place.
    input->apply({{"kind", "move"}, {"x", 0}, {"y", 0}}, {});
    EXPECT_TRUE(take().empty()) << "the nearest point is covered";
}

// ---- Scroll ----------------------------------------------------------------------------------------

TEST_F(RemoteInputTest, ScrollAmountsAnchorsAndWhereTheyLand) {
    struct Case {
        const char* name;
        Json message;
        std::optional<Event> event;
    };
    const Point pointerAt{300, 200};
    // Amounts are limited to 420 either way and rounded with halves away from zero, so -2.5
    // becomes -3. Without anchors the scroll lands at the pointer and is not marked positioned. A
    // bad or lone anchor refuses the scroll and does not fall back to the pointer.
    const Case cases[] = {
        {"nothing to scroll", {{"x", 0}, {"y", 0}, {"anchorX", 0.5}, {"anchorY", 0.5}}, std::nullopt},
        {"clamped", {{"x", 0}, {"y", 1000}}, scrolled(pointerAt, 0, 420, false)},
        {"halves away from zero", {{"x", -2.5}, {"y", 2.5}}, scrolled(pointerAt, -3, 3, false)},
        {"at an anchor", {{"x", 0}, {"y", -40}, {"anchorX", 1}, {"anchorY", 0}}, scrolled({1919, 0}, 0, -40, true)},
        {"a Boolean anchor", {{"x", 0}, {"y", 40}, {"anchorX", true}, {"anchorY", 0.5}}, std::nullopt},
        {"an anchor beyond 1", {{"x", 0}, {"y", 40}, {"anchorX", 1.2}, {"anchorY", 0.5}}, std::nullopt},
        {"one anchor", {{"x", 0}, {"y", 40}, {"anchorX", 0.5}}, std::nullopt},
        {"a frame on a display", {{"x", 0}, {"y", 40}, {"anchorX", 0.5}, {"anchorY", 0.5}, {"positionFrame", 3}}, std::nullopt},
        {"a missing amount", {{"y", 40}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = display();
        pointer->pointer = pointerAt;
        Json message = c.message;
        // Added here so that the table holds only the fields that vary.
        message["kind"] = "scroll";
        input->apply(message, {});
        auto events = take();
        if (c.event)
            EXPECT_EQ(events, std::vector{*c.event});
        else
            EXPECT_TRUE(events.empty());
    }
    auto input = display();
    pointer->pointer = Point{-10, 200};
    input->apply({{"kind", "scroll"}, {"x", 0}, {"y", 40}}, {});
    EXPECT_TRUE(take().empty()) << "the pointer is off the display";
}

TEST_F(RemoteInputTest, AScrollOnAWindowNeedsItsGeometryAndAnUncoveredPoint) {
    const Rect frame{{100, 100}, {800, 600}};
    auto input = window(frame);
    input->apply({{"kind", "scroll"}, {"x", 0}, {"y", 40}, {"anchorX", 0.5}, {"anchorY", 0.5}}, {});
    EXPECT_TRUE(take().empty()) << "positioned without geometry";
    input->apply({{"kind", "scroll"}, {"x", 0}, {"y", 40}, {"anchorX", 0}, {"anchorY", 0}}, positioned(frame));
    // The anchor (0, 0) is the frame's first point, (100, 100). Unlike a click, a scroll posts no
    // focus event first.
    EXPECT_EQ(take(), std::vector{scrolled({100, 100}, 0, 40, true)});
    // The panel spans (50, 50) to (150, 150) and so contains the anchor point.
    pointer->onScreen.insert(pointer->onScreen.begin(), Window{8, other, {{50, 50}, {100, 100}}, 2, 1});
    input->apply({{"kind", "scroll"}, {"x", 0}, {"y", 40}, {"anchorX", 0}, {"anchorY", 0}}, positioned(frame));
    EXPECT_TRUE(take().empty()) << "another application's panel over the point";
}

}  // namespace
}  // namespace quendrift
