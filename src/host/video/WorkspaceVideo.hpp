#pragma once

#include "capture/WorkspaceCadence.hpp"
#include "core/Uuid.hpp"
#include "core/WorkspacePanel.hpp"
#include "host/session/HostSession.hpp"
#include "platform/Log.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace quendrift {

// The video of a workspace's panels: each publishing panel's frame ceiling (none for the panel the
// viewer works in, 10 a second for a panel it does not show and, while capture or the link is under
// pressure, for every other panel), and the watch over LAN streams whose frames stop being
// acknowledged: a stalled stream is restarted with a key frame and fresh credit, or declared dead so
// that the tick ends it with "network".
//
// It owns the one WorkspaceCadence of the agent; each session keeps its own watchdog and the first
// panel's visibility report. Main queue only.
class WorkspaceVideo {
public:
    using Session = HostSession;

    // The panels as the coordinator holds them now.
    struct Panels {
        std::shared_ptr<Session> primary;
        const std::map<WorkspacePanel, std::shared_ptr<Session>>& additional;
        std::optional<Uuid> inputPeer;
        std::optional<Uuid> pointerPeer;
        const std::set<Uuid>& vpnPeers;
    };

    const WorkspaceCadence& cadence() const { return cadence_; }
    // No pressure, no ceiling: sharing stopped.
    void reset() { cadence_ = WorkspaceCadence(); }

    // The first panel and at least one more are publishing.
    static bool hasPublishedWorkspacePanels(const Panels& panels);
    // Chooses every publishing panel's ceiling and runs the watchdog of each.
    void update(const Panels& panels, double now);
    // A sign of pressure (the encoder out of credit, the viewer's poor video); counts only while several
    // panels publish. A ceiling that begins applies to every panel at once.
    void observePressure(const Panels& panels, double now);
    // Whether the session's video has died; logs the evidence when it has.
    bool videoAckExpired(Session& session, const Panels& panels, double now);
    // The viewer's ping answer says whether the background ceiling holds.
    bool reduced(double now) const { return cadence_.backgroundFrameLimit(now).has_value(); }

    // Feeds the session's stall evidence to its watchdog and carries out the decision; true when the
    // video has expired.
    bool updateWatchdog(Session& session, const Panels& panels, bool offscreen, double now);

private:
    static std::vector<std::shared_ptr<Session>> publishing(const Panels& panels);
    static void recover(Session& session);

    WorkspaceCadence cadence_;
    const Log log_{"desktop-video"};
};

}  // namespace quendrift
