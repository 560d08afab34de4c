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

// The job of one put-back, built outside the coroutine so that the coroutine frame holds no lambda
// captures of its own.
std::function<void(Continuation<bool>)> putBackJob(std::vector<WorkspaceReturnedWindows::Window> before, Rect display,
                                                   WorkspaceReturnedWindows::Services services,
                                                   std::function<double()> clock) {
    return [before = std::move(before), display, services, clock](Continuation<bool> continuation) {
        MainQueue* main = &services.main;
        services.worker->async([main, continuation, before, display, server = services.server, clock] {
            const double deadline = clock() + limits::putBackBudget;
            for (const auto& move : WorkspaceReturnedWindows::moves(before, WorkspaceReturnedWindows::listing(*server), display)) {
                if (!(clock() < deadline)) break;
                // Only the window exactly as the listing saw it: one that moved again meanwhile is left.
                auto current = server->frameOf(move.window.id);
                if (!current || *current != move.window.frame) continue;
                const bool resize = move.window.frame.width() != move.frame.width() ||
                                    move.window.frame.height() != move.frame.height();
                server->moveWindow(move.window.id, move.frame, resize);
            }
            main->post([continuation] { continuation.resume(true); });
        });
    };
}

}  // namespace

Task<void> WorkspaceReturnedWindows::putBack(Rect display, Services services) const {
    if (!services.server->mayMoveWindows()) co_return;
    auto job = putBackJob(before, display, services,
                          services.clock ? services.clock : std::function<double()>(quendrift::clock::uptime));
    co_await suspendUntil<bool>(std::move(job));
}

}  // namespace quendrift::windows
