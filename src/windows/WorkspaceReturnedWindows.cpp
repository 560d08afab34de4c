#include "windows/WorkspaceReturnedWindows.hpp"

#include "platform/Clock.hpp"
#include "windows/limits.hpp"

#include <unistd.h>

#include <unordered_map>

namespace quendrift::windows {

std::vector<WorkspaceReturnedWindows::Window> WorkspaceReturnedWindows::listing(
    const platform::WindowServer& server) {
    std::vector<Window> windows;
    auto listed = server.onScreenWindows();
    if (!listed) return windows;
    const std::int32_t self = std::int32_t(getpid());
    const std::int64_t dock = server.layers().dock;
    for (const auto& w : *listed) {
        if (w.layer < 0 || w.layer >= dock) continue;
        if (w.owner < 1 || w.owner == self) continue;
        if (!w.frame.isFinite() || w.frame.isNull()) continue;
        windows.push_back({w.id, w.owner, w.frame});
    }
    return windows;
}

WorkspaceReturnedWindows WorkspaceReturnedWindows::snapshot(const platform::WindowServer& server) {
    return {listing(server)};
}

std::vector<WorkspaceReturnedWindows::Move> WorkspaceReturnedWindows::moves(const std::vector<Window>& before,
                                                                           const std::vector<Window>& now,
                                                                           const Rect& display) {
    std::unordered_map<std::uint32_t, const Window*> earlier;
    for (const auto& w : before) earlier.emplace(w.id, &w);  // the first of a duplicate id stays
    auto meets = [&](const Rect& r) { return !r.intersection(display).isEmpty(); };
    std::vector<Move> result;
    for (const auto& w : now) {
        auto found = earlier.find(w.id);
        if (found == earlier.end() || found->second->owner != w.owner) continue;
        if (!meets(w.frame) || meets(found->second->frame)) continue;
        result.push_back({w, found->second->frame});
    }
    return result;
}

namespace {

using Returned = WorkspaceReturnedWindows;

// Runs `job` on `lane` and resumes on the main queue with true when it returned within `seconds`, with
// false when the time ran out first (the job then goes on, on its lane, and its end changes nothing).
// The job holds its lane, so that a lane given up while its job is stuck is let go of by that job.
// Built outside the coroutines so that no coroutine frame holds lambda captures of its own.
std::function<void(Continuation<bool>)> withinLimit(MainQueue& main, std::shared_ptr<SerialQueue> lane, double seconds,
                                                    std::function<void()> job) {
    return [&main, lane = std::move(lane), seconds, job = std::move(job)](Continuation<bool> continuation) {
        WorkItem late = main.after(seconds, [continuation] { continuation.resume(false); });
        lane->async([&main, lane, job, continuation, late] {
            job();
            main.post([continuation, late] {
                late.cancel();
                continuation.resume(true);
            });
        });
    };
}

// Puts one returned window back, only while it is still exactly as the listing saw it (one that moved
// again meanwhile is left), and sizes it too only when its size changed.
std::function<void()> moveBack(std::shared_ptr<platform::WindowServer> server, Returned::Move move) {
    return [server = std::move(server), move] {
        auto current = server->frameOf(move.window.id);
        if (!current || *current != move.window.frame) return;
        const bool resize =
            move.window.frame.width() != move.frame.width() || move.window.frame.height() != move.frame.height();
        server->moveWindow(move.window.id, move.frame, resize);
    };
}

std::function<void()> listMoves(std::shared_ptr<platform::WindowServer> server, std::vector<Returned::Window> before,
                                Rect display, std::shared_ptr<std::vector<Returned::Move>> into) {
    return [server = std::move(server), before = std::move(before), display, into] {
        *into = Returned::moves(before, Returned::listing(*server), display);
    };
}

}  // namespace

Task<void> WorkspaceReturnedWindows::putBack(Rect display, Services services) const {
    if (!services.server->mayMoveWindows()) co_return;
    const std::function<double()> clock =
        services.clock ? services.clock : std::function<double()>(quendrift::clock::uptime);
    const double deadline = clock() + limits::putBackBudget;
    std::shared_ptr<SerialQueue> lane = services.worker;
    auto moves = std::make_shared<std::vector<Move>>();
    // The lane may still be held by a move of an earlier put-back that never returned: then nothing moves.
    // Jobs are named before they are awaited: a temporary inside an awaited call is not safe with every
    // compiler's coroutines.
    auto listJob =
        withinLimit(services.main, lane, limits::putBackBudget, listMoves(services.server, before, display, moves));
    const bool listed = co_await suspendUntil<bool>(std::move(listJob));
    if (!listed) co_return;
    for (const auto& move : std::vector<Move>(*moves)) {
        if (!(clock() < deadline)) break;
        auto moveJob = withinLimit(services.main, lane, limits::putBackWindowLimit, moveBack(services.server, move));
        const bool returned = co_await suspendUntil<bool>(std::move(moveJob));
        // A window whose move is stuck keeps its lane; the others go on on a new one.
        if (!returned) lane = services.main.makeSerialQueue(services.worker->label() + ".spare");
    }
}

}  // namespace quendrift::windows
