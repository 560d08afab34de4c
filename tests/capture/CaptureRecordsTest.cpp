/*
 * Checks the small value types of the capture code by hand, with no queue, clock or encoder behind
 * them. The window types form a chain: a picture's frame information is read into a geometry, the
 * tracker numbers that geometry and hands back a snapshot, and the snapshot recorded for a sent
 * frame later decides whether input aimed at that frame is still admitted. The mailbox and the
 * frame gate stand apart and keep state between calls, so the order of calls in their tests
 * matters. Most tests are tables whose rows carry a name that is traced on failure.
 */
#include "capture/CaptureGeometry.hpp"
#include "capture/CaptureSource.hpp"
#include "capture/LatestFrameMailbox.hpp"
#include "capture/WindowGeometry.hpp"
#include "capture/WindowInputFrames.hpp"
#include "capture/WorkspaceCadence.hpp"
#include "support/GeometryPrinters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quendrift {
namespace {

using platform::CaptureKit;

// The frame starts at (10, 20) on purpose: the filter check further down expects a content
// rectangle at (0, 0), which only holds if the window's position is dropped.
CaptureKit::Window window(std::uint32_t id, std::optional<std::string> title,
                          std::optional<CaptureKit::RunningApplication> owner) {
    CaptureKit::Window w;
    w.windowID = id;
    w.title = std::move(title);
    w.owningApplication = std::move(owner);
    w.frame = {{10, 20}, {800, 600}};
    w.pointPixelScale = 2;
    return w;
}

// Ids are built from the kind and the number, so display 1 and window 1 cannot collide. Labels
// join a name with a size or a title, and each missing part has its own replacement text.
TEST(CaptureSource, IdsLabelsAndFilters) {
    const CaptureKit::Display display{1, 1512, 982, {{0, 0}, {1512, 982}}, 2};
    const CaptureSource displaySource(display);
    EXPECT_EQ(displaySource.id(), "display-1");
    EXPECT_EQ(displaySource.displayID(), 1u);
    // Knows display 1 only, so display 7 takes the path where the lookup finds no name.
    auto names = [](std::uint32_t id) -> std::optional<std::string> {
        if (id == 1) return "내장 디스플레이";
        return std::nullopt;
    };
    EXPECT_EQ(displaySource.label(names), "내장 디스플레이 · 1512 × 982");
    EXPECT_EQ(CaptureSource(CaptureKit::Display{7, 1920, 1080, {}, 1}).label(names), "디스플레이 · 1920 × 1080");
    // An absent lookup function is accepted and gives the same label as a lookup without an
    // answer.
    EXPECT_EQ(CaptureSource(CaptureKit::Display{7, 1920, 1080, {}, 1}).label(nullptr), "디스플레이 · 1920 × 1080");

    const CaptureKit::RunningApplication app{501, "메모", "dev.example.notes"};
    // A missing title and an empty title read the same, but the owner is treated differently: no
    // owner gives the general word, while an owner with an empty name keeps that empty name, so
    // the label starts with the separator.
    struct Case {
        CaptureKit::Window window;
        const char* label;
    } cases[] = {
        {window(4242, "할 일", app), "메모 · 할 일"},
        {window(1, std::nullopt, app), "메모 · 제목 없는 창"},
        {window(2, "", app), "메모 · 제목 없는 창"},
        {window(3, "할 일", std::nullopt), "앱 · 할 일"},
        {window(4, "할 일", CaptureKit::RunningApplication{1, "", "x"}), " · 할 일"},
    };
    for (auto& c : cases) EXPECT_EQ(CaptureSource(c.window).label(names), c.label);
    const CaptureSource windowSource(window(4242, "할 일", app));
    EXPECT_EQ(windowSource.id(), "window-4242");
    // A window source has no display id, so callers must test the optional before using it.
    EXPECT_FALSE(windowSource.displayID());

    auto displayFilter = displaySource.filter();
    EXPECT_EQ(displayFilter.kind, CaptureKit::ContentFilter::Kind::display);
    EXPECT_TRUE(displayFilter.excludedWindows.empty());
    EXPECT_EQ(displayFilter.contentRect(), (Rect{{0, 0}, {1512, 982}}));
    EXPECT_EQ(displayFilter.pointPixelScale(), 2);
    auto windowFilter = windowSource.filter();
    EXPECT_EQ(windowFilter.kind, CaptureKit::ContentFilter::Kind::window);
    // Size only: the window lies at (10, 20) on the screen, yet its content rectangle begins at
    // the origin.
    EXPECT_EQ(windowFilter.contentRect(), (Rect{{0, 0}, {800, 600}}));
}

TEST(CaptureGeometry, SizesToTheProfileKeepingOrientationAndNeverEnlarging) {
    using Size = CaptureGeometry::SourceSize;
    const VideoProfile fullHD = VideoProfile::mobile;
    // Larger than the 1001 × 601 source, so that row shows the rounding to even alone, with no
    // shrinking mixed in.
    const VideoProfile ultraHD{3840, 2160, 30, 5'000'000, false, true, false};
    const double nan = std::nan("");
    struct Case {
        const char* name;
        quendrift::Size points;
        double scale;
        VideoProfile profile;
        int width, height;
        // Empty when a side rounds to no whole point or is not a number. The encoded size still
        // exists in those rows, since the floor of 16 applies to it.
        std::optional<Size> sourceSize;
    } cases[] = {
        {"portrait window", {500, 1500}, 2, fullHD, 640, 1920, Size{500, 1500, 1000, 3000}},
        {"retina 720p", {1280, 720}, 2, fullHD, 1920, 1080, Size{1280, 720, 2560, 1440}},
        {"odd sizes round down to even", {1001, 601}, 1, ultraHD, 1000, 600, Size{1001, 601, 1001, 601}},
        {"tiny source", {5, 3}, 1, fullHD, 16, 16, Size{5, 3, 5, 3}},
        {"one point", {1, 1}, 1, fullHD, 16, 16, Size{1, 1, 1, 1}},
        {"below half a point", {0.4, 100}, 1, fullHD, 16, 100, std::nullopt},
        {"half a point rounds up", {0.5, 100}, 1, fullHD, 16, 100, Size{1, 100, 1, 100}},
        {"not a number", {nan, 100}, 1, fullHD, 16, 100, std::nullopt},
        {"ultra-wide display", {5120, 1440}, 1, VideoProfile::mobileWide, 3840, 1080, Size{5120, 1440, 5120, 1440}},
    };
    // The ultra-wide row shows the common factor: 5120 × 1440 becomes 3840 × 1080, three quarters
    // on both sides, so the shape is kept.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureGeometry g(c.points, c.scale, c.profile);
        EXPECT_EQ(g.width, c.width);
        EXPECT_EQ(g.height, c.height);
        // Sides are rounded to the nearest whole point: 0.4 becomes 0 and voids the source size,
        // 0.5 becomes 1 and keeps it.
        EXPECT_EQ(g.sourceSize, c.sourceSize);
    }
    // The four keys are spelled out here, so renaming one of them fails the test even if the
    // struct's members stay as they are.
    EXPECT_EQ((Size{1, 2, 3, 4}.fields()),
              (std::map<std::string, std::int64_t>{{"logicalWidth", 1}, {"logicalHeight", 2}, {"pixelWidth", 3}, {"pixelHeight", 4}}));
}

