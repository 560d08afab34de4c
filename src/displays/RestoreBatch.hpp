#pragma once

#include "displays/RestoreReads.hpp"
#include "displays/WorkspaceFailure.hpp"
#include "displays/WorkspaceProfile.hpp"
#include "platform/Task.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quendrift::displays {

// A restore makes its displays as one batch: each slot's display after the earlier ones, then one
// confirmation phase under a single deadline, and only a confirmed set is handed to `publish`. The
// batch is the only lasting holder of what it made until then, so a batch that fails or is cancelled
// drops every display it made. And when a restore failed: the check that the arrangement is back.
struct RestoreBatch {
    // From the end of the last allocation to a confirmed (and, when placing, arranged) set.
    static constexpr double confirmationWindow = 5.0;
    static constexpr double pollPause = 0.125;

    // `allocate` makes one slot's display given those made so far; `confirm` answers with a proof, or
    // nullopt while it cannot tell yet, given all of them and the batch deadline; `publish` takes them
    // over. Any error ends the batch; layoutActivationTimeout when no proof came within the window (a
    // proof that arrives after the deadline does not count); CancellationError when the task is
    // cancelled, noticed before and after every allocation and every confirm call and during pauses.
    template <class Entry, class Confirmation, class Result>
    static Task<Result> restoreProfileBatch(
        std::vector<Profile::Slot> slots,
        std::function<Task<Entry>(const Profile::Slot&, const std::vector<Entry>&)> allocate,
        std::function<Task<std::optional<Confirmation>>(const std::vector<Entry>&, double deadline)> confirm,
        std::function<Result(std::vector<Entry>, Confirmation)> publish) {
        using Kind = WorkspaceFailure::Kind;
        MainQueue& queue = co_await currentQueue();
        std::vector<Entry> entries;
        for (const auto& slot : slots) {
            co_await checkCancellation();
            auto made = allocate(slot, entries);
            std::optional<Entry> entry;
            entry.emplace(co_await std::move(made));
            if (co_await isCancelled()) {
                entry.reset();  // the new display goes first, the earlier ones with the batch
                throw CancellationError();
            }
            entries.push_back(std::move(*entry));
        }
        const double deadline = queue.now() + confirmationWindow;
        for (;;) {
            if (!(queue.now() < deadline)) throw WorkspaceFailure(Kind::layoutActivationTimeout);
            co_await checkCancellation();
            auto check = confirm(entries, deadline);
            std::optional<Confirmation> proof = co_await std::move(check);
            if (co_await isCancelled()) throw CancellationError();
            if (!(queue.now() < deadline)) throw WorkspaceFailure(Kind::layoutActivationTimeout);
            if (proof) co_return publish(std::move(entries), std::move(*proof));
            co_await sleep(pollPause);
        }
    }

    // True once two consecutive reads, a pause apart and both finished before `until`, show exactly
    // `baseline`. An unreadable list or a busy reader counts as a read that did not match; any other
    // read error, a cancelled pause or the deadline gives false. Never throws.
    static Task<bool> confirmFailedRestoreCleanup(AdditionTopology baseline, double until,
                                                  std::function<Task<AdditionTopology>(double)> read);

    // The confirm step of a restore's batch: the displays listed as made and, when the restore places
    // them (`primary` present), moved to the profile's saved origins, all before `deadline`.
    static Task<std::optional<RestoreConfirmation>> confirmRestore(RestoreEnvironment environment,
                                                                   std::vector<RestoredDisplay> displays,
                                                                   AdditionTopology baseline, bool verifyPhysical,
                                                                   std::optional<Profile> profile,
                                                                   std::optional<std::pair<platform::DisplayID, LayoutScreen>> primary,
                                                                   double deadline);
};

}  // namespace quendrift::displays
