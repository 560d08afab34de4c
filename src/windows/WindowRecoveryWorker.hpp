#pragma once

#include "platform/MainQueue.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Task.hpp"
#include "windows/limits.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quendrift::windows {

inline constexpr const char* windowRecoveryQueueLabel = "dev.quendrift.workspace-window-recovery";

// One job of the window recovery worker: its deadline and the waiting caller. The first completion
// (the job's own result on the main queue, the deadline, a cancel) takes the caller out under the lock
// and resumes it after unlocking; every later one finds nothing to do. A value that arrives at or after
// the deadline never reaches the caller. Any thread.
template <class T>
class WindowRecoveryWork {
public:
    using Resume = Continuation<std::optional<T>>;

    WindowRecoveryWork(const MainQueue& clock, Resume caller, double timeout = limits::windowJobTimeout)
        : clock_(clock), deadline_(clock.now() + timeout), caller_(std::move(caller)) {}

    double deadline() const { return deadline_; }

    // True while the caller still waits and the deadline lies ahead: the job's currency test.
    bool isCurrent() const {
        std::lock_guard lock(mutex_);
        return caller_.has_value() && clock_.now() < deadline_;
    }

    void complete(std::optional<T> value) {
        std::optional<Resume> caller;
        {
            std::lock_guard lock(mutex_);
            caller = std::exchange(caller_, std::nullopt);
        }
        if (!caller) return;
        if (clock_.now() < deadline_)
            caller->resume(std::move(value));
        else
            caller->resume(std::nullopt);
    }

private:
    const MainQueue& clock_;
    const double deadline_;
    mutable std::mutex mutex_;
    std::optional<Resume> caller_;
};

// Runs the window memory's jobs (reads and moves of other applications' windows, which can block
// while an application does not answer) one at a time on a serial queue of its own, and waits for
// each with a deadline. The caller is released at once by a cancel and at the deadline by a timer;
// the job itself runs on until it returns, and the worker counts as busy until then, so jobs never
// overlap. Main queue, except the jobs.
class WindowRecoveryWorker {
public:
    // The job: gets a currency test (false once its caller was released) and gives a result or nothing.
    template <class T>
    using Job = std::function<std::optional<T>(std::function<bool()> isCurrent)>;

    // `queue` replaces the worker's own serial queue (tests hand a thread-backed one).
    explicit WindowRecoveryWorker(MainQueue& main, std::shared_ptr<SerialQueue> queue = nullptr);
    // Lets a job in flight run to its end; its caller is still released at the deadline.
    ~WindowRecoveryWorker();
    WindowRecoveryWorker(const WindowRecoveryWorker&) = delete;
    WindowRecoveryWorker& operator=(const WindowRecoveryWorker&) = delete;

    // True from a job's start until it has returned and its result reached the main queue, also after
    // its caller was released by a cancel or the deadline.
    bool isRunning() const { return state_->cancelPending != nullptr; }

    // Releases the waiting caller at once with no result; the job's currency test turns false. Idle: nothing.
    void cancel();

    // Runs `job` on the worker's queue and gives its value if it returns in time. Nothing when the job
    // gave nothing, the worker was busy (the job is then never run), the job was cancelled or the
    // deadline came first. A cancelled calling task throws CancellationError and cancels the job.
    template <class T>
    Task<std::optional<T>> perform(double timeout, Job<T> job) {
        return run<T>(main_, queue_, state_, timeout, std::move(job));
    }
    template <class T>
    Task<std::optional<T>> perform(Job<T> job) {
        return perform<T>(limits::windowJobTimeout, std::move(job));
    }

private:
    struct State {
        // Set while a job is in flight: releases its caller. Main queue only.
        std::function<void()> cancelPending;
    };

    template <class T>
    static Task<std::optional<T>> run(MainQueue& main, std::shared_ptr<SerialQueue> queue, std::shared_ptr<State> state,
                                      double timeout, Job<T> job) {
        if (state->cancelPending) co_return std::nullopt;
        auto scope = co_await currentScope();
        struct Unhook {
            std::shared_ptr<CancelScope> scope;
            CancelScope::HookId id = 0;
            ~Unhook() {
                if (id) scope->removeHook(id);
            }
        } unhook{scope};
        co_return co_await suspendUntil<std::optional<T>>([&](Continuation<std::optional<T>> caller) {
            auto work = std::make_shared<WindowRecoveryWork<T>>(main, std::move(caller), timeout);
            state->cancelPending = [work] { work->complete(std::nullopt); };
            std::weak_ptr<State> weakState = state;
            queue->async([&main, work, weakState, job = std::move(job)] {
                std::optional<T> result;
                // A job whose caller was released before it started is never run.
                if (work->isCurrent()) result = job([work] { return work->isCurrent(); });
                main.post([work, weakState, result = std::move(result)]() mutable {
                    if (auto s = weakState.lock()) s->cancelPending = nullptr;
                    work->complete(std::move(result));
                });
            });
            main.after(timeout, [work] { work->complete(std::nullopt); });
            // The caller's own cancellation has already released it (its hook runs first); this one
            // tells the job.
            unhook.id = scope->onCancel([work] { work->complete(std::nullopt); });
        });
    }

    MainQueue& main_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<State> state_;
};

}  // namespace quendrift::windows