// The content rectangle is in points and the image in pixels, so the scale links them: 160 points
// × 2 / 1280 pixels = 0.25 is the left edge of the letterboxed row. A missing, non-finite or empty
// input gives no geometry at all, not a partial one.
TEST(WindowVideoGeometry, ReadsWhereTheContentLiesInTheFrame) {
    // Pixels, twice the 640 × 360 points of the full content rectangle at scale 2.
    const platform::PixelBuffer image(1280, 720);
    const Rect screen{{100, 50}, {640, 360}};
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<Rect> content;
        std::optional<Rect> screenRect;
        // The rows with scales 0.5 and 5 describe content that would fit the image (5 × 200 = 1000
        // of 1280 pixels), so they are refused for the scale itself.
        std::optional<double> scale;
        std::optional<Rect> expected;  // content fractions
    } cases[] = {
        {"fills the frame", Rect{{0, 0}, {640, 360}}, screen, 2, Rect{{0, 0}, {1, 1}}},
        {"letterboxed", Rect{{160, 0}, {320, 360}}, screen, 2, Rect{{0.25, 0}, {0.5, 1}}},
        {"half a pixel out, clipped", Rect{{0, 0}, {640.25, 360}}, screen, 2, Rect{{0, 0}, {1, 1}}},
        {"two pixels out", Rect{{0, 0}, {641, 360}}, screen, 2, std::nullopt},
        {"scale 0.5", Rect{{0, 0}, {640, 360}}, screen, 0.5, std::nullopt},
        {"scale 5", Rect{{0, 0}, {200, 100}}, screen, 5, std::nullopt},
        {"no scale", Rect{{0, 0}, {640, 360}}, screen, std::nullopt, std::nullopt},
        {"zero-width content", Rect{{0, 0}, {0, 360}}, screen, 2, std::nullopt},
        {"no content rectangle", std::nullopt, screen, 2, std::nullopt},
        {"no screen rectangle", Rect{{0, 0}, {640, 360}}, std::nullopt, 2, std::nullopt},
        {"infinite screen rectangle", Rect{{0, 0}, {640, 360}}, Rect{{inf, 0}, {10, 10}}, 2, std::nullopt},
        {"zero-height screen rectangle", Rect{{0, 0}, {640, 360}}, Rect{{0, 0}, {10, 0}}, 2, std::nullopt},
        {"only an edge inside", Rect{{640, 0}, {0.25, 360}}, screen, 2, std::nullopt},
    };
    // Overshoot is tolerated up to a point: 640.25 points are 1280.5 pixels and get clipped to the
    // image, 641 points are 1282 and are refused. Content starting at 640 points begins at pixel
    // 1280, so clipping leaves it no width and it is refused too.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureKit::FrameInfo info;
        info.contentRect = c.content;
        info.screenRect = c.screenRect;
        info.scaleFactor = c.scale;
        auto g = WindowVideoGeometry::read(info, image);
        // An assertion, not an expectation, because the lines below read both optionals.
        ASSERT_EQ(g.has_value(), c.expected.has_value());
        if (!g) continue;
        EXPECT_EQ(g->content, *c.expected);
        // The screen rectangle is passed on unchanged; only the content is turned into fractions.
        EXPECT_EQ(g->window, *c.screenRect);
    }
}

