// The staged start of a panel on one of the agent's own virtual displays, on a scripted computer: each
// stage's refusal reaches the viewer once with its text and the log with its stage name, and leaves no
// display of this start behind; an approved display already in the requested mode is reused as it is;
// a withdrawn request is silent but still undone; a mirrored display skips the blank check.

#include "host/start/VirtualDisplayStart.hpp"

#include "core/QuendriftError.hpp"
#include "host/Texts.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "support/LogRecorder.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

namespace quendrift {
namespace {

using Start = VirtualDisplayStart;
using Mode = VirtualDisplayWorkspace::Mode;
using Display = Start::Display;
using Window = platform::WindowServer::Window;

// Runs the staged start against a scripted computer held in `Rig`. A test sets the rig's script
// fields, builds a request and calls `Rig::run`, which hands the start a table of lambdas and
// turns a manual queue until it finishes. The lambdas share `displays` and `live`: allocating and
// resizing write them, snapshots and source listings are derived from them, and the two undo
// services erase from `displays`. The tests then compare the rig's records and the log with what
// the stage should have caused. The lambdas capture the rig by pointer, so it must outlive the run
// and stay where it is.
Display makeDisplay(platform::DisplayID id, Mode mode, std::int64_t slot = 1) {
    Display d;
    d.id = Uuid::random();
    d.slot = slot;
    d.displayID = id;
    d.mode = mode;
    d.available = true;
    // The bounds take the mode's logical size, while the pixel fields below take its pixel size.
    // The fixed origin means a resized display stays in place.
    d.bounds = {{1920, 0}, {double(mode.width()), double(mode.height())}};
    d.pixelWidth = mode.pixelWidth();
    d.pixelHeight = mode.pixelHeight();
    d.refreshRate = mode.refreshRate();
    return d;
}

// The computer as the start sees it: the workspace's list, the live epochs, what the capture listing
// shows, and what each step does when a test scripts it otherwise.
struct Rig {
    sim::ManualQueue queue{1000};
    std::vector<Display> displays;
    // Keyed by display number. The epoch here is what a request's epoch is held against, so tests
    // copy it from here for a valid approval.
    std::map<platform::DisplayID, WorkspaceDisplays::Live> live;
    std::set<platform::DisplayID> shared;
    // New displays are numbered from 40, clear of the 30 that tests give to a display that already
    // exists.
    platform::DisplayID nextID = 40;

    // Scripts.
    std::optional<NativeDisplayAllocation::Failure> allocationFailure;
    std::optional<std::string> resizeFailure;
    bool listingFails = false, sourceRefused = false, snapshotMissing = false, modeWrong = false;
    // `mirrorNeverShown` takes effect once `mirrorPhysical` has been called; snapshots read before
    // that are unaffected.
    bool mirrorNeverShown = false, beginAccepts = true;
    int snapshotsBeforeChange = -1;  // the display's snapshot changes after this many reads
    // An empty list means a blank display, and no value means that the window list could not be
    // read.
    std::optional<std::vector<Window>> windows = std::vector<Window>{};
    // A test makes this throw in order to withdraw the request at a chosen moment.
    std::function<void()> checkRequest = [] {};
    bool withdrawn = false;

    // Record.
    int allocations = 0, refreshes = 0, suspended = 0, cleared = 0, snapshots = 0;
    // Holds the calls in order: a display number when the resize begins, then no value when the
    // mark is lifted.
    std::vector<std::optional<platform::DisplayID>> resizing;
    std::vector<std::string> failures;
    std::vector<Display> removed;
    // The vector counts the calls; the inner optional tells whether a display was passed along.
    std::vector<std::optional<Display>> mirrorEnds;
    std::optional<Uuid> mirrored;
    // Stays empty if no stage got as far as `begin`. It is filled even when `beginAccepts` makes
    // the rig refuse.
    std::optional<Start::Begin> begun;

