#pragma once

#include "host/Host.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quendrift {

class RemoteInput;

// The sessions around the agent's own wide display while the physical monitor mirrors it: the first
// panel is quieted when the mirror starts and prepared again once its display is its own; the wide
// panel survives the re-arrangement after a display beside it went (the mirror is put back and its
// capture prepared again). While either runs, the session's input holds its approved mapping, so that
// the source validation passes although the displays are in flux; every hold set here is cleared here.
// Main queue; its tasks hold it weakly and do nothing once the coordinator is gone.
class OwnedMirrorUpkeep : public std::enable_shared_from_this<OwnedMirrorUpkeep> {
public:
    using Session = Host::Session;
    using DisplayID = platform::DisplayID;

    static constexpr int endMirrorChecks = 50;
    static constexpr double endMirrorInterval = 0.1;
    static constexpr double restoreFirstDelay = 0.25;
    static constexpr int restoreAttempts = 40;
    static constexpr double restoreInterval = 0.1;

    struct Coordinator {
        std::function<std::shared_ptr<Session>()> primary;
        // The further panel's session under that panel; none when there is none.
        std::function<std::shared_ptr<Session>(WorkspacePanel)> panel;
        std::function<bool(const std::shared_ptr<Session>&)> isActive;
        // May stop the session (code "source").
        std::function<bool(const std::shared_ptr<Session>&)> validateSourceMapping;
        std::function<void(const std::shared_ptr<Session>&)> prepareCapture;
        // Whether the system shows the session's display exactly as its stored mapping says.
        std::function<bool(const Session&)> mappingMatchesLiveDisplay;
        // The wide workspace exists and the physical monitor's mirror of the wide display is in force.
        std::function<bool()> ownedMirrorInForce;
        // Puts the mirror back; true when it stands afterwards.
        std::function<bool()> reassertOwnedMirror;
        // The wide display held during a restore, cleared on reading; none without a workspace.
        std::function<std::optional<DisplayID>()> takeHeldOwnedWide;
        // The wide display is gone for the coordinator: its sessions stop.
        std::function<void(DisplayID)> workspaceDisplayWillDisappear;
    };

    static std::shared_ptr<OwnedMirrorUpkeep> make(MainQueue& queue, Coordinator coordinator);

    // Just before the physical monitor starts mirroring: the viewer's buttons are released, the mapping
    // held and the capture stopped (it stays assigned; the next preparation replaces it).
    void suspendPrimary(const std::shared_ptr<Session>& session);
    // After the mirror ended: waits (50 checks, 0.1 s apart) for the first panel's display to be its
    // own again, lets go of the hold and prepares its capture again when it is still valid.
    void resumePrimary(std::shared_ptr<Session> session);

    // A display beside the wide display is about to go: the wide panel's session holds its mapping
    // until the last restore closes.
    void restoreStarting(const std::shared_ptr<Session>& session);
    // Puts the mirror back (first after 0.25 s, at most 40 attempts 0.1 s apart); the last restore to
    // finish clears every hold the restores set and prepares the wide panel's capture again.
    void restoreOwnedWide(std::shared_ptr<Session> session);
    // Restore tasks started and not finished.
    int restoresRunning() const { return restores_; }

private:
    OwnedMirrorUpkeep(MainQueue& queue, Coordinator coordinator) : queue_(queue), coordinator_(std::move(coordinator)) {}
    static Task<void> endMirrorTask(std::weak_ptr<OwnedMirrorUpkeep> weak, std::shared_ptr<Session> session);
    static Task<void> restoreTask(std::weak_ptr<OwnedMirrorUpkeep> weak, std::shared_ptr<Session> session);
    bool isCurrent(const std::shared_ptr<Session>& session) const;

    MainQueue& queue_;
    const Coordinator coordinator_;
    int restores_ = 0;
    // The inputs whose mapping a restore held: a session replaced meanwhile must not keep its hold.
    std::vector<std::weak_ptr<RemoteInput>> restoreHolds_;
};

}  // namespace quendrift
