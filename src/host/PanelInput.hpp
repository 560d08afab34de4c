#pragma once

#include "host/Host.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quendrift {

namespace wire {
class Message;
}

// Input between a viewer's panels and the people at the computer: the viewer hands its input over (or
// takes it back) with "handoffInput", answered by "handoffAck" only once every held button is let go;
// and when one device shows several displays, a relative pointer event goes to the panel whose display
// holds the pointer.
//
// The hand-off's state is the first panel's `inputHandoff`; the road keeps none of its own. What it
// needs of the coordinator it asks through Coordinator, so it is tested on its own. Main queue only.
class PanelInput {
public:
    using Session = Host::Session;

    struct Coordinator {
        // The first panel's session, and every live session (additional panels first).
        std::function<std::shared_ptr<Session>()> primary;
        std::function<std::vector<std::shared_ptr<Session>>()> sessions;
        std::function<bool(const std::shared_ptr<Session>&)> isActive;
        // Reads both permissions again and applies them; true when none is missing.
        std::function<bool()> permissionsGranted;
        // Input leaves the viewer: a browser guest watching through it is ended, and every panel's
        // sound stops (paused for a viewer that takes it back by itself, switched off otherwise).
        std::function<void()> endBrowserShare;
        std::function<void(const std::shared_ptr<Session>&)> handOffSound;
        // Whether the session's display is still the one it was approved for (may end the panel).
        std::function<bool(const std::shared_ptr<Session>&)> displayIsCurrent;
        // Where the pointer is now; absent when it cannot be read.
        std::function<std::optional<Point>()> cursor;
    };

    explicit PanelInput(Coordinator coordinator) : coordinator_(std::move(coordinator)) {}

    // The viewer's "handoffInput" on `session`. Malformed, stale or out-of-place requests are ignored:
    // the viewer repeats or raises its revision.
    void handoff(const std::shared_ptr<Session>& session, const wire::Message& message);
    // The session whose input applies a pointer event that came on `session`.
    std::shared_ptr<Session> pointerSession(const std::shared_ptr<Session>& session, const Json& message) const;

private:
    bool isCandidate(const std::shared_ptr<Session>& other) const;

    const Coordinator coordinator_;
};

}  // namespace quendrift
