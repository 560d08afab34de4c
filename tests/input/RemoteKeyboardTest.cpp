// The keyboard side of remote input on the simulated desktop: what "key", "text", "rawKey" and
// "inputLanguage" post and where they are refused, the shortcuts a window share swallows, the system
// search and application switch chords, text pieces, input sources, and the tally's lines.

#include "input/KeyboardTally.hpp"
#include "input/RemoteInput.hpp"

#include "platform/sim/CaptureContent.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimKeyboardInput.hpp"
#include "platform/sim/SimPointerInput.hpp"
#include "support/LogRecorder.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace quendrift {
namespace {

using sim::SimKeyboardInput;
using Key = SimKeyboardInput::Event;
using KeyKind = Key::Kind;
using Mod = platform::KeyboardInput::Modifier;
using Window = platform::PointerInput::Window;

// Process ids: editor owns the shared window, and other stands for an application that comes in
// front of it.
constexpr std::int32_t editor = 500, other = 600;
// The window id a window share is made for. The fixture's focused window and its on-screen window
// carry the same id, owner and frame, which is what lets such a share take keys.
constexpr std::uint32_t shared = 7;
const Rect screen{{0, 0}, {1920, 1080}};
const Rect frame{{100, 100}, {800, 600}};

// Expected events use the desktop's own key codes, not those of the message: raw code 0 arrives as
// 30, raw 126 as 103.
Key key(int code, unsigned modifiers = 0) { return {KeyKind::key, code, modifiers, {}}; }
// One event stands for one posted piece, so comparing against these checks where the text was cut
// as well as its characters.
Key typed(std::u32string text) { return {KeyKind::text, 0, 0, std::move(text)}; }

// Only the tally's category is kept, so lines that other code logs during a test cannot upset the
// counts or the order.
std::vector<std::string> tallyLines(const testing::LogRecorder& log) {
    std::vector<std::string> lines;
    for (const auto& l : log.lines())
        if (l.category == "keyboard-tally") lines.push_back(l.message);
    return lines;
}

// Virtual time makes the moments exact. The round opened at 3 s repeats the first: its records of
// 3 and 4 s are written by the record of 5 s, and that one by the flush at 5.5 s.
TEST(KeyboardTallyTest, EachRecordIsWrittenAtTheNextWindowOrByTheFlushHalfASecondAfterIt) {
    testing::LogRecorder log;
    sim::ManualQueue queue(0);
    // The tally has no clock of its own here: its delayed job runs when the test advances the
    // queue, and the current time is handed in with each record.
    auto tally = KeyboardTally::make([&](double s, std::function<void()> job) { queue.after(s, std::move(job)); });
    std::vector<std::pair<double, std::string>> written;
    // Stamps each line not yet seen with the present virtual time. It has to run after every step
    // that can write, or a line would be given the time of a later step.
    auto collect = [&] {
        auto lines = tallyLines(log);
        for (std::size_t i = written.size(); i < lines.size(); ++i) written.emplace_back(queue.now(), lines[i]);
    };
    for (int second = 0; second <= 5; ++second) {
        // The first round moves by 0 and the later ones by 0.5, since each round ends half a
        // second on. A flush due by then therefore runs before the record of the full second.
        queue.advance(second - queue.now());
        // Even seconds record text and odd ones a key, so the counts in a line tell which seconds
        // it covers.
        tally->record(second % 2 ? "received-key" : "received-text", queue.now());
        collect();
        queue.advance(0.5);
        collect();
    }
    // Long enough for any job still waiting to run; a late or repeated line would show up as an
    // extra entry.
    queue.advance(10);
    collect();
    const std::vector<std::pair<double, std::string>> expected = {
        {2, "Keyboard received-key=1 received-text=1"},  // the records of 0 and 1 s, at the record of 2 s
        {2.5, "Keyboard received-text=1"},               // the record of 2 s, by the flush
        {5, "Keyboard received-key=1 received-text=1"},
        {5.5, "Keyboard received-key=1"},
    };
    EXPECT_EQ(written, expected);
}

// Which line a record lands in depends on how the threads interleave, so only the sum over all
// lines is fixed: 4 threads of 500 records make 2000.
TEST(KeyboardTallyTest, RecordsFromSeveralThreadsAreAllCountedOnce) {
    testing::LogRecorder log;
    std::mutex jobsMutex;
    std::vector<std::function<void()>> jobs;
    // The tally may ask for a job from whichever thread is recording, so the list needs a lock of
    // its own.
    auto tally = KeyboardTally::make([&](double, std::function<void()> job) {
        std::lock_guard lock(jobsMutex);
        jobs.push_back(std::move(job));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Thread 0 records times 0 to 4.99, thread 1 times 10 to 14.99 and so on, so the tally
            // gets times that jump forwards and backwards while its windows close.
            for (int i = 0; i < 500; ++i) tally->record("received-key", t * 10.0 + i * 0.01);
        });
    // The jobs are run only after the join, when no thread can add to the list any more; that is
    // why the loop below takes no lock.
    for (auto& thread : threads) thread.join();
    for (auto& job : jobs) job();
    // Writes whatever neither a later record nor a job has written, so that nothing is missing
    // from the sum.
    tally->flush();
    long counted = 0;
    for (const auto& line : tallyLines(log)) {
        const auto at = line.find("received-key=");
        ASSERT_NE(at, std::string::npos) << line;
        // 13 is the length of "received-key="; stol reads the digits from there and stops at the
        // first character that is none.
        counted += std::stol(line.substr(at + 13));
    }
    EXPECT_EQ(counted, 2000);
}

// A desktop that takes keys as it stands: each test changes one thing about it and looks at what
// is posted and tallied. The members are public because the table of refused targets changes them
// through a reference to this base class, which protected access would not allow.
class RemoteKeyboardTest : public ::testing::Test {
public:
    RemoteKeyboardTest() {
        pointer->pointer = Point{500, 500};
        // The third field marks a layout whose keys give Hangul; a Korean name alone is not enough
        // to be chosen as the Korean layout.
        keyboard->sources = {{"us", "English (US)"}, {"kr", "Korean", true}};
        // An index into the sources, so the English layout is the current one at the start.
        keyboard->current = 0;
        // Focus and window list must agree on id, owner and frame. Tests break the agreement on
        // one side to have a target refused.
        keyboard->focus = platform::KeyboardInput::FocusedWindow{shared, editor, frame};
        pointer->onScreen = {Window{shared, editor, frame, 0, 1}};
    }

