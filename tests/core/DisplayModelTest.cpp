/*
 * Checks the value models around displays: the table of virtual display modes, the comparison
 * rules of a virtual display record, and the snapshot by which a display is recognised later, with
 * the approvals of displays and windows. The mode and record tests work on plain values. The
 * others run on a simulated display system: a test reads a display, changes the simulation by
 * moving, mirroring or unplugging, then reads again and compares the two results. Changes to the
 * simulation and to the owned mirror source add up within a test, so the order of its steps
 * matters.
 */
#include "core/ApprovedSource.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "input/RemoteInput.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimDisplaySystem.hpp"

#include "support/GeometryPrinters.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Mode = VirtualDisplayWorkspace::Mode;
using Display = VirtualDisplayWorkspace::Display;
using DisplayMapping = RemoteInput::DisplayMapping;
using sim::SimDisplaySystem;

// Each row spells out what the accessors of one mode must return. Position counts too: row i is
// compared with entry i of allCases(), so a mode added in the middle needs its row at the same
// place. Only hiDPI has more pixels than points: 1920 × 1080 points on 3840 × 2160 pixels, a
// factor of 2.
TEST(VirtualDisplayMode, TableInDeclarationOrder) {
    struct Row {
        Mode mode;
        const char* raw;
        std::uint32_t width, height, pixelWidth, pixelHeight;
        double refresh;
        // Empty where the mode has no such preset text; no row has both.
        std::optional<std::string> wide, portrait;
        const char* label;
    } rows[] = {
        {Mode::standard, "standard", 1920, 1080, 1920, 1080, 60, {}, {}, "1920 × 1080 · 60 Hz"},
        {Mode::standard30, "standard30", 1920, 1080, 1920, 1080, 30, {}, {}, "1920 × 1080 · 30 Hz"},
        {Mode::widescreen, "widescreen", 1920, 1200, 1920, 1200, 60, {}, {}, "1920 × 1200 · 60 Hz"},
        {Mode::hiDPI, "hiDPI", 1920, 1080, 3840, 2160, 60, {}, {}, "1920 × 1080 · 60 Hz HiDPI"},
        {Mode::portrait, "portrait", 1080, 1920, 1080, 1920, 60, {}, "1080x1920", "세로 · 1080 × 1920 · 60 Hz"},
        {Mode::wide2560x1080, "wide2560x1080", 2560, 1080, 2560, 1080, 60, "2560x1080", {}, "2560 × 1080 · 60 Hz"},
        {Mode::wide3440x1440, "wide3440x1440", 3440, 1440, 3440, 1440, 60, "3440x1440", {}, "3440 × 1440 · 60 Hz"},
        {Mode::wide3840x1080, "wide3840x1080", 3840, 1080, 3840, 1080, 60, "3840x1080", {}, "3840 × 1080 · 60 Hz"},
        {Mode::wide5120x1440, "wide5120x1440", 5120, 1440, 5120, 1440, 60, "5120x1440", {}, "5120 × 1440 · 60 Hz"},
    };
    // An ASSERT, because the loop indexes allCases() by row number and would read past the end of
    // a shorter list.
    ASSERT_EQ(Mode::allCases().size(), std::size(rows));
    std::vector<Mode> wide;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        Mode mode = Mode::allCases()[i];
        EXPECT_EQ(mode, r.mode) << r.raw;
        EXPECT_EQ(mode.rawValue(), r.raw);
        EXPECT_EQ(Mode::fromRawValue(r.raw), mode);
        EXPECT_EQ(mode.width(), r.width);
        EXPECT_EQ(mode.height(), r.height);
        EXPECT_EQ(mode.pixelWidth(), r.pixelWidth);
        EXPECT_EQ(mode.pixelHeight(), r.pixelHeight);
        EXPECT_EQ(mode.refreshRate(), r.refresh);
        EXPECT_EQ(mode.widePreset(), r.wide);
        EXPECT_EQ(mode.portraitPreset(), r.portrait);
        // Being wide means having a wide preset, whatever the shape: widescreen at 1920 × 1200 has
        // none and is not wide.
        EXPECT_EQ(mode.isWide(), r.wide.has_value());
        EXPECT_EQ(mode.label(), r.label);
        EXPECT_EQ(Mode::fromJson(mode.json(), "mode"), mode);
        if (mode.isWide()) wide.push_back(mode);
    }
    // The modes were collected in declaration order, so widePresets() must hold the same four in
    // that order. This form of std::equal also fails when the lengths differ.
    EXPECT_TRUE(std::equal(wide.begin(), wide.end(), Mode::widePresets().begin(), Mode::widePresets().end()));
}

