// The derived views of the coordinator's state and the starting share's change rule.

#include "host/Host.hpp"

#include "input/RemoteInput.hpp"

namespace quendrift {

std::vector<std::shared_ptr<Host::Session>> Host::sessions() const {
    std::vector<std::shared_ptr<Session>> all;
    for (const auto& [panel, session] : additionalSessions_) all.push_back(session);
    if (session_) all.push_back(session_);
    return all;
}

bool Host::isActive(const std::shared_ptr<Session>& session) const {
    if (!session) return false;
    if (session->panel == WorkspacePanel::primary) return session_ == session;
    auto stored = additionalSessions_.find(session->panel);
    return stored != additionalSessions_.end() && stored->second == session;
}

std::shared_ptr<Host::Session> Host::session(const SessionPeer& peer) const {
    for (const auto& session : sessions())
        if (session->peer.get() == &peer) return session;
    return nullptr;
}

void Host::setStartingShare(std::optional<StartingShare> starting) {
    bool replaced = startingShare_ && (!starting || starting->peer != startingShare_->peer);
    if (replaced && startingVirtualDisplay_) {
        startingVirtualDisplay_.cancel();
        startingVirtualDisplay_ = {};
    }
    startingShare_ = std::move(starting);
}

bool Host::canAddWorkspaceSource(const CaptureSource& source) const {
    auto live = sessions();
    auto id = source.id();
    for (const auto& session : live)
        if (session->input->source().id() == id) return false;
    auto display = source.displayID();
    if (!display) return true;
    auto mapping = DisplayMapping::read(*display, *platform_.displays, *ownedMirror_);
    if (!mapping || mapping->mirroring.role() != DisplayMirroring::Role::independent) return false;
    for (const auto& session : live) {
        if (!session->input->source().displayID()) continue;
        const auto& shared = session->input->displayMapping();
        if (!shared || shared->uuid == mapping->uuid) return false;
        if (shared->mirroring.role() != DisplayMirroring::Role::independent) return false;
        if (!session->input->sourceIsCurrent(*platform_.displays, *ownedMirror_)) return false;
    }
    return true;
}

std::vector<CaptureSource> Host::sourceChoices() const {
    if (published_.sourceListingError->has_value()) return {};
    const auto& approval = *published_.approval;
    if (!approval || !approval->additionalPanel()) return *published_.sources;
    std::vector<CaptureSource> choices;
    for (const auto& source : *published_.sources)
        if (canAddWorkspaceSource(source)) choices.push_back(source);
    return choices;
}

}  // namespace quendrift
