/*
 * Makes a virtual display and returns it only after repeated reads found no ordinary windows on
 * it. run drives the attempts: it snapshots the windows, adds a display, stores it in the shared
 * record and awaits confirmBlank. When an attempt fails and another may follow, the display is
 * removed through that record before the pause. An attempt's final error leaves as a Failure that
 * pairs the stage name with the original exception.
 */
#include "host/start/NativeDisplayAllocation.hpp"

#include "core/QuendriftError.hpp"
#include "host/Texts.hpp"
#include "platform/Cancellation.hpp"
#include "platform/Log.hpp"
#include "windows/WorkspaceDisplayContents.hpp"

#include <sstream>

namespace quendrift {

namespace {

std::string rectText(const std::optional<Rect>& rect) {
    // A missing rectangle and a null one print the same text, so the log cannot tell them apart.
    if (!rect || rect->isNull()) return "(inf, inf, 0, 0)";
    std::ostringstream out;
    out << "(" << rect->minX() << ", " << rect->minY() << ", " << rect->width() << ", " << rect->height() << ")";
    return out.str();
}

}  // namespace

// text_ is built from the member error_, because the parameter has been moved from by then; this
// relies on error_ being declared before text_.
NativeDisplayAllocation::Failure::Failure(std::string stage, std::exception_ptr error)
    : stage_(std::move(stage)), error_(std::move(error)), text_(localizedDescription(error_)) {}

bool NativeDisplayAllocation::Failure::cancelled() const { return isCancellation(error_); }

std::optional<Rect> NativeDisplayAllocation::physicalBounds(const platform::DisplaySystem& displays,
                                                            bool mirrorsPhysical) {
    if (!mirrorsPhysical) return std::nullopt;
    auto online = displays.onlineDisplays();
    if (!online) return std::nullopt;
    std::optional<Rect> found;
    int count = 0;
    for (auto id : *online) {
        auto display = displays.display(id);
        if (!display || !display->active) continue;
        if (VirtualDisplayWorkspace::usesQuendriftIdentity(id, displays)) continue;
        ++count;
        found = display->bounds;
    }
    // With two candidates found holds the last one's bounds, but count is 2, so no rectangle is
    // returned rather than an arbitrary one.
    if (count != 1) return std::nullopt;
    return found;
}

// services is a reference, so the caller must keep it alive until the task ends; run does so by
// awaiting the task while its own copy sits in its frame.
Task<bool> NativeDisplayAllocation::confirmBlank(DisplayID display, std::optional<Rect> physical,
                                                 std::shared_ptr<windows::WorkspaceReturnedWindows> returned,
                                                 Services& services) {
    int blank = 0;
    // The quickest success is checks 0, 1 and 2, with two sleeps or 0.2 s; the slowest run sleeps
    // 19 times, about 1.9 s, plus the time spent putting windows back.
    for (int check = 0; check < blankChecks && blank < blankReadsNeeded; ++check) {
        if (check > 0) {
            co_await sleep(blankCheckInterval);
            services.checkCurrentRequest();
        }
        // A display not yet listed as a source neither counts nor resets the run of empty reads.
        auto bounds = services.sourceBounds(display);
        if (!bounds) continue;
        auto windows = services.windowsOn(*bounds, physical);
        // An unreadable window list is handled like a list with windows: it breaks the run of
        // empty reads.
        if (windows && windows->empty()) {
            ++blank;
            continue;
        }
        // Tied to the check number, not to how often windows were seen: windows first found at
        // check 6 are not moved before check 10.
        if (check % putBackEvery == 0) {
            Task<void> putBack = services.putBack(*returned, *bounds);
            co_await std::move(putBack);
            services.checkCurrentRequest();
        }
        blank = 0;
    }
    co_return blank == blankReadsNeeded;
}

Task<NativeDisplayAllocation::Display> NativeDisplayAllocation::run(Mode mode, std::optional<Rect> physical,
                                                                     Services services,
                                                                     std::shared_ptr<std::optional<Record>> record) {
    const Log log("wide-display");
    std::string previousStage = allocateStage;
    for (int attempt = 0;; ++attempt) {
        // After the pause the request must still be authorised; if not, the stage ends as the failed
        // attempt did, without another try.
        if (attempt > 0) {
            try {
                services.checkOriginalDisplayAuthorization();
            } catch (...) {
                // The authorisation error is reported, but under the stage the failed attempt had
                // reached.
                throw Failure(previousStage, std::current_exception());
            }
        }
        std::string stage = allocateStage;
        std::exception_ptr error;
        try {
            // Taken before the display is added, so it records the windows as they were before the
            // system could move them.
            auto returned =
                std::make_shared<windows::WorkspaceReturnedWindows>(services.snapshotWindows());
            // Named, not temporaries of the awaiting expression: the compiler mishandles those.
            VirtualDisplayWorkspace::Diagnose diagnose = [](const std::string& line) { Log("wide-display").debug(line); };
            std::function<void()> authorize = services.checkOriginalDisplayAuthorization;
            // The second argument is true only for attempt 2, the last one.
            Task<Display> creation = services.add(mode, attempt == attempts - 1, std::move(diagnose), std::move(authorize));
            Display created = co_await std::move(creation);
            *record = Record{created, services.epochOf(created.displayID)};
            stage = blankStage;
            Task<bool> confirmation = confirmBlank(created.displayID, physical, returned, services);
            if (co_await std::move(confirmation)) co_return created;

            // Reached only when confirmBlank returned false; an exception from it skips both the
            // retiring and the log line.
            services.retireSerial(created.slot, mode);
            const auto now = services.displayBounds(created.displayID);
            std::vector<Window> windows;
            if (now)
                if (auto listed = services.windowsOn(*now, physical)) windows = std::move(*listed);
            log.error("New display not blank: verified=", services.sourceBounds(created.displayID) ? "true" : "false",
                      ", display=", rectText(now), ", windows=[", windows::WorkspaceDisplayContents::describe(windows),
                      "]");
            throw QuendriftError(texts::host::blankDisplayUnconfirmed);
        } catch (...) {
            // Only stored here, since co_await is not allowed inside a catch handler and the retry
            // has to pause.
            error = std::current_exception();
        }
        // Retry rule: the third attempt's failure and a cancellation are final.
        if (attempt == attempts - 1 || isCancellation(error)) throw Failure(stage, error);
        previousStage = stage;
        log.info("Display allocation tried again: attempt=", attempt + 1, ", reason=", localizedDescription(error));
        // Empty when adding the display itself threw. A final failure does not get this far and
        // leaves the record filled, so the caller can still remove the display.
        if (*record) {
            services.removeAllocation(**record);
            record->reset();
        }
        try {
            co_await sleep(retryPause);
        } catch (const CancellationError&) {
            // A cancelled pause reports the attempt's own error, so cancelled() is false for this
            // Failure.
            throw Failure(stage, error);
        }
    }
}

}  // namespace quendrift
