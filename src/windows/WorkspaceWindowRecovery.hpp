#pragma once

#include "core/Observable.hpp"
#include "core/Uuid.hpp"
#include "platform/Geometry.hpp"
#include "platform/MainQueue.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/SessionMonitor.hpp"
#include "platform/Task.hpp"
#include "windows/WindowRecoveryWorker.hpp"
#include "windows/limits.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::windows {

class NativeWindow;

// The window memory: the user marks application windows, and after the agent added displays the ones
// the system carried to another display are put back. Here are its value types, the rules that
// decide, for one remembered window, whether it is still in place, whether it was displaced and can be
// put back, and how it is put back and verified, and the coordinator that holds the marks. Every
// comparison is exact: a window that moved by a fraction of a point, or a display whose refresh rate or
// rotation changed, is no longer the same.
//
// The coordinator: mark the front window, check the marks just before displays are added (prepare),
// classify them after the addition and offer a plan (finish), carry the plan out (restore). Every read
// or move of a window is a job on its own recovery worker under the worker's deadline, one at a time;
// a step remembers `revision` when it starts and gives up without a trace once it changed (clear,
// cancelMarking). Nothing is kept on disk: marks are forgotten on screen lock, sleep, screen sleep and
// when another user's session takes the console. Main queue only.
class WorkspaceWindowRecovery : public std::enable_shared_from_this<WorkspaceWindowRecovery> {
public:
    // The texts the window memory shows when marking fails.
    static constexpr const char* noFrontWindowText = "기억할 앱 창을 전면에 열어 주세요.";
    static constexpr const char* unreadableWindowText = "이 앱 창의 위치를 확인할 수 없습니다.";
    // The session's state (its screen locked or not) cannot be known, so no window is moved.
    static constexpr const char* sessionUnknownText = "화면 잠금 상태를 확인할 수 없어 앱 창을 옮기지 않습니다.";

    struct PlanSummary {
        std::int64_t recoverable = 0;  // windows that can be moved back
        std::int64_t unchanged = 0;    // windows still in place
        std::int64_t skipped = 0;      // windows that can no longer be handled
        bool operator==(const PlanSummary&) const = default;
    };

    struct ResultSummary {
        std::int64_t restored = 0;  // windows moved back and verified
        std::int64_t unchanged = 0;
        std::int64_t skipped = 0;
        bool operator==(const ResultSummary&) const = default;
    };

    // What the window memory shows.
    class Status {
    public:
        enum class Kind {
            idle,         // nothing is marked
            marked,       // windows are marked, or marks are prepared
            available,    // displays were added and a plan waits for the user
            restored,     // a restoration ended, or there was nothing to move
            unavailable,  // marking failed; the text is shown as it stands
        };
        static Status idle() { return Status(Kind::idle); }
        static Status marked() { return Status(Kind::marked); }
        static Status available(PlanSummary plan) {
            Status s(Kind::available);
            s.plan_ = plan;
            return s;
        }
        static Status restored(ResultSummary result) {
            Status s(Kind::restored);
            s.result_ = result;
            return s;
        }
        static Status unavailable(std::string text) {
            Status s(Kind::unavailable);
            s.text_ = std::move(text);
            return s;
        }

        Kind kind() const { return kind_; }
        const PlanSummary& plan() const { return plan_; }        // available
        const ResultSummary& result() const { return result_; }  // restored
        const std::string& text() const { return text_; }        // unavailable
        bool operator==(const Status&) const = default;

    private:
        explicit Status(Kind kind) : kind_(kind) {}
        Kind kind_;
        PlanSummary plan_;
        ResultSummary result_;
        std::string text_;
    };

    class Move;

    // One display as it was read.
    struct Screen {
        std::uint32_t id = 0;   // display id
        std::string identity;   // the display's UUID text
        Rect bounds;            // global points
        std::int32_t modeID = 0;
        std::int64_t pixelWidth = 0, pixelHeight = 0;
        double refreshRate = 0;
        double rotation = 0;  // degrees

        bool operator==(const Screen& other) const;
    };

    // One application window as it was read, on the one display that contains its whole frame.
    struct Window {
        std::uint32_t id = 0;     // the window server's number
        std::int32_t owner = 0;   // owning process
        Rect bounds;              // global points
        Screen screen;

        bool operator==(const Window& other) const;

    private:
        friend class Move;
        friend class NativeWindow;
        friend class WorkspaceWindowRecovery;
        // A real window lying wholly inside its display without exactly covering it.
        bool fitsScreen() const;
    };

    // A window that the system carried to another display: the same window, of the same size, at the
    // same place relative to the new display's top-left corner as it had on its own.
    class Move {
    public:
        // A move from `original` (as marked) to `displaced` (as found), or nothing when the pair is not one.
        static std::optional<Move> make(const Window& original, const Window& displaced);

        const Window& original() const { return original_; }
        const Window& displaced() const { return displaced_; }

        // One attempt to put the window back: the display it was marked on must still be exactly as it
        // was (asked before and after the window is read), the window must still be where it was found,
        // and then `write` moves its top-left corner back and its answer is the result.
        bool request(const std::function<std::optional<Window>()>& read,
                     const std::function<std::optional<Screen>()>& destination,
                     const std::function<bool(Point)>& write) const;

        // True when the window is exactly as it was marked.
        bool verifies(const std::optional<Window>& window) const;

