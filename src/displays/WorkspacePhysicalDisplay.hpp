#pragma once

#include "platform/DisplaySystem.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace quendrift::displays {

// The computer's real monitors, told apart from the agent's own virtual displays and other software
// displays. A hardware display is an online display that is not one of the agent's own and is either
// the built-in panel or matches (vendor, model, serial) a monitor of the hardware registry. Every
// call reads the system afresh and may run on any thread (callers run it on their topology readers).
class WorkspacePhysicalDisplay {
public:
    enum class Kind {
        unavailable,  // the list cannot be read, or no hardware display is online
        multiple,     // two or more hardware displays
        mirrored,     // exactly one, in a mirror set or mirroring another display
        inactive,     // exactly one, unmirrored, asleep or not drawable
        independent,  // exactly one, unmirrored and active
    };

    static WorkspacePhysicalDisplay unavailable() { return {Kind::unavailable, 0, platform::nullDisplay}; }
    static WorkspacePhysicalDisplay multiple(std::int64_t count) { return {Kind::multiple, count, platform::nullDisplay}; }
    static WorkspacePhysicalDisplay mirrored() { return {Kind::mirrored, 0, platform::nullDisplay}; }
    static WorkspacePhysicalDisplay inactive() { return {Kind::inactive, 0, platform::nullDisplay}; }
    static WorkspacePhysicalDisplay independent(platform::DisplayID id) { return {Kind::independent, 0, id}; }

    Kind kind() const { return kind_; }
    std::int64_t count() const { return count_; }           // multiple
    platform::DisplayID displayID() const { return id_; }  // independent

    // The classification now.
    static WorkspacePhysicalDisplay observe(const platform::DisplaySystem& system);
    // The online hardware displays; empty when the list cannot be read.
    static std::set<platform::DisplayID> confirmedHardwareDisplays(const platform::DisplaySystem& system);
    // The online hardware displays in the system's order; nullopt when the list cannot be read or is empty.
    static std::optional<std::vector<platform::DisplayID>> onlineHardwareDisplays(const platform::DisplaySystem& system);

    bool operator==(const WorkspacePhysicalDisplay&) const = default;

private:
    WorkspacePhysicalDisplay(Kind kind, std::int64_t count, platform::DisplayID id) : kind_(kind), count_(count), id_(id) {}

    Kind kind_;
    std::int64_t count_;
    platform::DisplayID id_;
};

}  // namespace quendrift::displays