// Two counters with different meanings: the revision rises with each new geometry, the layout
// revision only when the window's size changes or the geometry is lost. A plain move therefore
// makes older snapshots outdated without counting as a new layout.
TEST(WindowGeometryTracker, CountsRevisionsAndLayoutChanges) {
    const WindowVideoGeometry at{{{0, 0}, {1, 1}}, {{0, 0}, {640, 360}}};
    const WindowVideoGeometry moved{{{0, 0}, {1, 1}}, {{50, 80}, {640, 360}}};
    const WindowVideoGeometry resized{{{0, 0}, {1, 1}}, {{50, 80}, {800, 360}}};
    WindowGeometryTracker t;
    auto first = t.observe(at);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->revision, 1u);
    EXPECT_EQ(first->layoutRevision, 0u);
    // Seeing the same geometry again returns an equal snapshot, so a window that stands still
    // keeps its revision from picture to picture.
    EXPECT_EQ(t.observe(at), first);
    EXPECT_EQ(t.changes, 0u);

    auto afterMove = t.observe(moved);
    EXPECT_EQ(afterMove->revision, 2u);
    EXPECT_EQ(afterMove->layoutRevision, 0u);
    EXPECT_EQ(t.changes, 0u) << "a move is no layout change";

    auto afterResize = t.observe(resized);
    EXPECT_EQ(afterResize->revision, 3u);
    EXPECT_EQ(afterResize->layoutRevision, 1u);
    EXPECT_EQ(t.changes, 1u);

    // Losing the geometry yields no snapshot and raises the layout revision from 1 to 2.
    EXPECT_FALSE(t.observe(std::nullopt));
    EXPECT_EQ(t.layoutRevision, 2u);
    EXPECT_FALSE(t.observe(std::nullopt));
    EXPECT_EQ(t.layoutRevision, 2u) << "a second loss loses nothing more";
    auto regained = t.observe(resized);
    // The loss used up no revision, so the count goes from 3 to 4 although the geometry equals the
    // one before the loss.
    EXPECT_EQ(regained->revision, 4u);
    // Still 2: the loss has already been counted as the layout change, and the return is not
    // counted again.
    EXPECT_EQ(regained->layoutRevision, 2u);

    // Once closed, the tracker answers nothing and leaves its last snapshot as it was, even when
    // offered a different geometry.
    t.closed = true;
    EXPECT_FALSE(t.observe(at));
    EXPECT_EQ(t.snapshot, regained);
}

