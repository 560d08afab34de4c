// A viewer's workspace as one session sees it.

#include "host/session/SessionWorkspace.hpp"

#include "core/Uuid.hpp"

namespace quendrift {

SessionWorkspace SessionWorkspace::offered(std::int64_t panels, bool dynamic) {
    SessionWorkspace workspace;
    workspace.dynamic_ = dynamic;
    workspace.panelCount_ = panels;
    // A fixed single panel gets no identifier, but one panel with dynamic set does, as more may
    // join it later.
    if (dynamic || panels > 1) workspace.identifier_ = Uuid::random().uuidString();
    return workspace;
}

SessionWorkspace SessionWorkspace::named(std::string identifier, std::int64_t panels, bool dynamic) {
    SessionWorkspace workspace;
    workspace.identifier_ = std::move(identifier);
    workspace.dynamic_ = dynamic;
    workspace.panelCount_ = panels;
    return workspace;
}

bool SessionWorkspace::limitFrames(std::optional<std::int64_t> limit) {
    // Two absent limits compare equal, so lifting a ceiling that is not there reports no change;
    // going from 30 to none does.
    if (limit == frameLimit_) return false;
    frameLimit_ = limit;
    return true;
}

std::optional<SessionWorkspace::Visibility> SessionWorkspace::reportedVisibility(const Json* visible,
                                                                                double now) const {
    // The update runs on a copy, so a refused report leaves visibility_ as it was, and an accepted
    // one must be passed to show().
    auto next = visibility_;
    if (!next.update(visible, int(panelCount_), now)) return std::nullopt;
    return next;
}

}  // namespace quendrift