// Lookup compares the whole text, with no trimming, case folding or parsing of the numbers. Each
// lookup also refuses sizes that exist elsewhere in the table: 1080x1920 is no wide preset, and
// 1920x1080 is neither wide nor portrait.
TEST(VirtualDisplayMode, PresetTextsMustMatchExactly) {
    EXPECT_EQ(Mode::fromWidePreset("3440x1440"), Mode::wide3440x1440);
    EXPECT_EQ(Mode::fromPortraitPreset("1080x1920"), Mode::portrait);
    for (const char* text : {"3440X1440", "3440 x 1440", " 3440x1440", "1920x1080", "1080x1920", ""})
        EXPECT_FALSE(Mode::fromWidePreset(text)) << text;
    for (const char* text : {"1080X1920", "1920x1080", "portrait"}) EXPECT_FALSE(Mode::fromPortraitPreset(text)) << text;
    EXPECT_FALSE(Mode::fromRawValue("Standard"));
    // The text lookups return an empty optional for an unknown value, while JSON decoding throws,
    // both for an unknown string and for a value that is no string.
    EXPECT_THROW(Mode::fromJson("wide", "mode"), DecodingError);
    EXPECT_THROW(Mode::fromJson(3, "mode"), DecodingError);
}

// Builds an available display whose bounds, pixels and refresh rate agree with its mode. The id,
// slot and displayID are fixed, so two rows differ only through mode and origin, and a test can
// then change single fields on a copy.
Display row(Mode mode, Point origin = {}) {
    Display display;
    display.id = *Uuid::parse("5E3A8C1F-2B4D-4E6F-8A9B-0C1D2E3F4A5B");
    display.slot = 3;
    display.mode = mode;
    display.displayID = 17;
    display.available = true;
    // Bounds are in points, not pixels; for hiDPI they stay 1920 × 1080 while the pixel fields say
    // 3840 × 2160.
    display.bounds = Rect{origin, Size{double(mode.width()), double(mode.height())}};
    display.pixelWidth = mode.pixelWidth();
    display.pixelHeight = mode.pixelHeight();
    display.refreshRate = mode.refreshRate();
    return display;
}

// hasSameShareFormat is looser than equality: a moved display is unequal but keeps its format. A
// refresh rate of 59.94 instead of 60 is enough to break it.
TEST(VirtualDisplayRecord, ShareFormatIgnoresOriginAndStatusFlags) {
    Display a = row(Mode::standard);
    EXPECT_EQ(a.name(), "Pelmora V3");
    Display moved = row(Mode::standard, {1920, 0});
    EXPECT_TRUE(a.hasSameShareFormat(moved));
    EXPECT_NE(a, moved);
    Display flags = a;
    flags.available = false;
    flags.isMirrored = true;
    flags.confirmationFailed = true;
    // The slot is changed together with the status flags, so one check shows that none of the four
    // takes part in the comparison.
    flags.slot = 9;
    EXPECT_TRUE(a.hasSameShareFormat(flags));
    Display slower = a;
    slower.refreshRate = 59.94;
    EXPECT_FALSE(a.hasSameShareFormat(slower));
    EXPECT_FALSE(a.hasSameShareFormat(row(Mode::standard30)));
}

