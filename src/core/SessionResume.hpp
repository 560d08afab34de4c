#pragma once

#include "core/WorkspacePanel.hpp"

#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

// Per device, the reason why its viewer must not silently resume a share: the screen was locked, the
// share was ended on purpose, the agent restarted, or a permission went missing. A resuming request of a
// blocked device is refused with the block's code and message; the block goes when a share of the device
// starts on its first panel. Kept in memory only.
class SessionResume {
public:
    class Block {
    public:
        enum class Kind { permission, locked, ended, restarted };

        static Block permission(std::string reason) { return Block(Kind::permission, std::move(reason)); }
        static Block locked() { return Block(Kind::locked, ""); }
        static Block ended() { return Block(Kind::ended, ""); }
        static Block restarted() { return Block(Kind::restarted, ""); }

        Kind kind() const { return kind_; }
        const std::string& reason() const { return reason_; }  // the missing permission; empty otherwise

        // The error code and Korean message a refused resuming viewer receives.
        std::string code() const;
        std::string message() const;

        bool operator==(const Block&) const = default;

    private:
        Block(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
        Kind kind_;
        std::string reason_;
    };

    // Every listed device gets `restarted`, replacing its block (the devices were just loaded).
    void restarted(const std::vector<std::string>& deviceIDs);
    // Every listed device gets `locked`, replacing its block.
    void locked(const std::vector<std::string>& deviceIDs);
    // The device's first panel was stopped on purpose: `ended`, replacing its block.
    void explicitlyStopped(const std::string& deviceID);
    // Every listed device without a block gets `permission` with `reason`; existing blocks stay.
    void permissionRevoked(const std::vector<std::string>& deviceIDs, const std::string& reason);
    // The device's block when the request resumes; nullopt for a fresh request or an unblocked device.
    std::optional<Block> blockedBy(const std::string& deviceID, bool resume) const;
    // A share of the device started on its first panel, or the device was removed.
    void connected(const std::string& deviceID) { awaitingManualConnection_.erase(deviceID); }

    // The further panels a person stopped, by device: each waits for its device to ask for it by hand
    // (kept until the device is removed or the panel starts again).
    std::map<std::string, std::set<WorkspacePanel>>& stoppedPanels() { return stoppedPanels_; }
    const std::map<std::string, std::set<WorkspacePanel>>& stoppedPanels() const { return stoppedPanels_; }

private:
    void replace(const std::vector<std::string>& deviceIDs, const Block& block);

    std::map<std::string, Block> awaitingManualConnection_;
    std::map<std::string, std::set<WorkspacePanel>> stoppedPanels_;
};

}  // namespace quendrift