    // The pointer, keyboard and tally are shared with the input, and the closures read the fixture
    // when called, so a test can change the desktop under an input that already exists. The
    // exception is liveMapping, whose presence is decided here.
    RemoteInput::Services services() {
        RemoteInput::Services s;
        s.pointer = pointer;
        s.keyboard = keyboard;
        s.tally = tally;
        s.now = [this] { return queue.now(); };
        s.independentDisplays = [this] {
            // The hook runs before the count is returned, which lets a test change the desktop in
            // the middle of a check.
            if (duringDisplayCount) duringDisplayCount();
            return displays;
        };
        // Left unset when the test has given none, so a test must assign liveMapping before it
        // calls display() or window().
        if (liveMapping) s.liveMapping = [this] { return liveMapping(); };
        return s;
    }
    // The capture source and the stored mapping are built from the same bounds, so the two agree
    // on size and origin even for a display that does not start at 0,0.
    std::unique_ptr<RemoteInput> display(Rect bounds = screen) {
        auto source = CaptureSource(sim::CaptureContentModel::makeDisplay(3, int(bounds.width()), int(bounds.height()), 1,
                                                                          bounds.minX(), bounds.minY()));
        RemoteInput::DisplayMapping m;
        m.uuid = "DISPLAY-UUID";
        m.bounds = bounds;
        return std::make_unique<RemoteInput>(source, m, services());
    }
    // Made without a display mapping. Id and owner match the fixture's focused window, so this
    // share takes keys until a test moves the focus or the window list.
    std::unique_ptr<RemoteInput> window() {
        platform::CaptureKit::Window w;
        w.windowID = shared;
        w.owningApplication = platform::CaptureKit::RunningApplication{editor, "Editor", "dev.example.editor"};
        w.frame = frame;
        return std::make_unique<RemoteInput>(CaptureSource(w), std::nullopt, services());
    }
    // The fields are taken by value, so adding the kind leaves the caller's object as it was.
    static Json message(const char* kind, Json fields = Json::object()) {
        fields["kind"] = kind;
        return fields;
    }
    // Empties the list as it returns it, so each check sees only what was posted since the one
    // before.
    std::vector<Key> take() { return std::exchange(keyboard->events, {}); }
    // The tally's line of everything recorded so far.
    std::string tallied() {
        // The flush writes the pending counts as a new last line and starts them afresh, so a
        // second call in the same test reports only what came after the first.
        tally->flush();
        auto lines = tallyLines(log);
        return lines.empty() ? "" : lines.back();
    }