// The new record is asked about the previous one. The accepted case has the same id, displayID and
// identity text on both sides, a different wide mode, and a different Uuid before and after. The
// refusals below start from that case and spoil it in different ways.
TEST(VirtualDisplayRecord, AuthorizedWideResize) {
    const Uuid before = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    const Uuid after = *Uuid::parse("00000000-0000-4000-8000-000000000002");
    const std::string identity = "ID";
    Display previous = row(Mode::wide2560x1080);
    Display resized = row(Mode::wide3440x1440);
    EXPECT_TRUE(resized.isAuthorizedWideResize(previous, identity, before, identity, after));

    Display unavailable = resized;
    unavailable.available = false;
    Display otherDisplayID = resized;
    otherDisplayID.displayID = 18;
    Display otherID = resized;
    otherID.id = Uuid::random();
    EXPECT_FALSE(unavailable.isAuthorizedWideResize(previous, identity, before, identity, after));
    EXPECT_FALSE(resized.isAuthorizedWideResize(unavailable, identity, before, identity, after));
    EXPECT_FALSE(otherDisplayID.isAuthorizedWideResize(previous, identity, before, identity, after));
    EXPECT_FALSE(otherID.isAuthorizedWideResize(previous, identity, before, identity, after));
    // A resize must end in a wide mode, so standard is refused; the next line ends in the mode it
    // started from, which is no resize.
    EXPECT_FALSE(row(Mode::standard).isAuthorizedWideResize(previous, identity, before, identity, after));
    EXPECT_FALSE(row(Mode::wide2560x1080).isAuthorizedWideResize(previous, identity, before, identity, after));
    EXPECT_FALSE(resized.isAuthorizedWideResize(previous, identity, before, "OTHER", after));
    // The mode did change here, but the Uuid is the same before and after, and that alone refuses
    // the resize.
    EXPECT_FALSE(resized.isAuthorizedWideResize(previous, identity, before, identity, before));
}

// A simulated computer with two monitors side by side: A (main, 1920 × 1080) and B (2560 × 1440) right of it.
class DisplayMappingTest : public ::testing::Test {
protected:
    // Members are initialised in this order: system is built on queue, and a and b call into
    // system, so neither may move above what it uses.
    sim::ManualQueue queue;
    SimDisplaySystem system{queue};
    // Shared by read() and role(). It names no display at first, so a mirror set up by a test
    // shows its plain source role until set() is called.
    DisplayMirroring::OwnedMirrorSource ownedMirror;
    platform::DisplayID a = system.plugIn(SimDisplaySystem::monitor("A", 1));
    // The last argument of the mode is the scale: 2560 × 1440 points at 2 give 5120 × 2880 pixels.
    platform::DisplayID b = system.plugIn(SimDisplaySystem::monitor("B", 2, {SimDisplaySystem::mode(2560, 1440, 60, 2)}));

    // Both helpers ask the simulation as it is now, so a mapping kept from an earlier call serves
    // as the stored snapshot to compare with.
    std::optional<DisplayMapping> read(platform::DisplayID id) { return DisplayMapping::read(id, system, ownedMirror); }
    std::optional<DisplayMirroring> role(platform::DisplayID id) {
        return DisplayMirroring::current(id, system, ownedMirror);
    }
};

// Bounds come out in points and sizes in pixels, and B starts at x = 1920 because A is that wide.
TEST_F(DisplayMappingTest, IndependentDisplay) {
    auto mapping = read(b);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->uuid, *system.display(b)->uuid);
    EXPECT_EQ(mapping->bounds, (Rect{{1920, 0}, {2560, 1440}}));
    EXPECT_EQ(mapping->pixelWidth, 5120);
    EXPECT_EQ(mapping->pixelHeight, 2880);
    EXPECT_EQ(mapping->mirroring, DisplayMirroring::independent());
    EXPECT_EQ(mapping->rotation, 0);
    EXPECT_EQ(mapping->modeID, system.display(b)->currentMode->id);
    EXPECT_EQ(mapping->refreshRate, 60);
    EXPECT_TRUE(mapping->modeIsKnown());
    // Two reads with no change between them must be equal; otherwise comparing with a stored
    // mapping would tell nothing.
    EXPECT_EQ(read(b), mapping);
    EXPECT_FALSE(mapping->isOriginTranslation(*mapping));  // same origin: not a move
}

// A move keeps everything but the origin. Equality fails, yet the translation check recognises the
// display, and the verified form holds too because the mode and its refresh rate are known.
TEST_F(DisplayMappingTest, MovedOriginIsAVerifiedTranslation) {
    auto stored = read(b);
    system.move(b, {-2560, 0});
    auto fresh = read(b);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->bounds.origin, (Point{-2560, 0}));
    EXPECT_NE(fresh, stored);
    EXPECT_TRUE(fresh->isVerifiedOriginTranslation(*stored));

    // B stays at its new origin, so the refusal is due to the turn and not to an unchanged origin.
    system.setRotation(b, 90);  // a turned display is a different picture, not a move
    EXPECT_FALSE(read(b)->isOriginTranslation(*stored));
}