// Input may name the frame it was aimed at. Such input is admitted if that frame was sent and its
// recorded geometry is still the current one. Input without a frame id is admitted only while the
// window fills the frame and the layout has not changed, because nothing else ties it to a
// picture.
TEST(WindowInputFrames, AdmitsTaggedInputOnlyForFramesWhoseGeometryIsCurrent) {
    using Policy = WindowInputFrames::IdentityPolicy;
    // Fields are the revision, the layout revision, and the geometry with content before window.
    // The second snapshot differs by position, the third also by content that fills only half the
    // width.
    const WindowGeometrySnapshot full{1, 0, {{{0, 0}, {1, 1}}, {{0, 0}, {640, 360}}}};
    const WindowGeometrySnapshot moved{2, 0, {{{0, 0}, {1, 1}}, {{30, 0}, {640, 360}}}};
    const WindowGeometrySnapshot boxed{3, 1, {{{0, 0}, {0.5, 1}}, {{30, 0}, {640, 360}}}};
    WindowInputFrames frames;
    frames.sent(7, full);
    // Only a positive integer that fits a signed 64-bit number counts as an id. 7.0 equals 7 as a
    // number but is refused for its type, and 2^63 is one more than the largest accepted value.
    const Json seven = 7, sevenFloat = 7.0, text = "7", zero = 0, negative = -7, huge = std::uint64_t(1) << 63,
               null = nullptr;
    struct Case {
        const char* name;
        // A null pointer means that the input carries no id. A pointer to a JSON null means that
        // it carries an unusable one, which is refused and not treated as untagged.
        const Json* frame;
        Policy policy;
        const WindowGeometrySnapshot& current;
        // Matters to untagged input only: the taggedOnly row sets it and is still admitted, as its
        // frame has the current geometry.
        bool layoutChanged;
        bool admitted;
    } cases[] = {
        {"tagged, unchanged", &seven, Policy::taggedOrLegacy, full, false, true},
        {"tagged under taggedOnly", &seven, Policy::taggedOnly, full, true, true},
        {"tagged after a move", &seven, Policy::taggedOrLegacy, moved, false, false},
        {"tagged under legacyOnly", &seven, Policy::legacyOnly, full, false, false},
        {"fractional id", &sevenFloat, Policy::taggedOrLegacy, full, false, false},
        {"text id", &text, Policy::taggedOrLegacy, full, false, false},
        {"zero id", &zero, Policy::taggedOrLegacy, full, false, false},
        {"negative id", &negative, Policy::taggedOrLegacy, full, false, false},
        {"id beyond 64 signed bits", &huge, Policy::taggedOrLegacy, full, false, false},
        {"null id", &null, Policy::taggedOrLegacy, full, false, false},
        {"untagged, window fills the frame", nullptr, Policy::taggedOrLegacy, full, false, true},
        {"untagged, legacy policy", nullptr, Policy::legacyOnly, full, false, true},
        {"untagged, letterboxed", nullptr, Policy::taggedOrLegacy, boxed, false, false},
        {"untagged under taggedOnly", nullptr, Policy::taggedOnly, full, false, false},
        {"untagged once the layout changed", nullptr, Policy::taggedOrLegacy, full, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frames.permits(c.frame, c.policy, c.current, c.layoutChanged), c.admitted);
    }

    // The second flag outweighs the first: when it is set the answer is taggedOnly, whatever the
    // first one says. The first decides only between the other two policies.
    EXPECT_EQ(WindowInputFrames::identityPolicy(false, false), Policy::legacyOnly);
    EXPECT_EQ(WindowInputFrames::identityPolicy(true, false), Policy::taggedOrLegacy);
    EXPECT_EQ(WindowInputFrames::identityPolicy(true, true), Policy::taggedOnly);
    EXPECT_EQ(WindowInputFrames::identityPolicy(false, true), Policy::taggedOnly);
}

