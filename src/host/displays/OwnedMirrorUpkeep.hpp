#pragma once

#include "core/WorkspacePanel.hpp"
#include "host/session/HostSession.hpp"
#include "host/session/SessionDirectory.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Task.hpp"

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
    using Session = HostSession;
    using DisplayID = platform::DisplayID;

    static constexpr int endMirrorChecks = 50;
    static constexpr double endMirrorInterval = 0.1;
    static constexpr double restoreFirstDelay = 0.25;
    static constexpr int restoreAttempts = 40;
    static constexpr double restoreInterval = 0.1;

    // What the upkeep asks of the coordinator besides the sessions.
    class Coordinator {
    public:
        // May stop the session (code "source").
        virtual bool validateSourceMapping(const std::shared_ptr<Session>& session) = 0;
        virtual void prepareCapture(const std::shared_ptr<Session>& session) = 0;
        // Whether the system shows the session's display exactly as its stored mapping says.
        virtual bool mappingMatchesLiveDisplay(const Session& session) const = 0;
        // The wide workspace exists and the physical monitor's mirror of the wide display is in force.
        virtual bool ownedMirrorInForce() const = 0;
        // Puts the mirror back; true when it stands afterwards.
        virtual bool reassertOwnedMirror() = 0;
        // Ends the physical monitor's mirror of the wide display when it is in force; the agent's record
        // of its own mirror source is cleared either way.
        virtual void endPhysicalMirror() = 0;
        // The wide display the workspace does not report while a restore runs; none without a workspace.
        virtual void holdOwnedWide(DisplayID wide) = 0;
        // The held wide display, cleared on reading; none without a workspace.
        virtual std::optional<DisplayID> takeHeldOwnedWide() = 0;
        // The wide display is gone for the coordinator: its sessions stop.
        virtual void workspaceDisplayWillDisappear(DisplayID display) = 0;

    protected:
        ~Coordinator() = default;
    };

    static std::shared_ptr<OwnedMirrorUpkeep> make(MainQueue& queue, const SessionDirectory& sessions,
                                                   Coordinator& coordinator);

    // Just before the physical monitor starts mirroring: the viewer's buttons are released, the mapping
    // held and the capture stopped (it stays assigned; the next preparation replaces it).
    void suspendPrimary(const std::shared_ptr<Session>& session);
    // Ends the physical monitor's mirror of the wide display, when one is in force (the monitor is left
    // alone otherwise), and prepares the first panel again once its display is its own.
    void endMirror();
    // After the mirror ended: waits (50 checks, 0.1 s apart) for the first panel's display to be its
    // own again, lets go of the hold and prepares its capture again when it is still valid.
    void resumePrimary(std::shared_ptr<Session> session);

    // A display beside the wide display is about to go: the wide panel's session holds its mapping
    // until the last restore closes.
    void restoreStarting(const std::shared_ptr<Session>& session, DisplayID wide);
    // Puts the mirror back (first after 0.25 s, at most 40 attempts 0.1 s apart); the last restore to
    // finish clears every hold the restores set and prepares the wide panel's capture again.
    void restoreOwnedWide(std::shared_ptr<Session> session);
    // Restore tasks started and not finished.
    int restoresRunning() const { return restores_; }

private:
    OwnedMirrorUpkeep(MainQueue& queue, const SessionDirectory& sessions, Coordinator& coordinator)
        : queue_(queue), sessions_(sessions), coordinator_(coordinator) {}
    static Task<void> endMirrorTask(std::weak_ptr<OwnedMirrorUpkeep> weak, std::shared_ptr<Session> session);
    static Task<void> restoreTask(std::weak_ptr<OwnedMirrorUpkeep> weak, std::shared_ptr<Session> session);
    bool isCurrent(const std::shared_ptr<Session>& session) const;

    MainQueue& queue_;
    const SessionDirectory& sessions_;
    Coordinator& coordinator_;
    int restores_ = 0;
    // The inputs whose mapping a restore held: a session replaced meanwhile must not keep its hold.
    std::vector<std::weak_ptr<RemoteInput>> restoreHolds_;
};

}  // namespace quendrift
