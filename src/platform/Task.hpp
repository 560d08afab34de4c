#pragma once

// Long operations are C++20 coroutines on the main queue.
//
//   Task<int> addDisplay(MainQueue& q) { co_await sleep(0.125); co_return 3; }
//   TaskHandle<int> handle = spawn(queue, addDisplay(queue));
//   handle.cancel();
//
// A `Task<T>` is lazy: it runs when a coroutine awaits it (sharing the awaiting task's cancellation) or
// when `spawn` starts it as a task of its own on a `MainQueue`. Every resumption happens on that queue.
//
// Cancellation is cooperative: a cancelled task's awaited sleep (and any awaited continuation) wakes at
// once and throws `CancellationError`; `co_await isCancelled()` polls without suspending.
//
// Ownership: a spawned task's frame lives while its handle, a pending sleep or a pending continuation
// holds it; when the last of them goes without resuming it, the frame is destroyed and its locals'
// destructors run. A coroutine must not be a lambda with captures (the captures do not live in the
// frame); pass what it needs as parameters.

#include "platform/MainQueue.hpp"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quendrift {

struct CancellationError : std::runtime_error {
    CancellationError() : std::runtime_error("the task was cancelled") {}
};

struct DeadlineExceeded : std::runtime_error {
    DeadlineExceeded() : std::runtime_error("the operation did not finish before its deadline") {}
};

// The cancellation state of a task and the scopes nested inside it (a deadline makes one).
// Main queue only.
class CancelScope : public std::enable_shared_from_this<CancelScope> {
public:
    using HookId = std::uint64_t;

    static std::shared_ptr<CancelScope> make(const std::shared_ptr<CancelScope>& parent = nullptr);
    ~CancelScope();

    bool isCancelled() const { return cancelled_; }
    // Cancels this scope and every scope nested in it; runs the hooks once, in registration order.
    void cancel();
    // Registers fn to run on cancellation. Returns 0 and registers nothing when already cancelled.
    HookId onCancel(std::function<void()> fn);
    void removeHook(HookId id);

private:
    CancelScope() = default;
    bool cancelled_ = false;
    HookId nextHook_ = 1;
    std::map<HookId, std::function<void()>> hooks_;
    std::weak_ptr<CancelScope> parent_;
    HookId parentHook_ = 0;
};

namespace detail {

// Keeps a spawned task's frame alive; destroying it destroys a frame that never finished.
struct RootBase {
    std::coroutine_handle<> frame;
    virtual ~RootBase() {
        if (frame) frame.destroy();
    }
};

// What every task coroutine knows: its queue, its task's lifetime anchor and its cancellation scope.
struct PromiseBase {
    MainQueue* queue = nullptr;
    std::weak_ptr<RootBase> root;
    std::shared_ptr<CancelScope> scope;

    void inherit(const PromiseBase& parent, std::shared_ptr<CancelScope> childScope = nullptr) {
        queue = parent.queue;
        root = parent.root;
        scope = childScope ? std::move(childScope) : parent.scope;
    }
};

template <class P>
concept TaskPromise = std::derived_from<P, PromiseBase>;

// Posts resumptions of a suspended coroutine; holds its task weakly, so that it can sit in a
// cancellation hook without keeping anything alive.
struct Resumer {
    MainQueue* queue = nullptr;
    std::weak_ptr<RootBase> root;
    std::coroutine_handle<> h;

    static Resumer of(const PromiseBase& p, std::coroutine_handle<> h) { return Resumer{p.queue, p.root, h}; }
    // The posted job keeps the task alive until it runs.
    void post() const {
        auto strong = root.lock();
        if (!strong || !queue) return;
        queue->post([strong = std::move(strong), h = h] { h.resume(); });
    }
};

// Removes a cancellation hook when the awaiter that registered it goes away.
class HookGuard {
public:
    HookGuard() = default;
    HookGuard(std::shared_ptr<CancelScope> scope, CancelScope::HookId id) : scope_(std::move(scope)), id_(id) {}
    HookGuard(HookGuard&& o) noexcept : scope_(std::move(o.scope_)), id_(std::exchange(o.id_, 0)) {}
    HookGuard& operator=(HookGuard&& o) noexcept {
        if (this != &o) {
            reset();
            scope_ = std::move(o.scope_);
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    ~HookGuard() { reset(); }
    void reset() {
        if (scope_ && id_) scope_->removeHook(id_);
        id_ = 0;
    }

private:
    std::shared_ptr<CancelScope> scope_;
    CancelScope::HookId id_ = 0;
};

struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T>
class Outcome {
public:
    bool ready() const { return state_.index() != 0; }
    void setValue(Stored<T> v) { state_.template emplace<1>(std::move(v)); }
    void setError(std::exception_ptr e) { state_.template emplace<2>(std::move(e)); }
    T take() {
        if (state_.index() == 2) std::rethrow_exception(std::get<2>(state_));
        if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(state_));
    }
    bool failed() const { return state_.index() == 2; }
    std::exception_ptr error() const { return state_.index() == 2 ? std::get<2>(state_) : nullptr; }

private:
    std::variant<std::monostate, Stored<T>, std::exception_ptr> state_;
};

}  // namespace detail

template <class T = void>
class Task;

namespace detail {

template <class T>
struct TaskPromiseBase : PromiseBase {
    Outcome<T> outcome;
    std::coroutine_handle<> continuation;

