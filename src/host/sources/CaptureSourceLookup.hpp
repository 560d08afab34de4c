#pragma once

#include "host/limits.hpp"
#include "platform/MainQueue.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Task.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quendrift {

// The lookup's own failures, with the description the dashboard shows.
class CaptureSourceLookupError : public std::exception {
public:
    enum class Kind {
        timedOut,          // the query did not answer before its deadline
        waitingForSystem,  // an earlier query passed its deadline and has still not answered
    };

    explicit CaptureSourceLookupError(Kind kind) : kind(kind) {}
    const char* what() const noexcept override;

    Kind kind;
    // Two failures are alike when they are of one kind (std::exception itself has no comparison).
    bool operator==(const CaptureSourceLookupError& other) const { return kind == other.kind; }
};

namespace detail {

// Suspends the awaiting task until `start`'s continuation is resumed, and only then: a cancellation of
// the task does not cut the wait short (the caller looks at its cancellation once the answer is in).
template <class T>
struct UncancellableSuspend {
    std::function<void(Continuation<T>)> start;
    std::shared_ptr<ContinuationState<T>> state = std::make_shared<ContinuationState<T>>();

    bool await_ready() const noexcept { return false; }
    template <TaskPromise P>
    void await_suspend(std::coroutine_handle<P> h) {
        Resumer resumer = Resumer::of(h.promise(), h);
        state->wake = [resumer] { resumer.post(); };
        start(Continuation<T>(state, h.promise().root.lock()));
    }
    T await_resume() { return state->outcome.take(); }
};

}  // namespace detail

// A guard around a system query that may take seconds or never answer: at most one query per lookup
// runs at a time, away from the main queue; every caller that asks while it runs, before its deadline,
// shares its outcome; every caller is answered by the deadline at the latest. A query that outlives its
// deadline keeps the lookup busy: until it finally answers, every new read fails at once with
// `waitingForSystem`. When it does answer, the lookup is free again and the callback given to
// whenIdle runs, so that its owner may try once more.
//
// The deadline is measured on the continuous clock, so time the computer spends asleep counts. The
// lookup and its requests live on the main queue; only the query body runs on the lookup's own serial
// queue, and it is never cancelled.
template <class T>
class CaptureSourceLookup : public std::enable_shared_from_this<CaptureSourceLookup<T>> {
public:
    // How a query hands back its outcome: once, from any thread; later calls are ignored.
    class Reply {
    public:
        void value(T result) const { deliver(std::move(result), nullptr); }
        void error(std::exception_ptr failure) const { deliver(std::nullopt, std::move(failure)); }

    private:
        friend class CaptureSourceLookup;
        using Deliver = std::function<void(std::optional<T>, std::exception_ptr)>;
        explicit Reply(Deliver deliver) : deliver_(std::make_shared<Once>(std::move(deliver))) {}
        void deliver(std::optional<T> result, std::exception_ptr failure) const {
            if (!deliver_->used.exchange(true)) deliver_->fn(std::move(result), std::move(failure));
        }
        struct Once {
            explicit Once(Deliver f) : fn(std::move(f)) {}
            Deliver fn;
            std::atomic<bool> used{false};
        };
        std::shared_ptr<Once> deliver_;
    };

    // The query: starts the system's work and answers through the reply. Runs off the main queue.
    using Body = std::function<void(Reply)>;

    static std::shared_ptr<CaptureSourceLookup> make(MainQueue& queue, double timeout = hostLimits::sourceLookupTimeout,
                                                     const std::string& label = "dev.quendrift.source-lookup") {
        return std::shared_ptr<CaptureSourceLookup>(new CaptureSourceLookup(queue, timeout, label));
    }

    double timeout() const { return timeout_; }
    bool isIdle() const { return !active_; }

    // The value of the query in flight, or of a new query of `body` when the lookup is idle. Throws
    // CaptureSourceLookupError, the body's error, or CancellationError when the calling task was
    // cancelled before it asked or while it waited. The lookup holds its waiting callers, so a caller
    // does not hold the lookup across the wait.
    Task<T> read(Body body) { return readWith(this->shared_from_this(), std::move(body)); }