    // The pointer leads into `displays` and is invalid once a display is added or removed.
    const Display* listed(platform::DisplayID id) const {
        for (const auto& d : displays)
            if (d.displayID == id) return &d;
        return nullptr;
    }
    void addLive(const Display& d) {
        displays.push_back(d);
        // Each call draws a new epoch, so two displays added this way do not share one.
        live[d.displayID] = {"uuid-" + std::to_string(d.displayID), Uuid::random()};
    }

    Start::Services services() {
        Start::Services s;
        s.checkCurrentRequest = [this] { checkRequest(); };
        s.hasAffinity = [] { return true; };
        s.displays = [this] { return displays; };
        s.live = [this](platform::DisplayID id) -> std::optional<WorkspaceDisplays::Live> {
            if (auto it = live.find(id); it != live.end()) return it->second;
            return std::nullopt;
        };
        s.isSharing = [this](platform::DisplayID id) { return shared.contains(id); };
        // The body of a coroutine lambda reaches its captures through the closure, so the services
        // must stay alive until the task has ended. The same holds for `resize` and `listSources`.
        s.allocate = [this](std::shared_ptr<std::optional<Start::Record>> record) -> Task<Display> {
            ++allocations;
            // The throw comes before anything is made, so a scripted refusal leaves no display to
            // undo, though the attempt is counted.
            if (allocationFailure) throw *allocationFailure;
            // The mode is the one the test asks for; the allocation makes it on the next number.
            auto made = makeDisplay(nextID++, requested, 2);
            // The display is added first because this draws the epoch that the record copies.
            addLive(made);
            *record = Start::Record{made, live[made.displayID].epoch};
            co_return made;
        };
        s.resize = [this](Display d, Mode mode, std::function<void()> authorize,
                          std::function<Task<void>()> prepareShare) -> Task<Display> {
            // Authorization comes before any change, so a throw from it leaves the row and its
            // epoch as they were.
            authorize();
            if (resizeFailure) throw QuendriftError(*resizeFailure);
            for (auto& row : displays)
                if (row.id == d.id) {
                    // `row` refers into `displays`, so no display may be added or removed while
                    // `prepareShare` is awaited. The copy is what a failed preparation restores.
                    auto previous = row;
                    row = makeDisplay(d.displayID, mode, d.slot);
                    // `makeDisplay` draws a random id. The old one is put back because a resized
                    // display remains the same display to its callers.
                    row.id = d.id;
                    // The resize gives the display a new epoch, so the one in the request no
                    // longer matches and the start has to pick up this one.
                    live[d.displayID].epoch = Uuid::random();
                    try {
                        // Preparation runs while the row already has the new mode, so the sources
                        // it lists show the new size.
                        Task<void> prepared = prepareShare();
                        co_await std::move(prepared);
                    } catch (...) {
                        row = previous;  // the rollback
                        // Passing the error on after the rollback lets the start report the failed
                        // stage.
                        throw;
                    }
                    co_return row;
                }
            throw QuendriftError("not listed");
        };
        s.setResizing = [this](std::optional<platform::DisplayID> id) { resizing.push_back(id); };
        s.refreshSources = [this] { ++refreshes; };
        // The display asked for is ignored and the whole list is returned, so the start has to
        // find its own display in it.
        s.listSources = [this](std::optional<platform::DisplayID>) -> Task<std::vector<CaptureSource>> {
            if (listingFails) throw QuendriftError("listing failed");
            std::vector<CaptureSource> sources;
            for (const auto& d : displays)
                sources.emplace_back(platform::CaptureKit::Display{
                    d.displayID, int(d.bounds.width()), int(d.bounds.height()), d.bounds, 1});
            co_return sources;
        };
        s.canAddSource = [this](const CaptureSource&) { return !sourceRefused; };
        s.snapshot = [this](platform::DisplayID id) -> std::optional<DisplaySourceSnapshot> {
            // Counted before the checks below, so reads that return nothing count as well.
            ++snapshots;
            const auto* d = listed(id);
            if (!d || snapshotMissing) return std::nullopt;
            DisplaySourceSnapshot snap;
            snap.mapping.uuid = live.contains(id) ? live[id].uuid : "";
            snap.mapping.bounds = d->bounds;
            snap.mapping.pixelWidth = d->pixelWidth;
            snap.mapping.pixelHeight = d->pixelHeight;
            // A width of 1 fails the comparison in `matchesMode`, so the mirrored display does not
            // appear to reach its mode.
            if (mirrored && mirrorNeverShown) snap.mapping.pixelWidth = 1;
            // With `snapshotsBeforeChange` at 1, the first read gives x 1920 and the second and
            // later reads give 1930. The default of -1 turns this off.
            if (snapshotsBeforeChange >= 0 && snapshots > snapshotsBeforeChange) snap.mapping.bounds.origin.x += 10;
            if (live.contains(id)) snap.workspaceEpoch = live[id].epoch;
            return snap;
        };
        s.matchesMode = [this](Mode mode, const RemoteInputTypes::DisplayMapping& m) {
            return !modeWrong && m.pixelWidth == mode.pixelWidth() && m.pixelHeight == mode.pixelHeight();
        };
        s.suspendPrimaryForMirror = [this] { ++suspended; };
        s.setOwnedMirrorSource = [](platform::DisplayID) {};
        s.mirrorPhysical = [this](const Uuid& id) { mirrored = id; };
        // The rectangle is ignored: a scripted window counts as being on whatever display is
        // checked.
        s.windowsOn = [this](const Rect&) { return windows; };
        s.begin = [this](const Start::Begin& b) {
            begun = b;
            return beginAccepts;
        };
        s.withdrawn = [this] { return withdrawn; };
        s.fail = [this](const std::string& text) { failures.push_back(text); };
        // Ending the mirror also takes the display off the list, so a mirrored display undone here
        // needs no `removeAllocation`.
        s.endOwnedMirror = [this](const std::optional<Display>& d) {
            mirrorEnds.push_back(d);
            if (d) std::erase_if(displays, [&](const Display& row) { return row.id == d->id; });
        };
        s.removeAllocation = [this](const Display& d, const std::optional<Uuid>&) {
            removed.push_back(d);
            std::erase_if(displays, [&](const Display& row) { return row.id == d.id; });
        };
        s.clearStartingShare = [this] { ++cleared; };
        return s;
    }