    std::suspend_always initial_suspend() noexcept { return {}; }
    // Hands control straight back to the awaiting coroutine.
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto next = h.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { outcome.setError(std::current_exception()); }
};

template <class T>
struct TaskPromiseT : TaskPromiseBase<T> {
    Task<T> get_return_object();
    void return_value(T v) { this->outcome.setValue(std::move(v)); }
};

template <>
struct TaskPromiseT<void> : TaskPromiseBase<void> {
    Task<void> get_return_object();
    void return_void() { this->outcome.setValue(Unit{}); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromiseT<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : h_(h) {}
    Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (h_) h_.destroy();
            h_ = std::exchange(other.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    // Runs this task inside the awaiting task (or inside `scope`, a scope nested in the awaiting one).
    struct Awaiter {
        Handle h;
        std::shared_ptr<CancelScope> scope;
        bool await_ready() const noexcept { return !h || h.done(); }
        template <detail::TaskPromise P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) {
            h.promise().inherit(parent.promise(), scope);
            h.promise().continuation = parent;
            return h;
        }
        T await_resume() { return h.promise().outcome.take(); }
    };
    Awaiter operator co_await() && { return Awaiter{h_, nullptr}; }
    Awaiter inScope(std::shared_ptr<CancelScope> scope) && { return Awaiter{h_, std::move(scope)}; }

    Handle release() { return std::exchange(h_, {}); }

private:
    Handle h_;
};

namespace detail {
template <class T>
Task<T> TaskPromiseT<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<TaskPromiseT<T>>::from_promise(*this));
}
inline Task<void> TaskPromiseT<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<TaskPromiseT<void>>::from_promise(*this));
}

template <class T>
struct RootState : RootBase {
    MainQueue* queue = nullptr;
    std::shared_ptr<CancelScope> scope;
    Outcome<T> outcome;
    std::vector<std::function<void()>> onFinish;

    void finish() {
        auto callbacks = std::move(onFinish);
        onFinish.clear();
        for (auto& fn : callbacks) queue->post(std::move(fn));
    }
};

// The coroutine that drives a spawned task: it owns nothing, and destroys itself when done.
struct RootCoroutine {
    struct promise_type : PromiseBase {
        RootCoroutine get_return_object() {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct Final {
                bool await_ready() noexcept { return false; }
                void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                    if (auto root = h.promise().root.lock()) root->frame = {};
                    h.destroy();
                }
                void await_resume() noexcept {}
            };
            return Final{};
        }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }  // runRoot catches everything
    };
    std::coroutine_handle<promise_type> h;
};

template <class T>
RootCoroutine runRoot(RootState<T>* state, Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->outcome.setValue(Unit{});
        } else {
            state->outcome.setValue(co_await std::move(task));
        }
    } catch (...) {
        state->outcome.setError(std::current_exception());
    }
    state->finish();
}

}  // namespace detail