// A mode with a rate of 0 is reported with an empty refreshRate. Its id is still present, but that
// is not enough for modeIsKnown(), so the move is recognised as a translation and yet not as a
// verified one.
TEST_F(DisplayMappingTest, UnknownRefreshRateIsNeverAVerifiedMove) {
    system.setModes(b, {SimDisplaySystem::mode(2560, 1440, 0)});
    auto stored = read(b);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->modeID);
    EXPECT_FALSE(stored->refreshRate);
    EXPECT_FALSE(stored->modeIsKnown());
    system.move(b, {0, 1080});
    EXPECT_TRUE(read(b)->isOriginTranslation(*stored));
    EXPECT_FALSE(read(b)->isVerifiedOriginTranslation(*stored));
}

// The first argument of mirror() becomes the follower of the second. A follower's role holds the
// UUID of its source, so it depends on a second display besides its own.
TEST_F(DisplayMappingTest, MirroredDisplay) {
    auto before = read(a);
    system.mirror(b, a);
    EXPECT_EQ(role(a), DisplayMirroring::source());
    EXPECT_EQ(role(b), DisplayMirroring::follower(*system.display(a)->uuid));
    auto source = read(a);
    auto follower = read(b);
    ASSERT_TRUE(source && follower);
    EXPECT_EQ(source->mirroring, DisplayMirroring::source());
    EXPECT_EQ(follower->bounds.origin, source->bounds.origin);  // a follower shows its master's place
    // A kept its place, but the role is part of the mapping, so joining a mirror set makes the
    // stored snapshot unequal.
    EXPECT_NE(source, before);

    // A mirrored display is never only moved, whatever else stayed.
    DisplayMapping moved = *source;
    moved.bounds.origin = {100, 0};
    EXPECT_FALSE(moved.isOriginTranslation(*source));
    // Making one side independent does not help: the move is refused with the mirrored mapping as
    // the argument and, below, as the object asked.
    moved.mirroring = DisplayMirroring::independent();
    EXPECT_FALSE(moved.isOriginTranslation(*source));
    EXPECT_FALSE(source->isOriginTranslation(moved));

    // The agent's own mirror source counts as independent while it owns the mirror.
    ownedMirror.set(a);
    // The mirror in the simulation is untouched here; ownedMirror alone decides between
    // independent and source, so the answer flips back once it is cleared.
    EXPECT_EQ(role(a), DisplayMirroring::independent());
    EXPECT_EQ(read(a)->mirroring, DisplayMirroring::independent());
    ownedMirror.set(std::nullopt);
    EXPECT_EQ(role(a), DisplayMirroring::source());

    // A follower of a display without UUID has no role the agent can remember.
    system.setUUID(a, std::nullopt);
    EXPECT_FALSE(role(b));
    // A mapping includes the role, so where role() is empty read() is empty too, although B itself
    // still has its UUID.
    EXPECT_FALSE(read(b));
}

// A mapping exists only for an active display with a UUID and a usable size. The steps take these
// away one after another, first on B until it is unplugged, then on A.
TEST_F(DisplayMappingTest, DisplayThatWentAway) {
    auto stored = read(b);
    system.setAwake(b, false);
    EXPECT_FALSE(read(b));  // asleep: not active
    system.setAwake(b, true);
    // Sleep changes nothing that the mapping holds, so after waking the stored one fits again
    // without a new read being stored.
    EXPECT_EQ(read(b), stored);
    system.unplug(b);
    EXPECT_FALSE(read(b));
    EXPECT_FALSE(role(b));
    EXPECT_FALSE(ApprovedSource::uuid(b, system));

    system.setUUID(a, std::nullopt);
    EXPECT_FALSE(read(a));
    system.setModes(a, {SimDisplaySystem::mode(1, 600)});  // a rectangle one point wide
    // The UUID comes back before the last read, so that the width of one point is the only reason
    // left for it to fail.
    system.setUUID(a, "A");
    EXPECT_FALSE(read(a));
}

