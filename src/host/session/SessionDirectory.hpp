#pragma once

#include "core/WorkspacePanel.hpp"

#include <memory>
#include <vector>

namespace quendrift {

class HostSession;

// The live sessions as the coordinator holds them: what a road may look up, and nothing it may change.
// The Host answers; a road's test answers with a table of its own. Main queue only.
class SessionDirectory {
public:
    // The first panel's session; none while nothing is shared.
    virtual std::shared_ptr<HostSession> primary() const = 0;
    // Every live session: the additional panels first, then the primary.
    virtual std::vector<std::shared_ptr<HostSession>> sessions() const = 0;
    // The session of a panel: the first panel's, or the additional panel's; none when it is not shared.
    virtual std::shared_ptr<HostSession> panelSession(WorkspacePanel panel) const = 0;
    // Whether `session` is still the one stored for its panel.
    virtual bool isActive(const std::shared_ptr<HostSession>& session) const = 0;

protected:
    ~SessionDirectory() = default;
};

}  // namespace quendrift