    testing::LogRecorder log;
    sim::ManualQueue queue{1000};
    // Flushes are queued on the fixture's virtual clock, so a test that advances it far enough can
    // have counts written before it calls tallied().
    std::shared_ptr<KeyboardTally> tally =
        KeyboardTally::make([this](double s, std::function<void()> job) { queue.after(s, std::move(job)); });
    std::shared_ptr<sim::SimPointerInput> pointer = std::make_shared<sim::SimPointerInput>();
    std::shared_ptr<SimKeyboardInput> keyboard = std::make_shared<SimKeyboardInput>();
    // No value means the list of displays cannot be read, which refuses the target; it is not the
    // same as a count of zero.
    std::optional<int> displays = 1;
    std::function<void()> duringDisplayCount;  // inside every reading of the display count
    // The display's fresh reading; none: the stored mapping counts as live.
    std::function<std::optional<RemoteInput::DisplayMapping>()> liveMapping;
};

// Command turns into Control, with two exceptions: with Space it becomes the lone key 125, and
// with Tab it becomes Alt, Shift being kept. Adding Option to Command Tab ends the exception and
// gives Control Alt. Types are strict, but with different results: a modifier that is no Boolean
// is ignored and the key still goes, while a code that is no whole number drops the message.
TEST_F(RemoteKeyboardTest, KeysBecomeTheDesktopsKeysAndChordsOnADisplay) {
    struct Case {
        const char* name;
        Json message;
        std::vector<Key> posted;
    };
    const Case cases[] = {
        {"a with shift", message("key", {{"key", "a"}, {"shift", true}}), {key(30, Mod::shift)}},
        {"command c is control c", message("key", {{"key", "c"}, {"meta", true}}), {key(46, Mod::control)}},
        {"option and control", message("key", {{"key", "left"}, {"alt", true}, {"ctrl", true}}),
         {key(105, Mod::alt | Mod::control)}},
        {"names are matched exactly", message("key", {{"key", "A"}}), {}},
        {"a modifier must be a Boolean", message("key", {{"key", "enter"}, {"shift", 1}}), {key(28)}},
        {"command space is the system search", message("key", {{"key", "space"}, {"meta", true}}), {key(125)}},
        {"raw up", message("rawKey", {{"code", 126}}), {key(103)}},
        {"raw caps lock", message("rawKey", {{"code", 0}, {"capsLock", true}}), {key(30, Mod::capsLock)}},
        {"raw keypad", message("rawKey", {{"code", 82}}), {key(82)}},
        {"raw past the table", message("rawKey", {{"code", 127}}), {}},
        {"raw negative", message("rawKey", {{"code", -1}}), {}},
        {"raw with a fraction", message("rawKey", {{"code", 1.0}}), {}},
        {"raw Boolean", message("rawKey", {{"code", true}}), {}},
        {"command tab is the application switch", message("rawKey", {{"code", 48}, {"meta", true}}),
         {key(15, Mod::alt)}},
        {"backwards", message("rawKey", {{"code", 48}, {"meta", true}, {"shift", true}}),
         {key(15, Mod::alt | Mod::shift)}},
        {"command option tab is a plain chord", message("rawKey", {{"code", 48}, {"meta", true}, {"alt", true}}),
         {key(15, Mod::control | Mod::alt)}},
    };
    // One input serves every case, so the wait begun by the system search would swallow the case
    // after it if the clock stood still.
    auto input = display();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue.advance(1);  // past the system search's wait
        input->apply(c.message, {});
        EXPECT_EQ(take(), c.posted);
    }
}

TEST_F(RemoteKeyboardTest, TheSystemSearchNeverTypesOverHeldKeysAndKeysWaitHalfASecondForIt) {
    auto input = display();
    const Json search = message("key", {{"key", "space"}, {"meta", true}});
    keyboard->held = Mod::shift;
    input->apply(search, {});
    keyboard->held = 0;
    // Key 57 is down with no modifier held, so this covers an ordinary key on its own, apart from
    // the Shift case above.
    keyboard->keysDown = {57};
    input->apply(search, {});
    EXPECT_TRUE(take().empty());
    // Both presses count as received, and nothing else is tallied for them: no target refusal and
    // no submission.
    EXPECT_EQ(tallied(), "Keyboard received-key=2");

    keyboard->keysDown.clear();
    keyboard->held = Mod::capsLock;  // a lock, not a held key
    input->apply(search, {});
    EXPECT_EQ(take(), std::vector<Key>{key(125)});
    queue.advance(0.4);
    input->apply(message("text", {{"text", "x"}}), {});
    EXPECT_TRUE(take().empty()) << "the search's window may not have the focus yet";
    // Now 0.5 s after the search: the wait ends at exactly half a second, and the text is taken
    // again.
    queue.advance(0.1);
    input->apply(message("text", {{"text", "x"}}), {});
    EXPECT_EQ(take(), std::vector<Key>{typed(U"x")});
    // The refusal is the x sent at 0.4 s and the submission the x sent at 0.5 s; the search's own
    // key is posted but not counted as submitted.
    EXPECT_EQ(tallied(), "Keyboard approved-target-unconfirmed=1 received-key=1 received-text=2 submitted-to-quartz=1");

    // A window share swallows it.
    auto onWindow = window();
    onWindow->apply(search, {});
    EXPECT_TRUE(take().empty());
}