// The handle of a spawned task. Copies share the task; dropping every handle does not cancel it.
template <class T = void>
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::RootState<T>> state) : state_(std::move(state)) {}

    void cancel() const {
        if (state_) state_->scope->cancel();
    }
    bool isCancelled() const { return state_ && state_->scope->isCancelled(); }
    bool isFinished() const { return state_ && state_->outcome.ready(); }
    explicit operator bool() const { return state_ != nullptr; }

    // The result of a finished task: its value, or its error rethrown.
    T result() const {
        if (!isFinished()) throw std::logic_error("TaskHandle::result before the task finished");
        auto copy = state_->outcome;
        return copy.take();
    }
    std::exception_ptr error() const { return state_ ? state_->outcome.error() : nullptr; }

    // Calls fn on the main queue once the task has finished (at once, posted, when it already has).
    void onFinish(std::function<void()> fn) const {
        if (isFinished())
            state_->queue->post(std::move(fn));
        else
            state_->onFinish.push_back(std::move(fn));
    }

    // Awaiting a handle waits for the task to finish and gives its result.
    struct Awaiter {
        std::shared_ptr<detail::RootState<T>> state;
        bool await_ready() const noexcept { return state->outcome.ready(); }
        template <detail::TaskPromise P>
        void await_suspend(std::coroutine_handle<P> h) {
            // Not cancellation-aware: a cancelled waiter still waits for the task it awaits.
            auto root = h.promise().root.lock();
            state->onFinish.push_back([root, h] { h.resume(); });
        }
        T await_resume() {
            auto copy = state->outcome;
            return copy.take();
        }
    };
    Awaiter operator co_await() const { return Awaiter{state_}; }

private:
    std::shared_ptr<detail::RootState<T>> state_;
};

// Starts `task` on `queue` as a task of its own; it begins on a later turn of the queue. A cancellation
// of `parent`, when given, reaches the new task too.
template <class T>
TaskHandle<T> spawn(MainQueue& queue, Task<T> task, const std::shared_ptr<CancelScope>& parent = nullptr) {
    auto state = std::make_shared<detail::RootState<T>>();
    state->queue = &queue;
    state->scope = CancelScope::make(parent);
    auto co = detail::runRoot<T>(state.get(), std::move(task));
    auto& promise = co.h.promise();
    promise.queue = &queue;
    promise.root = state;
    promise.scope = state->scope;
    state->frame = co.h;
    queue.post([state, h = co.h] {
        if (state->frame) h.resume();
    });
    return TaskHandle<T>(state);
}

// ---- Awaitables ------------------------------------------------------------------------------------

namespace detail {

// Suspends until a timer on the task's queue fires or the task is cancelled.
struct SleepAwaiter {
    explicit SleepAwaiter(double s) : seconds(s) {}
    double seconds;
    struct Shared {
        bool done = false;
        bool cancelled = false;
        WorkItem timer;
        HookGuard hook;
        ~Shared() { timer.cancel(); }
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    bool await_ready() const noexcept { return false; }
    template <TaskPromise P>
    void await_suspend(std::coroutine_handle<P> h) {
        auto& p = h.promise();
        Resumer resumer = Resumer::of(p, h);
        if (p.scope->isCancelled()) {
            shared->done = shared->cancelled = true;
            resumer.post();
            return;
        }
        std::weak_ptr<Shared> weak = shared;
        shared->timer = p.queue->after(seconds, [weak, root = p.root.lock(), h] {
            auto s = weak.lock();
            if (!s || s->done) return;
            s->done = true;
            h.resume();
        });
        shared->hook = HookGuard(p.scope, p.scope->onCancel([weak, resumer] {
            auto s = weak.lock();
            if (!s || s->done) return;
            s->done = s->cancelled = true;
            s->timer.cancel();
            resumer.post();
        }));
    }
    void await_resume() {
        shared->hook.reset();
        if (shared->cancelled) throw CancellationError();
    }
};

// Gives the awaiting task's promise data without suspending.
struct ContextAwaiter {
    PromiseBase context;
    bool await_ready() const noexcept { return false; }
    template <TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        context = h.promise();
        return false;  // do not suspend
    }
    PromiseBase await_resume() const noexcept { return context; }
};

struct IsCancelledAwaiter : ContextAwaiter {
    bool await_resume() const noexcept { return context.scope && context.scope->isCancelled(); }
};

struct CheckCancellationAwaiter : ContextAwaiter {
    void await_resume() const {
        if (context.scope && context.scope->isCancelled()) throw CancellationError();
    }
};

struct QueueAwaiter : ContextAwaiter {
    MainQueue& await_resume() const noexcept { return *context.queue; }
};

struct ScopeAwaiter : ContextAwaiter {
    std::shared_ptr<CancelScope> await_resume() const noexcept { return context.scope; }
};

template <class T>
struct ContinuationState {
    std::mutex mutex;
    bool done = false;
    Outcome<T> outcome;
    // Posts the awaiting task's resumption; holds the task weakly (the continuation holds it strongly).
    std::function<void()> wake;

    bool complete(std::function<void(Outcome<T>&)> set) {
        std::function<void()> w;
        {
            std::lock_guard lock(mutex);
            if (done) return false;
            done = true;
            set(outcome);
            w = std::move(wake);
            wake = nullptr;
        }
        if (w) w();
        return true;
    }
};

}  // namespace detail