// An approval is tied to the display and its mirroring role, not to the label. B under another
// name still matches, while A under B's label does not, and a window on offer never matches a
// display approval.
TEST_F(DisplayMappingTest, ApprovedDisplayMatchesWhileItsRoleHolds) {
    // The third member looks up when a process was started; display approvals are made here
    // without it.
    ApprovedSource::Context context{system, ownedMirror, {}};
    auto approved = ApprovedSource::make(ApprovedSource::DisplayCandidate{b, "모니터 B"}, context);
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->label, "모니터 B");
    EXPECT_EQ(approved->displayMirroring, DisplayMirroring::independent());
    EXPECT_FALSE(approved->windowID);
    EXPECT_TRUE(approved->matches(ApprovedSource::DisplayCandidate{b, "다른 이름"}, context));
    EXPECT_FALSE(approved->matches(ApprovedSource::DisplayCandidate{a, "모니터 B"}, context));
    EXPECT_FALSE(approved->matches(ApprovedSource::WindowCandidate{b, 1, "B", "모니터 B"}, context));

    system.mirror(a, b);  // joins a mirror set as its source: same UUID, another role
    EXPECT_FALSE(approved->matches(ApprovedSource::DisplayCandidate{b, "모니터 B"}, context));
    // Passing nullDisplay ends the mirroring. The approval kept the role it was made with, so it
    // matches again as soon as B is independent.
    system.mirror(a, platform::nullDisplay);
    EXPECT_TRUE(approved->matches(ApprovedSource::DisplayCandidate{b, "모니터 B"}, context));

    // An approval without a stored role has nothing to compare with the current one. It asks for a
    // new approval instead of matching on the UUID alone.
    ApprovedSource withoutRole = *approved;
    withoutRole.displayMirroring.reset();
    EXPECT_TRUE(withoutRole.needsDisplayReapproval());
    EXPECT_FALSE(withoutRole.matches(ApprovedSource::DisplayCandidate{b, "모니터 B"}, context));

    system.setUUID(b, std::nullopt);
    EXPECT_FALSE(ApprovedSource::make(ApprovedSource::DisplayCandidate{b, "모니터 B"}, context));
}

// The approval holds the window id, the process id, the title and the launch time of the owner,
// and each refusal below changes one of them. The launch time is what tells a restarted
// application from the approved one when the process id is the same: 790000100.0 is not
// 790000000.25.
TEST_F(DisplayMappingTest, ApprovedWindowMatchesTheSameWindowOfTheSameLaunch) {
    // The lookup below captures this map by reference, so later edits to it are seen through the
    // same context.
    std::map<std::int32_t, double> launches{{42, 790000000.25}};
    ApprovedSource::Context context{system, ownedMirror, [&](std::int32_t pid) -> std::optional<double> {
                                        auto it = launches.find(pid);
                                        if (it == launches.end()) return std::nullopt;
                                        return it->second;
                                    }};
    using Window = ApprovedSource::WindowCandidate;
    Window window{7, 42, "보고서", "편집기 — 보고서"};
    auto approved = ApprovedSource::make(window, context);
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->ownerLaunch, 790000000.25);
    EXPECT_FALSE(approved->displayUUID);
    EXPECT_TRUE(approved->matches(window, context));
    EXPECT_FALSE(approved->matches(ApprovedSource::DisplayCandidate{a, "A"}, context));
    EXPECT_FALSE(approved->matches(Window{8, 42, "보고서", ""}, context));
    EXPECT_FALSE(approved->matches(Window{7, 43, "보고서", ""}, context));
    EXPECT_FALSE(approved->matches(Window{7, std::nullopt, "보고서", ""}, context));
    EXPECT_FALSE(approved->matches(Window{7, 42, "보고서 (2)", ""}, context));
    launches[42] = 790000100.0;  // the application was quit and started again
    EXPECT_FALSE(approved->matches(window, context));
    // With no launch time to be found the approval is refused, just as with a different one.
    launches.erase(42);
    EXPECT_FALSE(approved->matches(window, context));

    // The owner is running again, so the next three refusals come from the missing title, the
    // empty title and the missing process id.
    launches[42] = 1.0;
    EXPECT_FALSE(ApprovedSource::make(Window{7, 42, std::nullopt, ""}, context));
    EXPECT_FALSE(ApprovedSource::make(Window{7, 42, "", ""}, context));
    EXPECT_FALSE(ApprovedSource::make(Window{7, std::nullopt, "보고서", ""}, context));
    EXPECT_FALSE(ApprovedSource::make(Window{7, 99, "보고서", ""}, context));  // no running owner
}

}  // namespace
}  // namespace quendrift
