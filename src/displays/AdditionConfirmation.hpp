#pragma once

#include "displays/WorkspaceFailure.hpp"
#include "platform/Task.hpp"

#include <functional>

namespace quendrift::displays {

// Proves one new candidate: `allocate` makes it once, then `confirm` looks at it every 125 ms until it
// is proven (then `publish` makes the result), the deadline passes (`rejected`), `confirm` fails, or
// the task is cancelled (then `settleCancelled`, when given, runs to its end before a cancellation
// error is thrown). A proof at or after the deadline does not count; displayEnumerationFailed from
// `confirm` means "cannot tell yet".
template <class Candidate, class Result>
Task<Result> confirmAddition(double timeout, std::function<Candidate()> allocate,
                             std::function<Task<bool>(Candidate&, double)> confirm,
                             std::function<WorkspaceFailure(const Candidate&)> rejected,
                             std::function<Task<void>(Candidate&)> settleCancelled,
                             std::function<Result(Candidate&)> publish) {
    constexpr double pause = 0.125;
    MainQueue& queue = co_await currentQueue();
    co_await checkCancellation();
    Candidate candidate = allocate();
    double deadline = queue.now() + timeout;
    bool cancelled = false;
    for (;;) {
        if (co_await isCancelled()) {
            cancelled = true;
            break;
        }
        if (!(queue.now() < deadline)) throw rejected(candidate);
        bool proven = false;
        bool unknown = false;
        try {
            proven = co_await confirm(candidate, deadline);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (const WorkspaceFailure& failure) {
            if (failure.kind() != WorkspaceFailure::Kind::displayEnumerationFailed) throw;
            unknown = true;
        }
        if (cancelled || co_await isCancelled()) {
            cancelled = true;
            break;
        }
        if (!(queue.now() < deadline)) throw rejected(candidate);
        if (proven && !unknown) {
            try {
                co_return publish(candidate);
            } catch (const CancellationError&) {
                cancelled = true;
                break;
            }
        }
        try {
            co_await sleep(std::min(pause, std::max(0.0, deadline - queue.now())));
        } catch (const CancellationError&) {
            cancelled = true;
            break;
        }
    }
    // Cancelled after the candidate exists: settle it (never cancelled itself), then report.
    if (settleCancelled) {
        struct Settle {
            static Task<void> run(std::function<Task<void>(Candidate&)> step, Candidate candidate) {
                co_await step(candidate);
            }
        };
        // Built apart from the co_await: temporaries inside a co_await expression are not safe here.
        auto handle = spawn(queue, Settle::run(settleCancelled, candidate));
        co_await handle;
    }
    throw CancellationError();
}

}  // namespace quendrift::displays