// The memory is bounded, and re-recording an id must not extend its life.
TEST(WindowInputFrames, RemembersTheLast240FramesInTheOrderFirstSent) {
    const WindowGeometrySnapshot g{1, 0, {{{0, 0}, {1, 1}}, {{0, 0}, {10, 10}}}};
    const WindowGeometrySnapshot g2{2, 0, {{{0, 0}, {1, 1}}, {{5, 0}, {10, 10}}}};
    WindowInputFrames frames;
    for (std::uint64_t id = 1; id <= 240; ++id) frames.sent(id, g);
    frames.sent(1, g2);  // re-recorded: replaced, but still the oldest
    const Json one = 1;
    // Matching g2 proves that the record was replaced; the old one held revision 1.
    EXPECT_TRUE(frames.permits(&one, WindowInputFrames::IdentityPolicy::taggedOnly, g2, false));
    frames.sent(241, g);
    EXPECT_EQ(frames.size(), 240u);
    // Frame 1 was pushed out by frame 241. Had the second recording moved it to the end, frame 2
    // would have gone instead, which the last check rules out.
    EXPECT_FALSE(frames.permits(&one, WindowInputFrames::IdentityPolicy::taggedOnly, g2, false));
    const Json two = 2;
    EXPECT_TRUE(frames.permits(&two, WindowInputFrames::IdentityPolicy::taggedOnly, g, false));
}

// A true answer from offer tells the producer to schedule a delivery. Further values replace the
// waiting one and answer false, since the delivery already under way will find the newest.
TEST(LatestFrameMailbox, KeepsOnlyTheNewestValueAndAsksForOneDelivery) {
    LatestFrameMailbox<int> mailbox;
    EXPECT_TRUE(mailbox.offer(1));
    EXPECT_FALSE(mailbox.offer(2));
    EXPECT_FALSE(mailbox.offer(3));
    EXPECT_EQ(mailbox.take(), 3);
    // Taking empties the slot, so the next offer asks for a delivery again.
    EXPECT_EQ(mailbox.take(), std::nullopt);
    EXPECT_TRUE(mailbox.offer(4));
    // Closing throws away the waiting 4 and refuses later offers, so a delivery scheduled earlier
    // finds nothing.
    mailbox.close();
    EXPECT_FALSE(mailbox.isOpen());
    EXPECT_EQ(mailbox.take(), std::nullopt);
    EXPECT_FALSE(mailbox.offer(5));
    EXPECT_EQ(mailbox.take(), std::nullopt);
}

TEST(FrameGate, SpacesOrdinaryPicturesAndLetsRequestedOnesThrough) {
    // Times are in nanoseconds; this is one millisecond.
    constexpr std::uint64_t ms = 1'000'000;
    WorkspaceCadence::FrameGate gate;
    EXPECT_TRUE(gate.shouldForward(0, false));
    EXPECT_FALSE(gate.previousFrame) << "an inactive gate remembers nothing";

    gate.setLimit(10);
    // One second divided by 10 pictures.
    EXPECT_EQ(gate.interval, 100 * ms);
    std::vector<std::uint64_t> passed;
    // Offers a picture every 50 ms against a spacing of 100 ms, so every second one passes,
    // starting with the first, which has no predecessor.
    for (std::uint64_t t = 1000 * ms; t < 1400 * ms; t += 50 * ms)
        if (gate.shouldForward(t, false)) passed.push_back(t / ms);
    EXPECT_EQ(passed, (std::vector<std::uint64_t>{1000, 1100, 1200, 1300}));
    EXPECT_EQ(gate.nextFrameTime(), 1400 * ms);
    // Ordinary pictures would have to wait until 1400 ms.
    EXPECT_TRUE(gate.shouldForward(1310 * ms, true));
    EXPECT_EQ(gate.nextFrameTime(), 1410 * ms) << "a requested picture restarts the spacing";
    // The times are unsigned, so subtracting the last picture's 1310 ms from 1300 ms would wrap to
    // a huge distance and look long overdue; the gate has to compare first.
    EXPECT_FALSE(gate.shouldForward(1300 * ms, false)) << "a clock behind the last picture passes nothing";

    gate.setLimit(10);
    EXPECT_TRUE(gate.previousFrame) << "the same limit changes nothing";
    gate.setLimit(0);
    EXPECT_EQ(gate.interval, 100 * ms) << "a limit that is not positive is ignored";
    // A different limit forgets the last picture, so the next one passes at 1320 ms, only 10 ms
    // after the previous, although 30 pictures a second are about 33 ms apart.
    gate.setLimit(30);
    EXPECT_FALSE(gate.previousFrame);
    EXPECT_TRUE(gate.shouldForward(1320 * ms, false));
    // Without a limit the gate is inactive: it has no next time and lets a picture through 1 ms
    // after the last.
    gate.setLimit(std::nullopt);
    EXPECT_FALSE(gate.active());
    EXPECT_FALSE(gate.nextFrameTime());
    EXPECT_TRUE(gate.shouldForward(1321 * ms, false));
}

}  // namespace
}  // namespace quendrift
