#pragma once

#include "capture/WorkspaceCadence.hpp"
#include "core/JsonCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quendrift {

// A viewer's workspace as one session sees it: the identifier a multi-panel viewer receives, whether
// it may add panels on demand and how many it may use now, the frame ceiling the workspace's cadence
// put on this panel's video, and which panels the viewer reports it shows (kept on the first panel's
// session for every panel). Main queue only.
class SessionWorkspace {
public:
    using Visibility = WorkspaceCadence::Visibility;

    // A single-panel share, and every additional panel.
    SessionWorkspace() = default;
    // A first panel whose viewer works with `panels` panels, named by a new identifier when there are
    // several or when it may add them on demand.
    static SessionWorkspace offered(std::int64_t panels, bool dynamic);
    // A workspace under an identifier given elsewhere.
    static SessionWorkspace named(std::string identifier, std::int64_t panels, bool dynamic = false);

    // The workspace identifier (a new upper-case UUID text); absent for single-panel shares and for
    // every additional panel.
    const std::optional<std::string>& identifier() const { return identifier_; }
    bool dynamic() const { return dynamic_; }

    std::int64_t panelCount() const { return panelCount_; }
    // The viewer may use this many panels from now on.
    void offerPanels(std::int64_t count) { panelCount_ = count; }

    // ---- This panel's video -------------------------------------------------------------------------
    const std::optional<std::int64_t>& frameLimit() const { return frameLimit_; }
    // Returns whether the ceiling changed.
    bool limitFrames(std::optional<std::int64_t> limit);

    // ---- What the viewer shows ---------------------------------------------------------------------
    const Visibility& visibility() const { return visibility_; }
    // The viewer's report `visible` at `now` taken over what it reported before; nothing when it is
    // refused. It holds only once shown.
    std::optional<Visibility> reportedVisibility(const Json* visible, double now) const;
    void show(Visibility visibility) { visibility_ = std::move(visibility); }
    void forgetVisibility() { visibility_ = Visibility(); }

private:
    std::optional<std::string> identifier_;
    bool dynamic_ = false;
    std::int64_t panelCount_ = 1;
    std::optional<std::int64_t> frameLimit_;
    Visibility visibility_;
};

}  // namespace quendrift
