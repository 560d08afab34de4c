/*
 * Settles a profile restore: it waits until the screens show the earlier arrangement again after a
 * failed restore, or confirms and places the displays of one under way. Both work against an
 * absolute deadline on the main queue's clock. Reading and placing are left to the passed reader
 * or to RestoreReads, and no state outlives a call.
 */
#include "displays/RestoreBatch.hpp"

namespace quendrift::displays {

Task<bool> RestoreBatch::confirmFailedRestoreCleanup(AdditionTopology baseline, double until,
                                                     std::function<Task<AdditionTopology>(double)> read) {
    using Kind = WorkspaceFailure::Kind;
    MainQueue& queue = co_await currentQueue();
    bool streak = false;  // the previous read matched
    if (!(queue.now() < until)) co_return false;
    for (;;) {
        bool match = false;
        std::exception_ptr failed;
        try {
            auto once = read(until);
            AdditionTopology shown = co_await std::move(once);
            match = shown == baseline;
        } catch (...) {
            // Handled after the handler, since a coroutine cannot await inside a catch block.
            failed = std::current_exception();
        }
        if (failed) {
            auto kind = RestoreReads::kindOf(failed);
            if (kind != Kind::displayEnumerationFailed && kind != Kind::additionPreflightBusy) co_return false;
            if (!(queue.now() < until)) co_return false;
        } else {
            if (!(queue.now() < until)) co_return false;
            if (streak && match) co_return true;
        }
        try {
            // Shortened near the end: with 0.05 s left it sleeps 0.05 s instead of 0.125 s, and
            // the check after it then gives false.
            co_await sleep(std::min(pollPause, until - queue.now()));
        } catch (const CancellationError&) {
            co_return false;
        }
        if (!(queue.now() < until)) co_return false;
        // A tolerated read error leaves match false, so the sequence match, error, match starts
        // the count over and needs one more match.
        streak = match;
    }
}

Task<std::optional<RestoreConfirmation>> RestoreBatch::confirmRestore(
    RestoreEnvironment environment, std::vector<RestoredDisplay> displays, AdditionTopology baseline,
    bool verifyPhysical, std::optional<Profile> profile,
    std::optional<std::pair<platform::DisplayID, LayoutScreen>> primary, double deadline) {
    std::vector<ProfileSaveTarget> targets;
    // The targets are copied out now because displays itself is moved into the placement below.
    for (const auto& display : displays) targets.push_back(display.target);
    auto read = RestoreReads::readRestoreConfirmation(environment, targets, baseline, verifyPhysical, deadline);
    std::optional<RestoreConfirmation> listed = co_await std::move(read);
    if (!listed || !primary) co_return listed;
    // Placing needs the profile it places by; a restore that holds a primary always passes it.
    if (!profile) throw WorkspaceFailure(WorkspaceFailure::Kind::invalidSavedLayout);
    auto place = RestoreReads::placeRestoredDisplays(environment, std::move(displays), std::move(*profile),
                                                     std::move(*primary), std::move(baseline), std::move(*listed),
                                                     deadline);
    co_return co_await std::move(place);
}

}  // namespace quendrift::displays
