// The derived views of the coordinator's state and the starting share's change rule.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "input/RemoteInput.hpp"
#include "transport/LanStream.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

// Additional sessions come in panel order and the primary last. The list holds shared pointers of
// its own, so callers may end sessions while walking it.
std::vector<std::shared_ptr<Host::Session>> Host::sessions() const {
    std::vector<std::shared_ptr<Session>> all;
    for (const auto& [panel, session] : additionalSessions_) all.push_back(session);
    if (session_) all.push_back(session_);
    return all;
}

// Compares the very object and not just its panel: a session that has been replaced on the same
// panel no longer counts as active.
bool Host::isActive(const std::shared_ptr<Session>& session) const {
    if (!session) return false;
    if (session->panel() == WorkspacePanel::primary) return session_ == session;
    auto stored = additionalSessions_.find(session->panel());
    return stored != additionalSessions_.end() && stored->second == session;
}

std::shared_ptr<Host::Session> Host::session(const SessionPeer& peer) const {
    for (const auto& session : sessions())
        if (session->peer().get() == &peer) return session;
    return nullptr;
}

// Refuses a source that is already shared. A further window needs no more than that; a further
// display must also be independent, and so must the displays already shared.
bool Host::canAddWorkspaceSource(const CaptureSource& source) const {
    auto live = sessions();
    auto id = source.id();
    for (const auto& session : live)
        if (session->input()->source().id() == id) return false;
    auto display = source.displayID();
    if (!display) return true;
    auto mapping = DisplayMapping::read(*display, *platform_.displays, *ownedMirror_);
    if (!mapping || mapping->mirroring.role() != DisplayMirroring::Role::independent) return false;
    for (const auto& session : live) {
        // Shared windows do not matter here. A shared display blocks the new one if it has the
        // same uuid, is part of mirroring or is no longer current, so one outdated share is enough
        // to refuse further displays.
        if (!session->input()->source().displayID()) continue;
        const auto& shared = session->input()->displayMapping();
        if (!shared || shared->uuid == mapping->uuid) return false;
        if (shared->mirroring.role() != DisplayMirroring::Role::independent) return false;
        if (!session->input()->sourceIsCurrent(*platform_.displays, *ownedMirror_)) return false;
    }
    return true;
}

// The full list is offered unless the pending approval is for an additional panel; then it is
// narrowed to what could be shared beside the running sessions.
std::vector<CaptureSource> Host::sourceChoices() const {
    if (published_.sourceListingError->has_value()) return {};
    const auto& approval = *published_.approval;
    if (!approval || !approval->additionalPanel()) return *published_.sources;
    std::vector<CaptureSource> choices;
    for (const auto& source : *published_.sources)
        if (canAddWorkspaceSource(source)) choices.push_back(source);
    return choices;
}

std::string Host::sourceLabel(const CaptureSource& source) const {
    const auto& displays = *platform_.displays;
    return source.label([&displays](std::uint32_t id) -> std::optional<std::string> {
        auto display = displays.display(id);
        // An empty name is treated like a missing display, so that no blank name reaches the
        // label.
        if (!display || display->name.empty()) return std::nullopt;
        return display->name;
    });
}

// ---- What a workspace viewer may use -----------------------------------------------------------------

