/*
 * Remembers where chosen windows stood and moves them back after a display change carried them to
 * another screen. markFrontWindow() fills selection_, prepare() keeps the marks still in place as
 * prepared_, finish() compares those with the windows' new positions and offers a plan, and
 * restore() carries the plan out; the steps build on each other in that order. Window reads and
 * moves run as worker jobs through perform(), one at a time. State may change while a step is
 * suspended, so each step remembers revision_ and gives up without publishing once clear() or
 * cancelMarking() has replaced it.
 */
#include "windows/WorkspaceWindowRecovery.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace quendrift::windows {

using Recovery = WorkspaceWindowRecovery;

// Every property must match exactly, so a display that kept its id and bounds but changed its mode
// or rotation counts as a different screen. Reads and moves back depend on this comparison.
bool Recovery::Screen::operator==(const Screen& other) const {
    return id == other.id && identity == other.identity && bounds.isSameArea(other.bounds) && modeID == other.modeID &&
           pixelWidth == other.pixelWidth && pixelHeight == other.pixelHeight && refreshRate == other.refreshRate &&
           rotation == other.rotation;
}

bool Recovery::Window::operator==(const Window& other) const {
    return id == other.id && owner == other.owner && bounds.isSameArea(other.bounds) && screen == other.screen;
}

// The window must lie wholly inside its screen: one hanging a single point over the edge does not
// fit.
bool Recovery::Window::fitsScreen() const {
    if (id == 0 || owner <= 0) return false;
    if (bounds.isEmpty()) return false;
    if (!bounds.isFinite()) return false;
    if (bounds.isSameArea(screen.bounds)) return false;  // a window exactly covering its display
    return screen.bounds.contains(bounds);
}

// Accepts just a plain transfer between two displays: same window, same size, same offset from the
// screen's origin. A window at (100, 50) on a screen at (0, 0) that now stands at (2020, 50) on a
// screen at (1920, 0) has offset (100, 50) on both and yields a move; at (2021, 50) it would not,
// as something else has moved it since.
std::optional<Recovery::Move> Recovery::Move::make(const Window& original, const Window& displaced) {
    if (!original.fitsScreen() || !displaced.fitsScreen()) return std::nullopt;
    if (original.id != displaced.id || original.owner != displaced.owner) return std::nullopt;
    if (original.screen.id == displaced.screen.id) return std::nullopt;
    if (original.screen.identity == displaced.screen.identity) return std::nullopt;
    const Rect a = original.bounds.standardized(), b = displaced.bounds.standardized();
    if (a.width() != b.width() || a.height() != b.height()) return std::nullopt;
    // With equal offsets this means that both screens share an origin, and writing the old
    // position would change nothing.
    if (a.minX() == b.minX() && a.minY() == b.minY()) return std::nullopt;
    const Rect as = original.screen.bounds.standardized(), bs = displaced.screen.bounds.standardized();
    if (a.minX() - as.minX() != b.minX() - bs.minX() || a.minY() - as.minY() != b.minY() - bs.minY()) return std::nullopt;
    return Move(original, displaced);
}

bool Recovery::Move::request(const std::function<std::optional<Window>()>& read,
                             const std::function<std::optional<Screen>()>& destination,
                             const std::function<bool(Point)>& write) const {
    // The destination is compared before and after the window is read, because the display may
    // change during that read. A failed read or lookup gives an empty optional, which equals
    // neither stored value and so refuses the write.
    if (destination() != original_.screen) return false;
    if (read() != displaced_) return false;
    if (destination() != original_.screen) return false;
    return write(original_.bounds.origin);
}

bool Recovery::Move::verifies(const std::optional<Window>& window) const { return window && *window == original_; }

