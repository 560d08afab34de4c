#pragma once

#include "platform/Geometry.hpp"
#include "platform/MainQueue.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Task.hpp"
#include "platform/WindowServer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quendrift::windows {

// Where other applications' windows were before a display was added, and putting back those that the
// system moved onto it since, so that a share on the new display starts on an empty display.
struct WorkspaceReturnedWindows {
    struct Window {
        std::uint32_t id = 0;
        std::int32_t owner = 0;
        Rect frame;  // global points
        bool operator==(const Window&) const = default;
    };
    struct Move {
        Window window;          // as it is now
        Rect frame;   // where the snapshot saw it
        bool operator==(const Move&) const = default;
    };

    std::vector<Window> before;  // front to back

    // The on-screen windows of other applications now, below the dock layer (the caller's thread).
    static WorkspaceReturnedWindows snapshot(const platform::WindowServer& server);

    // The windows of `now` that lie on the display but did not in `before` (same id and owner), each
    // with its frame in `before`; in the order of `now`. The first of duplicate ids in `before` counts.
    static std::vector<Move> moves(const std::vector<Window>& before, const std::vector<Window>& now,
                                   const Rect& display);

    // Moves back every window that arrived on the display since the snapshot, on `worker`, within
    // limits::putBackBudget of `clock` (tested before each window); a window is moved only while it is
    // still exactly where the fresh listing saw it, and sized too only when its size changed. A window
    // whose move has not returned within limits::putBackWindowLimit is left to it, and the windows
    // after it are moved on a serial queue made for them; a worker still held by such a move moves
    // nothing. Reports nothing: a caller that wants to know lists the display's windows again. Resumes
    // on the main queue.
    struct Services {
        MainQueue& main;
        std::shared_ptr<SerialQueue> worker;
        std::shared_ptr<platform::WindowServer> server;
        std::function<double()> clock;  // seconds; the uptime when empty
    };
    Task<void> putBack(Rect display, Services services) const;

    // The listing both the snapshot and the put-back read.
    static std::vector<Window> listing(const platform::WindowServer& server);
};

}  // namespace quendrift::windows