std::int64_t Host::workspacePanelCapacity(const Session& session) const {
    // Starts from the larger of the workspace's panel count and the number of distinct independent
    // displays, then lets preapprovals raise it. With a count of 1 and two such displays it is 2;
    // a usable preapproval for panel 3 makes it 3.
    std::int64_t capacity = session.workspace().panelCount();
    std::set<std::string> independent;
    for (const auto& [id, snapshot] : sources_->snapshots())
        if (snapshot.mapping.mirroring.role() == DisplayMirroring::Role::independent) independent.insert(snapshot.mapping.uuid);
    capacity = std::max(capacity, std::int64_t(independent.size()));
    auto stopped = sessionResume_.stoppedPanels().find(session.device().id());
    for (const auto& preapproval : *published_.workspacePreapprovals) {
        // Panels at or below the capacity cannot raise it, so the order of the preapprovals does
        // not matter: 4 then 3 gives 4, as does 3 then 4.
        if (preapproval.deviceID != session.device().id() || preapproval.panel.rawValue() <= capacity) continue;
        // A panel stopped for this device does not count, or the viewer would be told of room that
        // it may not fill.
        if (stopped != sessionResume_.stoppedPanels().end() && stopped->second.contains(preapproval.panel)) continue;
        if (session.input()->displayUUID() == preapproval.mapping.uuid) continue;
        const auto& sources = *published_.sources;
        bool listed = std::any_of(sources.begin(), sources.end(), [&](const CaptureSource& source) {
            return source.displayID() == preapproval.displayID;
        });
        if (listed && workspacePreapprovalSnapshot(preapproval)) capacity = preapproval.panel.rawValue();
    }
    return capacity;
}

// Lists the panels that may open without asking again, for the primary session alone. A primary
// display that takes part in mirroring rules them all out; a session without a display mapping
// does not.
std::vector<std::int64_t> Host::workspaceApprovedPanels(const Session& session,
                                                        const std::optional<std::set<DisplayID>>& listedDisplayIDs) const {
    if (session.panel() != WorkspacePanel::primary) return {};
    const auto& mapping = session.input()->displayMapping();
    if (mapping && mapping->mirroring.role() != DisplayMirroring::Role::independent) return {};
    auto preapprovals = *published_.workspacePreapprovals;
    // Sorted so that the lowest panel wins when two are approved for one display: panels 2 and 3
    // for the same uuid yield just 2. The sort works on a copy and leaves the published order
    // alone.
    std::stable_sort(preapprovals.begin(), preapprovals.end(),
                     [](const auto& a, const auto& b) { return a.panel < b.panel; });
    auto stopped = sessionResume_.stoppedPanels().find(session.device().id());
    std::set<std::string> used;
    std::vector<std::int64_t> panels;
    for (const auto& p : preapprovals) {
        if (p.deviceID != session.device().id() || p.panel == WorkspacePanel::primary) continue;
        if (stopped != sessionResume_.stoppedPanels().end() && stopped->second.contains(p.panel)) continue;
        if (p.panel.rawValue() > session.workspace().panelCount()) continue;
        if (session.input()->source().displayID() == p.displayID) continue;
        if (session.input()->displayUUID() == p.mapping.uuid) continue;
        // Without a set this test is skipped; an empty set refuses every panel.
        if (listedDisplayIDs && !listedDisplayIDs->contains(p.displayID)) continue;
        if (!workspacePreapprovalSnapshot(p)) continue;
        // Last on purpose: a uuid is marked as used once its entry has passed the other tests, so
        // a refused entry does not block a later one for the same display.
        if (!used.insert(p.mapping.uuid).second) continue;
        panels.push_back(p.panel.rawValue());
    }
    return panels;
}

// Both ends must agree: the primary's viewer has to support it, and so does the viewer of the
// session asked about. For the primary itself the first test already answers that.
bool Host::workspaceSupportsPanelAudio(const Session& session) const {
    if (!session_ || !session_->workspace().identifier() || !session_->peer()->abilities().panelAppAudio) return false;
    return &session == session_.get() || session.peer()->abilities().panelAppAudio;
}

// Follows the same rule with a separate ability, so a viewer may pass one of the two checks and
// fail the other.
bool Host::workspaceSupportsIndependentPanelAudio(const Session& session) const {
    if (!session_ || !session_->workspace().identifier() || !session_->peer()->abilities().independentPanelAudio) return false;
    return &session == session_.get() || session.peer()->abilities().independentPanelAudio;
}

}  // namespace quendrift