// A missing display, an unreadable window and a change that Move::make() rejects all end as
// skipped; unchanged needs a successful read equal to the mark.
Recovery::Target::Finding Recovery::Target::classify() const {
    using Kind = Finding::Kind;
    if (destination() != original.screen) return {Kind::skipped, std::nullopt};
    auto now = read();
    if (!now) return {Kind::skipped, std::nullopt};
    if (*now == original) return {Kind::unchanged, std::nullopt};
    if (auto move = Move::make(original, *now)) return {Kind::recoverable, std::move(move)};
    return {Kind::skipped, std::nullopt};
}

bool Recovery::Target::isInPlace() const { return read() == original; }

// Writes the old position, then reads the window back until it matches, since an accepted write
// does not prove that the window arrived. whileCurrent is asked again right before the write,
// because the checks in request() take time, and is handed on to setPosition as well.
bool Recovery::Target::restore(const Move& move, const std::function<bool()>& whileCurrent, const Sleeper& sleep) const {
    if (!whileCurrent()) return false;
    if (!canSetPosition()) return false;
    bool written = move.request(read, destination, [&](Point point) {
        if (!whileCurrent()) return false;
        return setPosition(point, whileCurrent);
    });
    if (!written) return false;
    for (int pass = 1; pass <= limits::restoreVerifyPasses; ++pass) {
        if (!whileCurrent()) continue;  // the pass is spent without reading or waiting
        if (move.verifies(read())) return true;
        // No pause follows the last pass, as no read comes after it: with three passes there would
        // be two pauses.
        if (pass < limits::restoreVerifyPasses) sleep(limits::restoreVerifyPause);
    }
    // False also covers a write that was accepted but not confirmed in time, so the window may
    // have moved all the same.
    return false;
}

