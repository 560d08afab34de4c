#pragma once

// Windows and displays as a scripted system shows them, for the window memory's tests: two displays side
// by side, windows that targets read and move, and the carry that a display addition makes.

#include "platform/sim/ManualQueue.hpp"
#include "windows/WorkspaceWindowRecovery.hpp"

#include <functional>
#include <map>
#include <optional>

namespace quendrift::windows::scripted {

using Recovery = WorkspaceWindowRecovery;
using Screen = Recovery::Screen;
using Window = Recovery::Window;
using Target = Recovery::Target;

inline const Screen screenA{1, "AAAAAAAA-0000-0000-0000-000000000001", {{0, 0}, {1920, 1080}}, 7, 1920, 1080, 60, 0};
inline const Screen screenB{2, "BBBBBBBB-0000-0000-0000-000000000002", {{1920, 0}, {1920, 1080}}, 7, 1920, 1080, 60, 0};

inline constexpr std::int32_t ownProcess = 42;

// Windows and displays as a scripted system shows them; targets read and move them here. `duringJob`
// runs inside every job (on the worker queue), so a test can act while a step's job is under way.
struct World {
    std::map<std::uint32_t, Window> windows;  // absent: closed
    std::map<std::uint32_t, Screen> screens;
    std::optional<std::int32_t> front = 500;
    std::function<void()> duringJob;
    std::function<void()> afterWrite;
    int writes = 0;

    void job() {
        if (duringJob) duringJob();
    }

    Target target(std::uint32_t id) {
        Target t;
        t.original = windows.at(id);
        t.read = [this, id]() -> std::optional<Window> {
            job();
            auto it = windows.find(id);
            if (it == windows.end()) return std::nullopt;
            return it->second;
        };
        t.destination = [this, display = t.original.screen.id]() -> std::optional<Screen> {
            auto it = screens.find(display);
            if (it == screens.end()) return std::nullopt;
            return it->second;
        };
        t.canSetPosition = [] { return true; };
        t.setPosition = [this, id](Point point, const std::function<bool()>&) {
            auto it = windows.find(id);
            if (it == windows.end()) return false;
            // The system puts it back on the display that holds the point.
            it->second.bounds.origin = point;
            it->second.screen = screens.at(point.x < 1920 ? 1 : 2);
            ++writes;
            if (afterWrite) afterWrite();
            return true;
        };
        return t;
    }

    // Carries a window to display B at the same offset, as the system does when a display is added.
    void carry(std::uint32_t id) {
        auto& w = windows.at(id);
        w.bounds.origin.x += 1920;
        w.screen = screenB;
    }
};

// Two windows of two applications on display A (both displays known), and a recovery over them whose jobs
// run on the manual queue's serial queue, without pauses between verification reads.
inline void twoWindowsOnA(World& world) {
    world.screens = {{1, screenA}, {2, screenB}};
    world.windows = {{10, {10, 500, {{100, 100}, {400, 300}}, screenA}},
                     {11, {11, 501, {{600, 100}, {400, 300}}, screenA}}};
}
inline std::shared_ptr<Recovery> recoveryOver(sim::ManualQueue& queue, World& world) {
    Recovery::Options options;
    options.ownProcess = ownProcess;
    options.workerQueue = queue.makeSerialQueue("test.recovery");
    options.sleep = [](double) {};
    return Recovery::make(
        queue, [&world] { return world.front; },
        [&world](std::int32_t owner) -> std::optional<Target> {
            world.job();
            for (const auto& [id, w] : world.windows)
                if (w.owner == owner) return world.target(id);
            return std::nullopt;
        },
        options);
}

}  // namespace quendrift::windows::scripted
