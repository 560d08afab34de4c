#pragma once

#include "core/RemoteInputTypes.hpp"
#include "core/Uuid.hpp"
#include "platform/Geometry.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace quendrift {

// The identity of a display source when it was listed or approved.
struct DisplaySourceSnapshot {
    RemoteInputTypes::DisplayMapping mapping;
    std::optional<Uuid> workspaceEpoch;  // of the agent's own virtual display; none for others
    bool operator==(const DisplaySourceSnapshot&) const = default;
};

// A listed display: its mapping at listing time and whether it is one of the agent's own.
struct ListedDisplay {
    RemoteInputTypes::DisplayMapping mapping;
    bool isOwned = false;
};

// What the coordinator knows of the agent's own virtual displays: which are live and under which epoch,
// which identities were retired, and which one is being resized. From that it decides whether a
// listed display may be offered and under which identity (its snapshot). Main queue only.
class WorkspaceDisplays {
public:
    using DisplayID = platform::DisplayID;

    // One of the agent's own virtual displays while it is live; a new epoch makes it a new display to
    // every snapshot and pre-approval, even under a reused UUID.
    struct Live {
        std::string uuid;
        Uuid epoch;
    };
    using Table = std::map<DisplayID, Live>;

    // The listed display's snapshot; none when it may not be offered: its identity was retired, it is
    // the wide display being resized (unless `resized` names it: the resize itself lists it), or it
    // is one of the agent's own that is not live under that identity.
    std::optional<DisplaySourceSnapshot> snapshot(DisplayID display, const ListedDisplay& listed,
                                                  std::optional<DisplayID> resized) const;

    const Table& live() const { return live_; }
    const Live* find(DisplayID display) const;
    std::optional<Uuid> epoch(DisplayID display) const;
    // Whether `display` is live under `epoch`.
    bool isCurrent(DisplayID display, const Uuid& epoch) const;

    // The display is live under `uuid`: a new epoch unless it already was, and the identity is no
    // longer retired.
    void appear(DisplayID display, const std::string& uuid);
    // The display is no longer live (its identity is retired separately).
    void forget(DisplayID display) { live_.erase(display); }

    bool isRetired(const std::string& uuid) const { return retired_.contains(uuid); }
    void retire(const std::string& uuid) { retired_.insert(uuid); }

    const std::optional<DisplayID>& resizing() const { return resizing_; }
    void setResizing(std::optional<DisplayID> display) { resizing_ = display; }

private:
    Table live_;
    std::set<std::string> retired_;
    std::optional<DisplayID> resizing_;
};

}  // namespace quendrift