    Mode requested = Mode::standard;
    void run(const Start::Request& request) {
        // Set before the task starts because `allocate` takes the mode of the new display from
        // here.
        requested = request.mode;
        auto handle = spawn(queue, Start::run(request, services()));
        // At most 200 steps of 0.05 s, or 10 s of virtual time, so a start that hangs fails the
        // assertion instead of blocking the test.
        for (int i = 0; i < 200 && !handle.isFinished(); ++i) queue.advance(0.05);
        ASSERT_TRUE(handle.isFinished());
        handle.result();
    }
};

// `existing` and `epoch` stay unset, which asks for a new display. Tests of an approved display
// fill in both.
Start::Request newDisplay(Mode mode, bool mirror = false) {
    Start::Request r;
    r.mode = mode;
    r.mirrorsPhysical = mirror;
    r.automatic = true;
    return r;
}

TEST(VirtualDisplayStartTest, EachStagesRefusalReachesTheViewerWithItsStageAndLeavesNoDisplayOfThisStart) {
    struct Case {
        std::string name;
        std::function<Start::Request(Rig&)> setUp;
        std::string stage;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"secondWideDisplay",
         [](Rig& rig) {
             // A wide display is there but the request does not name it, so the list is no longer
             // the one the request was made for.
             rig.addLive(makeDisplay(30, Mode::wide2560x1080));
             return newDisplay(Mode::wide3440x1440);
         },
         "validate-request", texts::host::wideListChanged},
        {"approvedDisplayOfAnotherEpoch",
         [](Rig& rig) {
             rig.addLive(makeDisplay(30, Mode::wide2560x1080));
             auto r = newDisplay(Mode::wide3440x1440);
             r.existing = rig.displays[0];
             // A random epoch cannot match the live one, although the display itself is still the
             // approved one.
             r.epoch = Uuid::random();
             return r;
         },
         "validate-request", texts::host::approvedWideChanged},
        {"approvedDisplayNowShared",
         [](Rig& rig) {
             rig.addLive(makeDisplay(30, Mode::wide2560x1080));
             rig.shared.insert(30);
             auto r = newDisplay(Mode::wide3440x1440);
             r.existing = rig.displays[0];
             r.epoch = rig.live[30].epoch;
             return r;
         },
         "validate-request", texts::host::approvedWideChanged},
        {"creationRefused",
         [](Rig& rig) {
             // The failure carries its own stage, and that stage is what the log must show. The
             // next case fails in the same service but is logged as the blank check.
             rig.allocationFailure.emplace(Start::allocateStage, std::make_exception_ptr(QuendriftError("refused")));
             return newDisplay(Mode::hiDPI);
         },
         "allocate-and-confirm-native", "refused"},
        {"neverBlankAfterCreation",
         [](Rig& rig) {
             rig.allocationFailure.emplace(
                 Start::blankStage, std::make_exception_ptr(QuendriftError(texts::host::blankDisplayUnconfirmed)));
             return newDisplay(Mode::portrait);
         },
         "verify-blank-display", texts::host::blankDisplayUnconfirmed},
        {"resizeRefused",
         [](Rig& rig) {
             rig.addLive(makeDisplay(30, Mode::wide2560x1080));
             rig.resizeFailure = "resize refused";
             auto r = newDisplay(Mode::wide3440x1440);
             r.existing = rig.displays[0];
             r.epoch = rig.live[30].epoch;
             return r;
         },
         "resize-native", "resize refused"},
        {"resizedModeNeverListed",
         [](Rig& rig) {
             rig.addLive(makeDisplay(30, Mode::wide2560x1080));
             // On a resize the refused source shows up during preparation, so it is reported under
             // the resize stage. The same flag on a new display is reported under the capture
             // source stage below.
             rig.sourceRefused = true;
             auto r = newDisplay(Mode::wide3440x1440);
             r.existing = rig.displays[0];
             r.epoch = rig.live[30].epoch;
             return r;
         },
         "resize-native", texts::host::resizedWideUnconfirmed},
        {"mirrorNeverShowsTheMode",
         [](Rig& rig) {
             rig.mirrorNeverShown = true;
             return newDisplay(Mode::wide3440x1440, true);
         },
         "mirror-physical", texts::host::mirroredWideUnconfirmed},
        {"noSnapshot",
         [](Rig& rig) {
             rig.snapshotMissing = true;
             return newDisplay(Mode::standard);
         },
         "verify-display-mode", texts::host::virtualDisplayModeUnconfirmed},
        {"wrongMode",
         [](Rig& rig) {
             rig.modeWrong = true;
             return newDisplay(Mode::wide3440x1440);
         },
         "verify-display-mode", texts::host::virtualDisplayModeUnconfirmed},
        {"listingFails",
         [](Rig& rig) {
             rig.listingFails = true;
             return newDisplay(Mode::standard);
         },
         "verify-capture-source", "listing failed"},
        {"sourceRefused",
         [](Rig& rig) {
             rig.sourceRefused = true;
             return newDisplay(Mode::standard);
         },
         "verify-capture-source", texts::host::virtualDisplayUnopenable},
        {"displayMovedSinceTheModeCheck",
         [](Rig& rig) {
             // The mode check reads x 1920 and the capture check reads 1930, so the display is no
             // longer the one that was verified.
             rig.snapshotsBeforeChange = 1;
             return newDisplay(Mode::standard);
         },
         "verify-capture-source", texts::host::virtualDisplayUnopenable},
        {"windowOnTheNewDisplay",
         [](Rig& rig) {
             rig.windows = std::vector<Window>{{7, 70, {{2000, 100}, {400, 300}}, 0}};
             return newDisplay(Mode::standard);
         },
         "verify-blank-display", texts::host::blankDisplayUnconfirmed},
        {"windowListUnreadable",
         [](Rig& rig) {
             // An unreadable window list is refused just like a window found there, since neither
             // confirms a blank display.
             rig.windows = std::nullopt;
             return newDisplay(Mode::standard);
         },
         "verify-blank-display", texts::host::blankDisplayUnconfirmed},
    };
    for (const auto& c : cases) {
        testing::LogRecorder log;
        Rig rig;
        const auto request = c.setUp(rig);
        // Taken after the set-up and before the run, so it holds an approved display but nothing
        // this start makes.
        const auto before = rig.displays;
        rig.run(request);
        EXPECT_EQ(rig.failures, std::vector<std::string>{c.text}) << c.name;
        // A wide request is logged with its preset and another request without one, so the
        // expected line is built to match.
        const std::string line = request.wide()
                                     ? "Wide request failed: preset=" + *request.mode.widePreset() + ", stage=" + c.stage +
                                           ", reason=" + c.text
                                     : "Display request failed: stage=" + c.stage + ", reason=" + c.text;
        EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
        EXPECT_FALSE(rig.begun) << c.name;
        EXPECT_EQ(rig.cleared, 1) << c.name;
        // Only what this start made is gone; an approved display stays (in its previous mode).
        EXPECT_EQ(rig.displays, before) << c.name;
        // The list would also be equal if an approved display had been left alone by chance of
        // order; this checks that its removal was not even asked for.
        if (request.existing) {
            EXPECT_TRUE(rig.removed.empty()) << c.name;
        }
        if (c.stage == "resize-native") {
            // The mark set for display 30 must be lifted on failure too, or the display would go
            // on counting as being resized.
            EXPECT_EQ(rig.resizing, (std::vector<std::optional<platform::DisplayID>>{30, std::nullopt})) << c.name;
            EXPECT_EQ(rig.refreshes, 1) << c.name;
        }
        if (c.stage == "mirror-physical") {
            ASSERT_EQ(rig.mirrorEnds.size(), 1u) << c.name;
            EXPECT_TRUE(rig.mirrorEnds[0]) << c.name;
            // The mirrored display was undone by ending the mirror, so a second removal would be
            // undoing it twice.
            EXPECT_TRUE(rig.removed.empty()) << c.name;
        }
    }
}

TEST(VirtualDisplayStartTest, AnApprovedDisplayAlreadyInTheModeIsReusedWithoutAllocationOrBlankCheck) {
    Rig rig;
    rig.addLive(makeDisplay(30, Mode::wide3440x1440));
    rig.windows = std::nullopt;  // a reused display may hold windows: it is not read
    auto request = newDisplay(Mode::wide3440x1440);
    request.existing = rig.displays[0];
    request.epoch = rig.live[30].epoch;
    rig.run(request);
    EXPECT_EQ(rig.allocations, 0);
    // No resize mark means that the matching mode also spared the display a resize.
    EXPECT_TRUE(rig.resizing.empty());
    ASSERT_TRUE(rig.begun);
    EXPECT_EQ(rig.begun->source.displayID(), 30u);
    // The display was there before this start, so the session is not handed it as an allocation of
    // its own.
    EXPECT_FALSE(rig.begun->unsharedAllocation);
    EXPECT_FALSE(rig.begun->mirroredWide);
    ASSERT_TRUE(rig.begun->wide);
    EXPECT_EQ(rig.begun->wide->id, rig.displays[0].id);
    EXPECT_EQ(rig.begun->wide->epoch, rig.live[30].epoch);
    EXPECT_TRUE(rig.failures.empty());
    EXPECT_EQ(rig.cleared, 1);
}

TEST(VirtualDisplayStartTest, ANewDisplayIsHandedToTheSessionAndAMirroredOneSkipsTheBlankCheck) {
    {
        Rig rig;
        rig.run(newDisplay(Mode::portrait));
        ASSERT_TRUE(rig.begun);
        ASSERT_EQ(rig.displays.size(), 1u);
        EXPECT_EQ(rig.begun->unsharedAllocation, rig.displays[0]);
        EXPECT_FALSE(rig.begun->mirroredWide);
        EXPECT_FALSE(rig.begun->wide);  // not a wide mode: no affinity
    }
    {
        testing::LogRecorder log;
        Rig rig;
        // An unreadable list refuses an unmirrored start, so reaching `begin` here shows that the
        // check was skipped.
        rig.windows = std::nullopt;  // the physical monitor's windows are on it now
        rig.run(newDisplay(Mode::wide3440x1440, true));
        ASSERT_TRUE(rig.begun);
        ASSERT_EQ(rig.displays.size(), 1u);
        EXPECT_EQ(rig.suspended, 1);
        EXPECT_EQ(rig.mirrored, rig.displays[0].id);
        EXPECT_EQ(rig.begun->unsharedAllocation, rig.displays[0]);
        EXPECT_EQ(rig.begun->mirroredWide, rig.displays[0]);
        // On success the mirror stays up: ending it belongs to the undo path.
        EXPECT_TRUE(rig.mirrorEnds.empty());
        EXPECT_TRUE(log.contains("Opening capture for exact wide mode: 3440x1440"));
    }
}

TEST(VirtualDisplayStartTest, AResizedWideDisplayIsSharedFromTheSourceItsPreparationFound) {
    Rig rig;
    rig.addLive(makeDisplay(30, Mode::wide2560x1080));
    auto request = newDisplay(Mode::wide3440x1440);
    request.existing = rig.displays[0];
    request.epoch = rig.live[30].epoch;
    rig.run(request);
    ASSERT_TRUE(rig.begun) << (rig.failures.empty() ? "" : rig.failures[0]);
    // The width is 3440 and not the 2560 from before, so the source was listed after the resize.
    EXPECT_EQ(rig.begun->source.display()->width, 3440);
    EXPECT_EQ(rig.begun->wide->epoch, rig.live[30].epoch);  // the epoch the resize gave it
    EXPECT_FALSE(rig.begun->unsharedAllocation);
    EXPECT_EQ(rig.resizing, (std::vector<std::optional<platform::DisplayID>>{30, std::nullopt}));
}

TEST(VirtualDisplayStartTest, AWithdrawnRequestIsSilentButUndoesWhatItMade) {
    struct Case {
        std::string name;
        bool mirror;
        std::function<void(Rig&)> setUp;
    };
    const std::vector<Case> cases = {
        // Another request replaced the starting share: the next check throws the cancellation error.
        {"replacedAfterCreation", false,
         [](Rig& rig) {
             // Checks made before the allocation pass, so the cancellation comes when there is
             // already a display to undo.
             rig.checkRequest = [&rig] {
                 if (rig.allocations > 0) throw CancellationError();
             };
         }},
        // The viewer left while the mirror was awaited.
        {"viewerLeftDuringMirror", true,
         [](Rig& rig) {
             // The mode not showing keeps the start in its mirror stage, where the next request
             // check finds `mirrored` set and throws.
             rig.mirrorNeverShown = true;
             rig.checkRequest = [&rig] {
                 if (rig.mirrored) {
                     rig.withdrawn = true;
                     throw CancellationError();
                 }
             };
         }},
        // The session was refused by its own last checks, which answered the viewer themselves.
        {"beginRefused", false, [](Rig& rig) { rig.beginAccepts = false; }},
    };
    for (const auto& c : cases) {
        testing::LogRecorder log;
        Rig rig;
        c.setUp(rig);
        rig.run(newDisplay(Mode::wide3440x1440, c.mirror));
        EXPECT_TRUE(rig.failures.empty()) << c.name;
        // Both forms of the failure line contain these words, so this covers wide and other
        // requests alike.
        EXPECT_FALSE(log.contains("request failed")) << c.name;
        EXPECT_TRUE(rig.displays.empty()) << c.name;
        // The sum of 1 means that the display was undone once by one of the two routes; the next
        // line says which.
        EXPECT_EQ(rig.removed.size() + rig.mirrorEnds.size(), 1u) << c.name;
        EXPECT_EQ(rig.mirrorEnds.size(), c.mirror ? 1u : 0u) << c.name;
        EXPECT_EQ(rig.cleared, 1) << c.name;
    }
}

}  // namespace
}  // namespace quendrift
