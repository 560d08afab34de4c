#pragma once

#include "core/Uuid.hpp"
#include "displays/TopologyReadTrace.hpp"
#include "displays/WorkspaceFailure.hpp"
#include "platform/MainQueue.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Task.hpp"

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace quendrift::displays {

inline constexpr const char* topologyReaderLabel = "dev.quendrift.workspace-addition-preflight";

// Runs one native topology read at a time on a serial queue of its own and bounds the caller's wait by
// a deadline. The caller (a task on the main queue) gets a permit (the snapshot, the revision it was
// read for, the deadline until which it may be acted on) or an error. A read that overruns its deadline
// is not interrupted: its caller is released at the deadline, its late result is dropped, and the reader
// stays busy until that read has really returned and its outcome reached the main queue.
template <class Snapshot>
class WorkspaceAdditionPreflight {
public:
    struct Permit {
        Snapshot snapshot;
        Uuid revision;
        double deadline = 0;  // uptime

        // Cancellation first, then the deadline (additionPreflightTimedOut), then the revision
        // (changedExistingDisplay). Callers validate again right before acting on the snapshot.
        void validate(const Uuid& current, double now, bool cancelled) const {
            if (cancelled) throw CancellationError();
            if (!(now < deadline)) throw WorkspaceFailure(WorkspaceFailure::Kind::additionPreflightTimedOut);
            if (current != revision) throw WorkspaceFailure(WorkspaceFailure::Kind::changedExistingDisplay);
        }
    };

    static constexpr double distantFuture = std::numeric_limits<double>::infinity();

    // `worker` replaces the reader's own serial queue (tests hand a thread-backed one to block reads).
    explicit WorkspaceAdditionPreflight(MainQueue& queue, std::shared_ptr<SerialQueue> worker = nullptr)
        : queue_(queue), worker_(worker ? std::move(worker) : queue.makeSerialQueue(topologyReaderLabel)),
          state_(std::make_shared<State>()) {}

    // Main queue.
    bool isReading() const { return state_->active.has_value(); }
    // Called on the main queue each time the reader becomes free again, also when the read that ends
    // overran its deadline and its caller was released long before: work put off while it read runs then.
    void setOnIdle(std::function<void()> onIdle) { state_->onIdle = std::move(onIdle); }

    // Reads with `read` on the reader's queue; the deadline is the earlier of `until` and now + timeout.
    // Throws CancellationError, additionPreflightBusy, additionPreflightTimedOut or what `read` threw.
    Task<Permit> read(Uuid revision, double timeout, double until, TraceRef trace, std::function<Snapshot()> read) {
        return run(queue_, worker_, state_, revision, timeout, until, std::move(trace), std::move(read));
    }

private:
    struct State {
        std::optional<Uuid> active;  // main queue only
        std::function<void()> onIdle;
    };
    using Outcome = std::variant<Snapshot, std::exception_ptr>;

    // Shared by the waiting caller, the worker, the delivery, the deadline timer and the cancellation
    // hook. The first completion wins.
    class Request {
    public:
        Request(const MainQueue& clock, double deadline) : clock_(clock), deadline_(deadline) {}
        double deadline() const { return deadline_; }

        bool canRead() {
            std::lock_guard lock(mutex_);
            return !result_ && clock_.now() < deadline_;
        }
        bool install(Continuation<Snapshot> continuation) {
            std::optional<Outcome> already;
            {
                std::lock_guard lock(mutex_);
                if (!result_) continuation_ = std::move(continuation);
                already = result_;
            }
            if (already) deliver(continuation, *already);
            return !already;
        }
        void complete(Outcome outcome) {
            // Whatever arrives at or after the deadline never reaches the caller.
            if (!(clock_.now() < deadline_)) outcome = timedOut();
            std::optional<Continuation<Snapshot>> waiting;
            {
                std::lock_guard lock(mutex_);
                if (result_) return;
                result_ = outcome;
                waiting = std::exchange(continuation_, std::nullopt);
            }
            if (waiting) deliver(*waiting, outcome);
        }

    private:
        static void deliver(const Continuation<Snapshot>& continuation, const Outcome& outcome) {
            if (outcome.index() == 0) continuation.resume(std::get<0>(outcome));
            else continuation.fail(std::get<1>(outcome));
        }

        const MainQueue& clock_;
        const double deadline_;
        std::mutex mutex_;
        std::optional<Continuation<Snapshot>> continuation_;
        std::optional<Outcome> result_;
    };

    static std::exception_ptr timedOut() {
        return std::make_exception_ptr(WorkspaceFailure(WorkspaceFailure::Kind::additionPreflightTimedOut));
    }
    static void mark(const TraceRef& trace, const char* name) {
        if (trace) trace->mark(name);
    }

    static Task<Permit> run(MainQueue& queue, std::shared_ptr<SerialQueue> worker, std::shared_ptr<State> state,
                            Uuid revision, double timeout, double until, TraceRef trace, std::function<Snapshot()> read) {
        auto scope = co_await currentScope();
        try {
            co_await checkCancellation();
            if (state->active) throw WorkspaceFailure(WorkspaceFailure::Kind::additionPreflightBusy);
            double now = queue.now();
            double deadline = std::min(until, now + timeout);
            if (!(now < deadline)) throw WorkspaceFailure(WorkspaceFailure::Kind::additionPreflightTimedOut);

            Uuid id = Uuid::random();
            auto request = std::make_shared<Request>(queue, deadline);
            state->active = id;
            std::weak_ptr<Request> weakRequest = request;
            auto hook = scope->onCancel([weakRequest, trace] {
                mark(trace, "cancelled");
                if (auto r = weakRequest.lock()) r->complete(std::make_exception_ptr(CancellationError()));
            });
            struct Unhook {
                std::shared_ptr<CancelScope> scope;
                CancelScope::HookId id;
                ~Unhook() {
                    if (id) scope->removeHook(id);
                }
            } unhook{scope, hook};

            Snapshot snapshot = co_await suspendUntil<Snapshot>([&](Continuation<Snapshot> continuation) {
                if (!request->install(std::move(continuation))) {
                    state->active.reset();  // decided before it started: nothing runs
                    return;
                }
                std::weak_ptr<State> weakState = state;
                worker->async([&queue, request, read, trace, weakState, id] {
                    mark(trace, "worker-start");
                    Outcome outcome = timedOut();
                    if (request->canRead()) {
                        try {
                            outcome = read();
                        } catch (...) {
                            outcome = std::current_exception();
                        }
                    }
                    mark(trace, "worker-returned");
                    queue.post([request, trace, weakState, id, outcome = std::move(outcome)] {
                        mark(trace, "main-actor-delivery");
                        auto s = weakState.lock();
                        bool freed = s && s->active == id;
                        if (freed) s->active.reset();
                        request->complete(outcome);
                        if (freed && s->onIdle) s->onIdle();
                    });
                });
                queue.after(std::max(0.0, deadline - queue.now()), [request, trace] {
                    mark(trace, "deadline-fired");
                    request->complete(timedOut());
                });
            });
            Permit permit{std::move(snapshot), revision, deadline};
            permit.validate(revision, queue.now(), scope->isCancelled());
            mark(trace, "main-actor-received");
            co_return permit;
        } catch (...) {
            mark(trace, "main-actor-failed");
            if (scope->isCancelled()) throw CancellationError();
            throw;
        }
    }

    MainQueue& queue_;
    std::shared_ptr<SerialQueue> worker_;
    std::shared_ptr<State> state_;
};

}  // namespace quendrift::displays
