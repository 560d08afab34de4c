/*
 * Ties each live display id to a uuid and a random epoch, and builds snapshots from that table.
 * Entries come from appear(), and an old epoch stops matching once the id returns after forget()
 * or under another uuid.
 */
#include "host/displays/WorkspaceDisplays.hpp"

namespace quendrift {

std::optional<DisplaySourceSnapshot> WorkspaceDisplays::snapshot(DisplayID display, const ListedDisplay& listed,
                                                                 std::optional<DisplayID> resized) const {
    if (retired_.contains(listed.mapping.uuid)) return std::nullopt;
    // The wide display is hidden while it is being resized, except from the resize itself.
    if (resizing_ == display && resized != display) return std::nullopt;
    std::optional<Uuid> epoch;
    // An entry with the same id but another uuid gives no epoch: an owned display is then refused,
    // while any other is still offered without one.
    if (auto live = live_.find(display); live != live_.end() && live->second.uuid == listed.mapping.uuid)
        epoch = live->second.epoch;
    if (listed.isOwned && !epoch) return std::nullopt;
    return DisplaySourceSnapshot{listed.mapping, epoch};
}

const WorkspaceDisplays::Live* WorkspaceDisplays::find(DisplayID display) const {
    auto live = live_.find(display);
    return live == live_.end() ? nullptr : &live->second;
}

std::optional<Uuid> WorkspaceDisplays::epoch(DisplayID display) const {
    const auto* live = find(display);
    if (!live) return std::nullopt;
    return live->epoch;
}

bool WorkspaceDisplays::isCurrent(DisplayID display, const Uuid& epoch) const {
    const auto* live = find(display);
    return live && live->epoch == epoch;
}

void WorkspaceDisplays::appear(DisplayID display, const std::string& uuid) {
    auto live = live_.find(display);
    // A repeated call with the same uuid keeps the epoch, so it does not invalidate earlier
    // snapshots.
    if (live == live_.end() || live->second.uuid != uuid) live_[display] = Live{uuid, Uuid::random()};
    retired_.erase(uuid);
}

}  // namespace quendrift