void Recovery::Target::sleepOnThisThread(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace quendrift::windows

// ---- The coordinator ----------------------------------------------------------------------------

namespace quendrift::windows {

using Recovery = WorkspaceWindowRecovery;

// The object has to live in a shared_ptr: observeSession() takes a weak reference to it, and the
// steps hold a strong one across their suspensions.
std::shared_ptr<Recovery> Recovery::make(MainQueue& queue, FrontmostOwner frontmostOwner, Select select,
                                         Options options) {
    return std::shared_ptr<Recovery>(new Recovery(queue, std::move(frontmostOwner), std::move(select), std::move(options)));
}

Recovery::WorkspaceWindowRecovery(MainQueue& queue, FrontmostOwner frontmostOwner, Select select, Options options)
    : queue_(queue), frontmostOwner_(std::move(frontmostOwner)), select_(std::move(select)),
      options_(std::move(options)), worker_(queue, options_.workerQueue) {}

void Recovery::observeSession(platform::SessionMonitor& monitor, std::function<void()> onEvent) {
    using Event = platform::SessionMonitor::Event;
    std::weak_ptr<Recovery> weak = weak_from_this();
    // The weak reference keeps the registration, which this object stores itself, from keeping it
    // alive. onEvent runs for each event and before any clearing, so it still sees the old state.
    notifications_.push_back(monitor.observe([weak, onEvent = std::move(onEvent)](Event event) {
        if (onEvent) onEvent();
        auto self = weak.lock();
        if (!self) return;
        switch (event) {
        case Event::sessionDidResignActive:
        case Event::willSleep:
        case Event::screensDidSleep:
        case Event::screenIsLocked: self->clear(); break;
        default: break;
        }
    }));
}

std::vector<Recovery::Window> Recovery::marks() const {
    std::vector<Window> windows;
    for (const auto& target : selection_) windows.push_back(target.original);
    return windows;
}

// Runs one job on the worker and marks the object busy meanwhile. An empty result can mean that
// another job was running, that the step was interrupted or that the job had no answer; callers
// treat these alike. Cancellation of the calling task is thrown on instead.
template <class T>
Task<std::optional<T>> Recovery::perform(WindowRecoveryWorker::Job<T> job) {
    if (*isBusy_) co_return std::nullopt;
    // A job of an earlier step that outlived its deadline still holds the worker.
    if (worker_.isRunning()) co_return std::nullopt;
    isBusy_ = true;
    const Uuid revision = revision_;
    std::optional<T> result;
    try {
        auto answer = worker_.perform<T>(limits::windowJobTimeout, std::move(job));
        result = co_await std::move(answer);
    } catch (const CancellationError&) {
        // After an interruption the flag may already belong to a newer step, so it is released
        // only under the same revision.
        if (revision_ == revision) isBusy_ = false;
        throw;
    }
    // An interruption already cleared the flag, and a newer step may own it now.
    if (revision_ != revision) co_return std::nullopt;
    isBusy_ = false;
    co_return result;
}

// The new revision makes suspended steps give up when they resume. perform() then leaves the busy
// flag alone, so it has to be released here.
void Recovery::interruptRead() {
    revision_ = Uuid::random();
    worker_.cancel();
    isBusy_ = false;
}

Task<void> Recovery::markFrontWindow() {
    auto keep = shared_from_this();
    if (offered_ || *isBusy_ || restoring_) co_return;
    if (!options_.movesRefused.empty()) {
        status_ = Status::unavailable(sessionUnknownText);
        co_return;
    }
    const Uuid revision = revision_;
    const auto owner = frontmostOwner_();
    if (!owner || *owner == options_.ownProcess) {
        status_ = Status::unavailable(noFrontWindowText);
        co_return;
    }
    const std::int32_t process = *owner;
    // Jobs are named before they are awaited: a temporary inside an awaited call is not safe with
    // every compiler's coroutines.
    WindowRecoveryWorker::Job<Target> job = [select = select_, process](const std::function<bool()>&) {
        return select(process);
    };
    auto target = co_await perform<Target>(std::move(job));
    if (revision_ != revision || co_await isCancelled()) co_return;
    // The user may have turned to another application while the window was read.
    if (!target || target->original.owner != process || !target->original.fitsScreen() || frontmostOwner_() != process) {
        status_ = Status::unavailable(unreadableWindowText);
        co_return;
    }
    // Marking a window again replaces its entry in place with the newly read position, so that no
    // window is listed twice.
    auto same = std::find_if(selection_.begin(), selection_.end(), [&](const Target& marked) {
        return marked.original.id == target->original.id && marked.original.owner == target->original.owner;
    });
    if (same != selection_.end())
        *same = std::move(*target);
    else
        selection_.push_back(std::move(*target));
    status_ = Status::marked();
}

void Recovery::cancelMarking() {
    interruptRead();
    status_ = selection_.empty() ? Status::idle() : Status::marked();
}

// A restoration that is suspended now returns at its revision check without touching restoring_,
// which is why the flag is reset here.
void Recovery::clear() {
    interruptRead();
    selection_.clear();
    prepared_.reset();
    offered_.reset();
    restoring_ = false;
    restorationCancelled_ = false;
    status_ = Status::idle();
}

Task<void> Recovery::prepare() {
    auto keep = shared_from_this();
    prepared_.reset();
    if (selection_.empty()) co_return;
    const Uuid revision = revision_;
    // The loop runs over a copy because clear() can empty selection_ while a job is awaited.
    const std::vector<Target> checking = selection_;
    std::vector<Target> kept;
    for (const auto& target : checking) {
        if (revision_ != revision || co_await isCancelled()) co_return;
        WindowRecoveryWorker::Job<bool> job = [target](const std::function<bool()>&) {
            return std::optional<bool>(target.isInPlace());
        };
        auto inPlace = co_await perform<bool>(std::move(job));
        if (revision_ != revision || co_await isCancelled()) co_return;
        if (inPlace == true) kept.push_back(target);
    }
    // Marks that moved or could not be read count as skipped: three marked and two in place give
    // 1. They stay in selection_ until finish() rebuilds it.
    const auto skipped = std::int64_t(checking.size() - kept.size());
    prepared_ = Prepared{std::move(kept), skipped};
    if (!offered_) status_ = Status::marked();
}

// Uses up prepared_ in either case; without an allocation the marks and an earlier offer stay as
// they are.
Task<void> Recovery::finish(bool afterAllocation) {
    auto keep = shared_from_this();
    if (!prepared_) co_return;
    Prepared prepared = std::move(*prepared_);
    prepared_.reset();
    if (!afterAllocation) co_return;
    offered_.reset();
    const Uuid revision = revision_;
    std::vector<Plan::Entry> moves;
    std::vector<Target> unchanged;
    std::int64_t skipped = prepared.skipped;
    for (const auto& target : prepared.targets) {
        WindowRecoveryWorker::Job<Window> job = [target](const std::function<bool()>&) -> std::optional<Window> {
            // A window is read only while the display it was marked on is exactly as it was.
            if (target.destination() != target.original.screen) return std::nullopt;
            return target.read();
        };
        auto found = co_await perform<Window>(std::move(job));
        if (revision_ != revision) co_return;
        if (found && *found == target.original) {
            unchanged.push_back(target);
        } else if (auto move = found ? Move::make(target.original, *found) : std::nullopt) {
            moves.push_back({target, std::move(*move)});
        } else {
            // Adds to what prepare() skipped: with 1 from there and two targets here, one
            // displaced and one unreadable, the offer has one move and 2 skipped.
            ++skipped;
        }
    }
    // Skipped windows lose their mark here; the unchanged ones come first, then those to be moved.
    selection_ = unchanged;
    for (const auto& entry : moves) selection_.push_back(entry.target);
    if (!moves.empty()) {
        // The counts are taken before both vectors are moved into the plan.
        const PlanSummary summary{std::int64_t(moves.size()), std::int64_t(unchanged.size()), skipped};
        offered_ = Plan{std::move(moves), std::move(unchanged), skipped};
        // A stop asked for during an earlier offer must not break off this one.
        restorationCancelled_ = false;
        status_ = Status::available(summary);
    } else {
        status_ = Status::restored({0, std::int64_t(unchanged.size()), skipped});
    }
}

// Takes the offer out before the first suspension, so a plan is carried out at most once.
Task<void> Recovery::restore() {
    auto keep = shared_from_this();
    if (!offered_ || *isBusy_ || restoring_ || !options_.movesRefused.empty()) co_return;
    Plan plan = std::move(*offered_);
    offered_.reset();
    restoring_ = true;
    const Uuid revision = revision_;
    std::vector<Target> restored;
    for (const auto& entry : plan.moves) {
        if (revision_ != revision) co_return;
        // Leaves the loop rather than the method, so a stop still reaches the summary below.
        if (restorationCancelled_) break;
        std::optional<bool> answer;
        try {
            WindowRecoveryWorker::Job<bool> job = [entry, sleep = options_.sleep](const std::function<bool()>& isCurrent) {
                return std::optional<bool>(entry.target.restore(entry.move, isCurrent, sleep));
            };
            answer = co_await perform<bool>(std::move(job));
        } catch (const CancellationError&) {
            // The caller gave up on the restoration: as a stop by the user, the summary still comes.
            if (revision_ != revision) co_return;
            restorationCancelled_ = true;
        }
        if (revision_ != revision) co_return;
        if (answer == true) restored.push_back(entry.target);
    }
    restoring_ = false;
    selection_ = plan.unchanged;
    for (const auto& target : restored) selection_.push_back(target);
    const auto moved = std::int64_t(restored.size());
    // Moves that failed or were not tried count as skipped: with four planned, three restored and
    // 2 skipped before, the last number is 2 + 4 - 3 = 3. Their windows also drop out of
    // selection_.
    status_ = Status::restored(
        {moved, std::int64_t(plan.unchanged.size()), plan.skipped + std::int64_t(plan.moves.size()) - moved});
}

// Leaves revision_ alone, unlike interruptRead(), so that restore() runs on to its summary. With
// an offer not yet begun the flag stays set, and a later restore() of it moves nothing.
void Recovery::cancelRestoring() {
    if (!restoring_ && !offered_) return;
    restorationCancelled_ = true;
    worker_.cancel();
}

}  // namespace quendrift::windows