    // Runs `fn` on the main queue when the query in flight has answered (replacing a callback stored
    // before, which then never runs); at once, before returning, when the lookup is idle.
    void whenIdle(std::function<void()> fn) {
        if (active_)
            active_->onIdle = std::move(fn);
        else
            fn();
    }

private:
    struct Request {
        double deadline = 0;  // continuous clock
        std::vector<Continuation<T>> callers;  // in order of arrival
        WorkItem timer;
        std::function<void()> onIdle;

        void resolve(const std::optional<T>& result, const std::exception_ptr& failure) {
            timer.cancel();
            timer = {};
            auto taken = std::move(callers);
            callers.clear();
            for (auto& caller : taken) {
                if (failure)
                    caller.fail(failure);
                else
                    caller.resume(*result);
            }
        }
    };

    CaptureSourceLookup(MainQueue& queue, double timeout, const std::string& label)
        : queue_(queue), timeout_(timeout), worker_(queue.makeSerialQueue(label)) {}

    // Instants within a nanosecond of each other count as the same instant.
    static bool before(double now, double deadline) { return now < deadline - 1e-9; }

    static std::exception_ptr lookupError(CaptureSourceLookupError::Kind kind) {
        return std::make_exception_ptr(CaptureSourceLookupError(kind));
    }

    // The waiting caller does not hold the lookup: the lookup's request holds the caller.
    static Task<T> readWith(std::shared_ptr<CaptureSourceLookup> self, Body body) {
        co_await checkCancellation();
        detail::UncancellableSuspend<T> wait{[&self, &body](Continuation<T> caller) {
            auto lookup = std::move(self);
            lookup->enter(std::move(caller), std::move(body));
        }};
        T value = co_await wait;
        co_await checkCancellation();
        co_return value;
    }

    void enter(Continuation<T> caller, Body body) {
        if (active_) {
            if (before(queue_.continuousNow(), active_->deadline))
                active_->callers.push_back(std::move(caller));
            else
                caller.fail(lookupError(CaptureSourceLookupError::Kind::waitingForSystem));
            return;
        }
        auto request = std::make_shared<Request>();
        request->deadline = queue_.continuousNow() + timeout_;
        request->callers.push_back(std::move(caller));
        active_ = request;
        armDeadline(queue_, request);

        std::weak_ptr<CaptureSourceLookup> weak = this->shared_from_this();
        MainQueue* queue = &queue_;
        Reply reply([queue, request, weak](std::optional<T> result, std::exception_ptr failure) {
            queue->post([queue, request, weak, result = std::move(result), failure = std::move(failure)] {
                finish(*queue, request, weak, result, failure);
            });
        });
        worker_->async([body = std::move(body), reply] { body(reply); });
    }

    // The deadline job holds its request until the deadline. It wakes at least once a second, so that
    // an uptime timer never sleeps through a deadline that the continuous clock passed while the
    // computer was asleep.
    static void armDeadline(MainQueue& queue, const std::shared_ptr<Request>& request) {
        double remaining = request->deadline - queue.continuousNow();
        double wait = std::clamp(remaining, 0.0, hostLimits::sleepAwareRecheck);
        request->timer = queue.after(wait, [&queue, request] {
            if (!request->timer) return;  // resolved meanwhile
            if (before(queue.continuousNow(), request->deadline)) {
                armDeadline(queue, request);
                return;
            }
            request->resolve(std::nullopt, lookupError(CaptureSourceLookupError::Kind::timedOut));
        });
    }

    static void finish(MainQueue& queue, const std::shared_ptr<Request>& request,
                       const std::weak_ptr<CaptureSourceLookup>& weak, const std::optional<T>& result,
                       const std::exception_ptr& failure) {
        if (auto lookup = weak.lock(); lookup && lookup->active_ == request) lookup->active_.reset();
        if (before(queue.continuousNow(), request->deadline))
            request->resolve(result, failure);
        else
            request->resolve(std::nullopt, lookupError(CaptureSourceLookupError::Kind::timedOut));
        if (auto onIdle = std::exchange(request->onIdle, nullptr)) onIdle();
    }

    MainQueue& queue_;
    double timeout_;
    std::shared_ptr<SerialQueue> worker_;
    std::shared_ptr<Request> active_;
};

}  // namespace quendrift