// Resumes a task that awaits `suspendUntil`. The first call of resume/fail wins; later calls do nothing.
// Callable from any thread. Dropping every copy without calling it abandons the task (its frame is
// destroyed once nothing else holds it).
template <class T = void>
class Continuation {
public:
    Continuation(std::shared_ptr<detail::ContinuationState<T>> state, std::shared_ptr<detail::RootBase> keep)
        : state_(std::move(state)), keep_(std::move(keep)) {}

    template <class U = T>
        requires(!std::is_void_v<U>)
    bool resume(U value) const {
        return state_->complete([&](detail::Outcome<T>& o) { o.setValue(std::move(value)); });
    }
    template <class U = T>
        requires std::is_void_v<U>
    bool resume() const {
        return state_->complete([](detail::Outcome<T>& o) { o.setValue(detail::Unit{}); });
    }
    bool fail(std::exception_ptr error) const {
        return state_->complete([&](detail::Outcome<T>& o) { o.setError(std::move(error)); });
    }

private:
    std::shared_ptr<detail::ContinuationState<T>> state_;
    std::shared_ptr<detail::RootBase> keep_;
};

namespace detail {
template <class T>
struct SuspendAwaiter {
    explicit SuspendAwaiter(std::function<void(Continuation<T>)> s) : start(std::move(s)) {}
    std::function<void(Continuation<T>)> start;
    std::shared_ptr<ContinuationState<T>> state = std::make_shared<ContinuationState<T>>();
    HookGuard hook;

    bool await_ready() const noexcept { return false; }
    template <TaskPromise P>
    void await_suspend(std::coroutine_handle<P> h) {
        auto& p = h.promise();
        Resumer resumer = Resumer::of(p, h);
        state->wake = [resumer] { resumer.post(); };
        auto cancelled = [](Outcome<T>& o) { o.setError(std::make_exception_ptr(CancellationError())); };
        if (p.scope->isCancelled()) {
            state->complete(cancelled);
            return;
        }
        std::weak_ptr<ContinuationState<T>> weak = state;
        hook = HookGuard(p.scope, p.scope->onCancel([weak, cancelled] {
            if (auto s = weak.lock()) s->complete(cancelled);
        }));
        start(Continuation<T>(state, p.root.lock()));
    }
    T await_resume() {
        hook.reset();
        return state->outcome.take();
    }
};
}  // namespace detail

// Awaits `seconds` on the task's queue clock; throws CancellationError at once when cancelled.
inline detail::SleepAwaiter sleep(double seconds) { return detail::SleepAwaiter{seconds}; }

// Lets other work on the queue run before the task goes on.
inline detail::SleepAwaiter yield() { return detail::SleepAwaiter{0}; }

inline detail::IsCancelledAwaiter isCancelled() { return {}; }
inline detail::CheckCancellationAwaiter checkCancellation() { return {}; }
inline detail::QueueAwaiter currentQueue() { return {}; }
inline detail::ScopeAwaiter currentScope() { return {}; }

// Suspends until the callback-style operation started by `start` calls its continuation. A
// cancellation of the task resumes it at once with CancellationError; a later answer is ignored.
template <class T = void>
detail::SuspendAwaiter<T> suspendUntil(std::function<void(Continuation<T>)> start) {
    return detail::SuspendAwaiter<T>{std::move(start)};
}

// Runs `task` with a deadline of `seconds` on the queue clock: when it has not finished by then it is
// cancelled and DeadlineExceeded is thrown. A cancellation of the awaiting task passes through as
// CancellationError.
template <class T>
Task<T> withDeadline(double seconds, Task<T> task) {
    MainQueue& queue = co_await currentQueue();
    auto outer = co_await currentScope();
    auto inner = CancelScope::make(outer);
    auto expired = std::make_shared<bool>(false);
    std::weak_ptr<CancelScope> weakInner = inner;
    WorkItem timer = queue.after(seconds, [weakInner, expired] {
        if (auto s = weakInner.lock()) {
            *expired = true;
            s->cancel();
        }
    });
    struct CancelTimer {
        WorkItem& timer;
        ~CancelTimer() { timer.cancel(); }
    } guard{timer};
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task).inScope(inner);
            co_return;
        } else {
            co_return co_await std::move(task).inScope(inner);
        }
    } catch (const CancellationError&) {
        if (*expired && !outer->isCancelled()) throw DeadlineExceeded();
        throw;
    }
}

}  // namespace quendrift