    private:
        Move(Window original, Window displaced) : original_(std::move(original)), displaced_(std::move(displaced)) {}
        Window original_;
        Window displaced_;
    };

    // One remembered window with the operations that read and move it in the live system. The
    // operations block (they ask the window's application) and run on the recovery worker's queue.
    struct Target {
        using Sleeper = std::function<void(double seconds)>;

        Window original;
        std::function<std::optional<Window>()> read;          // the window now
        std::function<std::optional<Screen>()> destination;   // the display `original` was on, now
        std::function<bool()> canSetPosition;
        std::function<bool(Point, const std::function<bool()>& whileCurrent)> setPosition;

        // Where a marked window stands after displays were added.
        struct Finding {
            enum class Kind { skipped, unchanged, recoverable };
            Kind kind = Kind::skipped;
            std::optional<Move> move;  // recoverable
        };
        // Skipped when its display changed or went, or the window cannot be read or was not carried off
        // whole; unchanged when it is exactly as marked; recoverable when it is a move.
        Finding classify() const;

        // Whether a mark still holds just before displays are added: the window is exactly as marked.
        bool isInPlace() const;

        // Puts the window back along `move` and reads it back (at most three times, pausing between
        // reads with `sleep`) until it is exactly as marked. Stops without writing or waiting further
        // once `whileCurrent` says the job is no longer wanted.
        bool restore(const Move& move, const std::function<bool()>& whileCurrent,
                     const Sleeper& sleep = sleepOnThisThread) const;

        static void sleepOnThisThread(double seconds);
    };

    // ---- The coordinator ------------------------------------------------------------------------

    // The process of the application in front, or nothing when none is.
    using FrontmostOwner = std::function<std::optional<std::int32_t>()>;
    // The focused window of a process as a target (runs on the worker's queue).
    using Select = std::function<std::optional<Target>(std::int32_t owner)>;

    struct Options {
        std::int32_t ownProcess = 0;  // the agent itself: its windows are never marked
        std::shared_ptr<SerialQueue> workerQueue;  // the worker's queue; one of its own when null
        Target::Sleeper sleep = Target::sleepOnThisThread;  // the pause between verification reads
        // Why no window may be read or moved (the session's state is unknown); nothing marks or moves
        // then, and marking says sessionUnknownText. Empty: windows may be.
        std::string movesRefused;
    };

    static std::shared_ptr<WorkspaceWindowRecovery> make(MainQueue& queue, FrontmostOwner frontmostOwner, Select select,
                                                         Options options);
    WorkspaceWindowRecovery(const WorkspaceWindowRecovery&) = delete;
    WorkspaceWindowRecovery& operator=(const WorkspaceWindowRecovery&) = delete;

    // Forgets everything on screen lock, system sleep, screen sleep and when the session leaves the
    // console, for as long as the recovery lives. `onEvent` runs first on every event of the monitor.
    void observeSession(platform::SessionMonitor& monitor, std::function<void()> onEvent = nullptr);

    const Observable<Status>& status() const { return status_; }
    const Observable<bool>& isBusy() const { return isBusy_; }
    const ChangeAnnouncer& changes() const { return announcer_; }
    std::size_t markedCount() const { return selection_.size(); }
    bool hasPendingRestoration() const { return offered_.has_value(); }
    bool isRestoring() const { return restoring_; }
    // The marked windows as they were marked, in marking order.
    std::vector<Window> marks() const;
    // See Options::movesRefused.
    const std::string& movesRefused() const { return options_.movesRefused; }

    // Marks the front application's focused window (a window marked before is replaced in place).
    // Refused without a trace while a plan is offered, a job runs or a restoration runs.
    Task<void> markFrontWindow();
    // Interrupts the running job; the status shows whether marks exist.
    void cancelMarking();
    // Just before displays are added: keeps the marks whose windows are still exactly as marked.
    Task<void> prepare();
    // After the addition (`afterAllocation`: at least one display was allocated): classifies the
    // prepared marks and offers a plan when a window was carried off. Without an allocation the
    // prepared marks are dropped and nothing else changes.
    Task<void> finish(bool afterAllocation);
    // Carries out the offered plan, window after window.
    Task<void> restore();
    // Stops the running or offered restoration after the current window; the current one counts as
    // failed even when its move was already written.
    void cancelRestoring();
    // Forgets everything.
    void clear();

private:
    struct Prepared {
        std::vector<Target> targets;
        std::int64_t skipped = 0;
    };
    struct Plan {
        struct Entry {
            Target target;
            Move move;
        };
        std::vector<Entry> moves;
        std::vector<Target> unchanged;
        std::int64_t skipped = 0;
    };

    WorkspaceWindowRecovery(MainQueue& queue, FrontmostOwner frontmostOwner, Select select, Options options);

    void interruptRead();
    template <class T>
    Task<std::optional<T>> perform(WindowRecoveryWorker::Job<T> job);

    MainQueue& queue_;
    ChangeAnnouncer announcer_;
    Observable<Status> status_{announcer_, Status::idle()};
    Observable<bool> isBusy_{announcer_, false};
    FrontmostOwner frontmostOwner_;
    Select select_;
    Options options_;
    std::vector<Target> selection_;
    std::optional<Prepared> prepared_;
    std::optional<Plan> offered_;
    bool restoring_ = false;
    bool restorationCancelled_ = false;
    Uuid revision_ = Uuid::random();
    std::vector<Subscription> notifications_;
    WindowRecoveryWorker worker_;
};

}  // namespace quendrift::windows