TEST_F(RemoteKeyboardTest, TextIsCutIntoPiecesOfTwentyUnitsNeverBetweenTheHalvesOfAPair) {
    // One character but two UTF-16 units, the unit in which the pieces are measured.
    const std::u16string pair = u"\U0001F600";
    struct Case {
        const char* name;
        std::u16string text;
        std::vector<std::size_t> pieces;
    };
    // With 19 letters before the pair, a cut at 20 would fall inside it, so the first piece stops
    // at 19 and the pair goes whole into the next. With 18 before it the pair ends exactly at 20
    // and stays.
    const Case cases[] = {
        {"empty", u"", {}},
        {"twenty", std::u16string(20, u'a'), {20}},
        {"twenty-one", std::u16string(21, u'a'), {20, 1}},
        {"a pair at 19 and 20", std::u16string(19, u'a') + pair, {19, 2}},
        {"a pair at 18 and 19", std::u16string(18, u'a') + pair + u"b", {20, 1}},
        {"forty", std::u16string(40, u'a'), {20, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> pieces;
        // The cut by itself: the check made before posting always agrees, so the callback for a
        // refusal must not run, and the last one receives the pieces. FAIL() needs a function
        // returning void, which that lambda is.
        RemoteInput::postScopedText(c.text, [] { return true; }, [] { FAIL(); },
                                    [&](std::u16string_view piece) { pieces.push_back(piece.size()); });
        EXPECT_EQ(pieces, c.pieces);
    }

    auto input = display();
    // The same cut through a whole message: UTF-8 comes in and UTF-32 goes out, so the pair
    // arrives as a single character in a piece of its own.
    input->apply(message("text", {{"text", std::string(19, 'a') + "\xF0\x9F\x98\x80"}}), {});
    EXPECT_EQ(take(), (std::vector<Key>{typed(std::u32string(19, U'a')), typed(U"\U0001F600")}));
    input->apply(message("text", {{"text", "한국어 é"}}), {});
    EXPECT_EQ(take(), std::vector<Key>{typed(U"한국어 é")});
    input->apply(message("text", {{"text", std::string(512, 'b')}}), {});
    // 512 units are 25 pieces of 20, which make 500, and one of 12.
    EXPECT_EQ(take().size(), 26u);
    // One unit too many drops the whole text; it is not shortened to what would fit.
    input->apply(message("text", {{"text", std::string(513, 'b')}}), {});
    EXPECT_TRUE(take().empty()) << "over 512 units";
}

// What counts is the chord the desktop would receive after Command has become Control: Command C
// passes as Control C, while Command Option Shift 3 would be Control Alt and is refused. Plain and
// shifted keys mostly pass, except those the desktop or a launcher takes for itself, such as F13
// and the volume key.
TEST_F(RemoteKeyboardTest, AWindowShareLetsThroughOnlyTheAllowedChords) {
    // The bits of the flags that windowShareAllows takes. They are a different set from the
    // modifiers of posted events, and messages carry neither but one Boolean for each modifier.
    constexpr std::uint64_t shift = 0x20000, control = 0x40000, option = 0x80000, command = 0x100000, caps = 0x10000;
    struct Case {
        const char* name;
        int code;
        std::uint64_t flags;
        bool allowed;
    };
    const Case cases[] = {
        {"a", 0, 0, true},
        {"shift a", 0, shift, true},
        {"option a", 0, option, true},
        {"caps lock a", 0, caps, true},
        {"command c", 8, command, true},
        {"control c", 8, control, true},
        {"command shift z", 6, command | shift, true},
        {"control option t (a terminal)", 17, control | option, false},
        {"command option d (display only)", 2, command | option, false},
        {"command shift 3 (display only)", 20, command | shift, false},
        {"command option shift 3 (control alt: the desktop's)", 20, command | option | shift, false},
        {"command q with shift (display only)", 12, command | shift, false},
        {"command q with control (display only)", 12, command | control, false},
        {"option space (window menu)", 49, option, false},
        {"space", 49, 0, true},
        {"return", 36, 0, true},
        {"option left", 123, option, true},
        {"shift down", 125, shift, true},
        {"control left (workspaces)", 123, control, false},
        {"command backspace", 51, command, false},
        {"tab", 48, 0, true},
        {"shift tab", 48, shift, true},
        {"command tab (application switch)", 48, command, false},
        {"option tab (window switch)", 48, option, false},
        {"command option tab", 48, command | option, false},
        {"option escape", 53, option, false},
        {"escape", 53, 0, true},
        {"f2", 120, 0, true},
        {"shift f5", 96, shift, true},
        {"option f4 (close)", 118, option, false},
        {"control f1", 122, control, false},
        {"f13 (a launcher)", 105, 0, false},
        {"volume up", 72, 0, false},
        {"the Hangul key", 104, 0, true},
        {"keypad 5", 87, 0, true},
        {"no key at all", 52, 0, false},
    };
    auto input = window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule is asked directly and then through a message carrying the same chord, so the
        // table also shows that the rule is really applied on the way to the keyboard.
        EXPECT_EQ(RemoteInput::windowShareAllows(std::uint16_t(c.code), c.flags), c.allowed);
        Json m = message("rawKey", {{"code", c.code}});
        if (c.flags & shift) m["shift"] = true;
        if (c.flags & control) m["ctrl"] = true;
        if (c.flags & option) m["alt"] = true;
        if (c.flags & command) m["meta"] = true;
        if (c.flags & caps) m["capsLock"] = true;
        input->apply(m, {});
        // An allowed chord is one event with its modifiers inside it, not separate presses of each
        // modifier.
        EXPECT_EQ(take().size(), c.allowed ? 1u : 0u);
    }
}

// Each case breaks one condition and expects the reason for it in the tally. The reason can simply
// be appended to the line because the names come in alphabetical order and "scope-" sorts after
// "received-".
TEST_F(RemoteKeyboardTest, RefusedTargetsAreNamedCountedAndNeverCarryTheText) {
    // A word that occurs nowhere else, so finding it in any log line would mean the typed text had
    // leaked there.
    const std::string secret = "hunter2 password";
    struct Case {
        const char* name;
        bool onWindow;
        std::function<void(RemoteKeyboardTest&)> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"no pointer", false, [](auto& t) { t.pointer->isTrusted = false; },
         "scope-approved-source-unavailable=1"},
        {"pointer off the display", false, [](auto& t) { t.pointer->pointer = Point{2500, 10}; },
         "scope-pointer-outside-approved-display=1"},
        {"no display list", false, [](auto& t) { t.displays = std::nullopt; }, "scope-display-topology-unavailable=1"},
        {"long text without a focused window", false, [](auto& t) { t.keyboard->focus.reset(); },
         "scope-frontmost-application-unavailable=1"},
        {"two displays, window across the edge", false,
         [](auto& t) {
             // The window runs from x 1800 to 2200, so 280 of its 400 points lie beyond the
             // display's right edge at 1920, where a second display may be.
             t.displays = 2;
             t.keyboard->focus->bounds = Rect{{1800, 100}, {400, 300}};
         },
         "scope-focused-editor-unavailable=1"},
        {"window share, nothing focused", true, [](auto& t) { t.keyboard->focus.reset(); },
         "scope-frontmost-application-unavailable=1"},
        {"window share, another application in front", true,
         [](auto& t) { t.keyboard->focus = platform::KeyboardInput::FocusedWindow{9, other, frame}; },
         "scope-frontmost-application-changed=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteKeyboardTest& self = *this;
        // The desktop is changed before the input is made, so the target is already wrong when the
        // first message arrives.
        c.arrange(self);
        auto input = c.onWindow ? window() : display();
        // 43 units, more than one piece of twenty; not even the first piece may go out.
        input->apply(message("text", {{"text", secret + " and more than twenty units"}}), {});
        EXPECT_TRUE(take().empty());
        // Reading the tally here also clears it, so every case starts from zero counts.
        EXPECT_EQ(tallied(), "Keyboard approved-target-unconfirmed=1 received-text=1 " + c.line);
        // Back to a desktop that takes keys.
        pointer->isTrusted = true;
        pointer->pointer = Point{500, 500};
        displays = 1;
        keyboard->focus = platform::KeyboardInput::FocusedWindow{shared, editor, frame};
    }

    // The same window share with its own window focused takes them; another of the editor's windows at
    // the same place makes the window list unable to tell them apart.
    auto input = window();
    input->apply(message("key", {{"key", "x"}}), {});
    EXPECT_EQ(take().size(), 1u);
    // One point off the frame still counts as the same place. The owner is the same too, so
    // neither position nor application singles out the shared window.
    pointer->onScreen.push_back(Window{shared + 1, editor, Rect{{101, 101}, {800, 600}}, 0, 1});
    input->apply(message("key", {{"key", "x"}}), {});
    EXPECT_TRUE(take().empty());
    // Two keys received: the first submitted, the second refused at the check before the post.
    EXPECT_EQ(tallied(),
              "Keyboard approved-target-unconfirmed=1 received-key=2 scope-scope-changed-before-post=1 "
              "submitted-to-quartz=1");
    // Looks through every recorded line, not only those of the tally.
    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
}

// Fifty letters make pieces of 20, 20 and 10, and the target is checked again before each one.
TEST_F(RemoteKeyboardTest, APointerLeavingTheDisplayBetweenPiecesStopsTheRestOfTheText) {
    auto input = display();
    int posts = 0;
    keyboard->beforePost = [&] {
        // The hook runs while the second piece is being posted, after its check, so that piece
        // still goes; the check for the third finds the pointer at x -5.
        if (++posts == 2) pointer->pointer = Point{-5, 10};
    };
    input->apply(message("text", {{"text", std::string(50, 'q')}}), {});
    EXPECT_EQ(take().size(), 2u) << "the first two pieces";
    // The text counts once as received and once as refused, while submissions are counted by the
    // piece.
    EXPECT_EQ(tallied(),
              "Keyboard approved-target-unconfirmed=1 received-text=1 scope-scope-changed-before-post=1 "
              "submitted-to-quartz=2");
}

TEST_F(RemoteKeyboardTest, ADisplayThatChangesWhileTheTargetIsCheckedTakesNoKey) {
    // The display is read live; it changes while the re-check before the post reads the desktop.
    RemoteInput::DisplayMapping stored;
    stored.uuid = "DISPLAY-UUID";
    stored.bounds = screen;
    // The closure reads this variable at each call, so changing it changes the display under the
    // living input, while the input's stored mapping stays the same.
    std::optional<RemoteInput::DisplayMapping> shown = stored;
    liveMapping = [&] { return shown; };
    auto input = display();
    // Relies on one key reading the display count exactly twice. If the input comes to read it
    // more or less often, the change below happens at another point and this number has to follow.
    int counts = 0;
    duringDisplayCount = [&] {
        if (++counts == 2) shown->bounds.origin.x = 10;  // the first count is the target's, the second its re-check's
    };
    input->apply(message("key", {{"key", "x"}}), {});
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(tallied(), "Keyboard approved-target-unconfirmed=1 received-key=1 scope-scope-changed-before-post=1");

    // Unchanged, the same key goes.
    duringDisplayCount = nullptr;
    // Puts the origin back from 10 to 0, so the live reading equals the stored mapping again.
    shown = stored;
    input->apply(message("key", {{"key", "x"}}), {});
    EXPECT_EQ(take().size(), 1u);
}

// The same two messages are sent during the press and after it, so the button is the only
// difference between their being refused and being posted.
TEST_F(RemoteKeyboardTest, NoGestureOrApplicationSwitchWhileARemoteButtonIsHeld) {
    auto input = display();
    queue.advance(1);
    const Json zoom = message("gesture", {{"gesture", "zoomIn"}});
    const Json applicationSwitch = message("rawKey", {{"code", 48}, {"meta", true}});
    input->apply(message("button", {{"down", true}, {"x", 0.5}, {"y", 0.5}}), {});
    ASSERT_TRUE(input->holdsButton());
    input->apply(zoom, {});
    EXPECT_TRUE(take().empty()) << "the gesture";
    input->apply(applicationSwitch, {});
    EXPECT_TRUE(take().empty()) << "the application switch";
    // A release is accepted without a position, unlike the press above, which carries one.
    input->apply(message("button", {{"down", false}}), {});
    ASSERT_FALSE(input->holdsButton());
    input->apply(zoom, {});
    input->apply(applicationSwitch, {});
    EXPECT_EQ(take(), (std::vector<Key>{key(13, Mod::control), key(15, Mod::alt)}));
}

TEST_F(RemoteKeyboardTest, InputLanguageSwitchesBetweenTheKoreanAndEnglishLayouts) {
    auto input = display();
    // Unknown until the capture start reads them: "ko" and raw keys in a language are dropped.
    input->apply(message("inputLanguage", {{"language", "ko"}}), {});
    // A key meant for a language that cannot be selected is dropped, since typed in the current
    // layout it could give another character.
    input->apply(message("rawKey", {{"code", 0}, {"inputLanguage", "ko"}}), {});
    EXPECT_TRUE(keyboard->selected.empty());
    EXPECT_TRUE(take().empty());

    // "toggle" reads them itself.
    input->apply(message("inputLanguage", {{"language", "toggle"}}), {});
    EXPECT_EQ(keyboard->currentInputSource(), "kr");
    input->apply(message("inputLanguage", {{"language", "toggle"}}), {});
    EXPECT_EQ(keyboard->currentInputSource(), "us");
    // Two refusals that must leave the layout alone: a field that does not belong to this kind of
    // message, and a language other than the known ones.
    input->apply(message("inputLanguage", {{"language", "ko"}, {"code", 3}}), {});
    input->apply(message("inputLanguage", {{"language", "fr"}}), {});
    EXPECT_EQ(keyboard->currentInputSource(), "us");

    // A key in Korean: the layout is switched, then the key typed.
    input->apply(message("rawKey", {{"code", 0}, {"inputLanguage", "ko"}}), {});
    // The raw key names its own language, so no separate "inputLanguage" message had to come
    // first.
    EXPECT_EQ(keyboard->currentInputSource(), "kr");
    EXPECT_EQ(take(), std::vector<Key>{key(30)});
    // Refused although both fields name the layout that is already current: the message is
    // rejected for its form, before any selection.
    input->apply(message("rawKey", {{"code", 0}, {"inputLanguage", "ko"}, {"inputSource", "kr"}}), {});
    EXPECT_TRUE(take().empty()) << "both kinds of source at once";

    // A layout that cannot be selected: in a language it is evidence; named by the viewer it is the
    // session owner's to answer.
    std::vector<bool> unavailable;
    input->onInputSourceUnavailable = [&](bool recoverable) { unavailable.push_back(recoverable); };
    // The Korean layout is current here, so the English key below really needs a selection, and
    // that now fails.
    keyboard->selectWorks = false;
    input->apply(message("rawKey", {{"code", 0}, {"inputLanguage", "en"}}), {});
    input->apply(message("rawKey", {{"code", 0}, {"inputSource", "de"}, {"recoverableKeyboardSource", true}}), {});
    EXPECT_TRUE(take().empty());
    // One call only, from the key that named a layout by its id; its argument repeats the
    // message's recoverable flag.
    EXPECT_EQ(unavailable, std::vector<bool>{true});
    // Refused messages count as received too: five of each kind were sent, and the one submission
    // is the key typed in Korean.
    EXPECT_EQ(tallied(),
              "Keyboard hardware-input-source-unavailable=1 received-inputLanguage=5 received-rawKey=5 "
              "submitted-to-quartz=1");
}

// Zoom and page actions belong to the application and work on either kind of share, but take no
// position. Workspace and search actions belong to the display: a window share drops them, and a
// position must have both x and y. Gestures with phases, and those without a shortcut on this
// desktop, post nothing.
TEST_F(RemoteKeyboardTest, GesturesBecomeTheDesktopsShortcutsWhereItHasThem) {
    struct Case {
        const char* name;
        bool onWindow;
        Json fields;
        std::vector<Key> posted;
    };
    const Case cases[] = {
        {"zoom in", false, {{"gesture", "zoomIn"}}, {key(13, Mod::control)}},
        {"zoom out on a window", true, {{"gesture", "zoomOut"}}, {key(12, Mod::control)}},
        {"back", false, {{"gesture", "pageBack"}}, {key(105, Mod::alt)}},
        {"forward on a window", true, {{"gesture", "pageForward"}}, {key(106, Mod::alt)}},
        {"workspace left", false, {{"gesture", "spaceLeft"}}, {key(105, Mod::control | Mod::alt)}},
        {"system search", false, {{"gesture", "spotlight"}}, {key(125)}},
        {"a display's action on a window", true, {{"gesture", "spaceRight"}}, {}},
        {"pinch: no native gestures here", false, {{"gesture", "magnify"}, {"phase", "begin"}, {"value", 0}}, {}},
        {"no shortcut here", false, {{"gesture", "missionControl"}}, {}},
        {"unknown", false, {{"gesture", "wave"}}, {}},
        {"a position on an application's action", false, {{"gesture", "zoomIn"}, {"x", 0.5}, {"y", 0.5}}, {}},
        {"an anchor", false, {{"gesture", "zoomIn"}, {"anchorX", 0.5}}, {}},
        {"half a position", false, {{"gesture", "spaceLeft"}, {"x", 0.5}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue.advance(1);
        auto input = c.onWindow ? window() : display();
        input->apply(message("gesture", c.fields), {});
        EXPECT_EQ(take(), c.posted);
    }

    // With the pointer elsewhere, a display action needs a position: the pointer goes there first.
    auto input = display(Rect{{1920, 0}, {1920, 1080}});
    // This display begins at x 1920, so the fixture's pointer at 500,500 lies outside it.
    queue.advance(1);
    input->apply(message("gesture", {{"gesture", "spaceRight"}}), {});
    EXPECT_TRUE(take().empty());
    input->apply(message("gesture", {{"gesture", "spaceRight"}, {"x", 0.5}, {"y", 0.5}}), {});
    EXPECT_EQ(take(), std::vector<Key>{key(106, Mod::control | Mod::alt)});
    // A fraction spans the size less one, so that 1 is the last pixel: 0.5 * 1919 = 959.5 across,
    // added to the origin at 1920, and 0.5 * 1079 = 539.5 down.
    EXPECT_EQ(pointer->pointer, (Point{1920 + 959.5, 539.5}));
    // Nothing over keys the person holds.
    keyboard->held = Mod::control;
    // The pointer is on the display by now, so the held Control is the only thing left to refuse
    // the gesture.
    input->apply(message("gesture", {{"gesture", "spaceRight"}}), {});
    EXPECT_TRUE(take().empty());
}

// Pairs of cases stand on both sides of each limit: a change of magnify goes from -0.9 to 1 and
// one of rotate reaches 90, limits included. A begin must carry 0, and a Boolean is not a number.
// Parsing knows nothing of the desktop, so magnify passes here although it posts nothing there.
TEST(GestureParseTest, StepsAndFieldsAreReadStrictly) {
    struct Case {
        Json fields;
        bool parses;
    };
    const Case cases[] = {
        {{{"gesture", "magnify"}, {"phase", "change"}, {"value", 1}}, true},
        {{{"gesture", "magnify"}, {"phase", "change"}, {"value", -0.9}}, true},
        {{{"gesture", "magnify"}, {"phase", "change"}, {"value", 1.01}}, false},
        {{{"gesture", "magnify"}, {"phase", "change"}, {"value", -0.91}}, false},
        {{{"gesture", "magnify"}, {"phase", "begin"}, {"value", 0.1}}, false},
        {{{"gesture", "magnify"}, {"phase", "end"}, {"value", 0}}, true},
        {{{"gesture", "rotate"}, {"phase", "change"}, {"value", 90}}, true},
        {{{"gesture", "rotate"}, {"phase", "change"}, {"value", 90.5}}, false},
        {{{"gesture", "rotate"}, {"phase", "change"}, {"value", true}}, false},
        {{{"gesture", "smartZoom"}, {"phase", "begin"}}, false},
        {{{"gesture", "smartZoom"}, {"x", 0.5}, {"y", 0.5}}, false},
        {{{"gesture", "spotlight"}, {"x", 0.5}}, false},
        {{{"gesture", "missionControl"}, {"x", 1.2}, {"y", 0}}, false},
        {{{"gesture", "spotlight"}, {"x", 1}, {"y", 0}}, true},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the message itself identifies a failing one.
        SCOPED_TRACE(c.fields.dump());
        Json m = c.fields;
        m["kind"] = "gesture";
        EXPECT_EQ(RemoteInput::parseGesture(wire::Message(m)).has_value(), c.parses);
    }
}

TEST(HardwareLanguagesTest, TheKoreanLayoutAndTheEnglishOneHardwareKeysAreTypedWith) {
    using Source = platform::KeyboardInput::InputSource;
    // latinKorean has the id and name of kr104 and differs only in the flag, which shows that the
    // flag decides and not the name.
    const Source us{"us", "English (US)"}, gb{"gb", "English (UK)"}, kr{"kr", "Korean", true},
        kr104{"kr(kr104)", "Korean (101/104-key compatible)", true}, fr{"fr", "French"}, shouting{"x", "ENGLISH (custom)"},
        latinKorean{"kr(kr104)", "Korean (101/104-key compatible)", false};
    struct Case {
        const char* name;
        std::vector<Source> sources;
        std::optional<std::string> current;
        std::optional<RemoteInput::HardwareLanguages> chosen;
    };
    // The English layout is the current one if that is English, else US, else the first English
    // one in the list. With gb, kr and us listed and kr current, us wins although gb comes first.
    // Without both a Korean and an English layout there is no choice at all.
    const Case cases[] = {
        {"no Korean", {us, gb}, "us", std::nullopt},
        {"the current English one", {kr, us, gb}, "gb", RemoteInput::HardwareLanguages{"kr", "gb"}},
        {"US while Korean is current", {gb, kr, us}, "kr", RemoteInput::HardwareLanguages{"kr", "us"}},
        {"else the first English one", {kr104, gb}, std::nullopt, RemoteInput::HardwareLanguages{"kr(kr104)", "gb"}},
        {"no English one", {kr, fr}, "fr", std::nullopt},
        {"names in capitals count", {kr, shouting}, "kr", RemoteInput::HardwareLanguages{"kr", "x"}},
        {"a Korean layout whose keys give Latin letters", {us, latinKorean}, "us", std::nullopt},
        {"the first that gives Hangul", {latinKorean, us, kr}, "us", RemoteInput::HardwareLanguages{"kr", "us"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RemoteInput::chooseHardwareLanguages(c.sources, c.current), c.chosen);
    }
}

}  // namespace
}  // namespace quendrift
