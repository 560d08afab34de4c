#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quendrift::displays {

// The one error of the virtual-display workspace. Its description is the Korean message the user reads.
// Slot-carrying cases name the display as the user sees it ("V" and the slot number).
class WorkspaceFailure : public std::exception {
public:
    enum class Kind {
        // With a slot number.
        identityInUse,
        slotStillOnline,
        creationFailed,
        settingsRejected,
        // With a reason (and, for the layout recovery, whether the arrangement was put back).
        additionLayoutRecovery,
        profileRestoreCleanupUnconfirmed,
        // Without values.
        unsupported,
        limitReached,
        noPrimaryDisplay,
        creationInProgress,
        creationLockUnavailable,
        displayEnumerationFailed,
        additionPreflightTimedOut,
        additionPreflightBusy,
        changedPrimaryDisplay,
        changedExistingDisplay,
        unavailableDisplay,
        scaleRequiresCreation,
        wideSourceAlreadyExists,
        wideRequiresCreation,
        wideResizeWouldChangeLayout,
        wideResizeRollbackUnconfirmed,
        emptyWorkspace,
        workspaceNotEmpty,
        noSavedProfile,
        workspaceNotReady,
        profileSaveTimedOut,
        profileSaveChanged,
        profileRestoreTimedOut,
        layoutTopologyChanged,
        invalidSavedLayout,
        layoutConfigurationRejected,
        layoutActivationTimeout,
        mirrorNeedsOnePhysicalDisplay,
        mirrorUnavailable,
        profileSaveFailed,
    };

    // The first sentence of changedExistingDisplay's message: the reason the confirmed addition gives
    // its layout recovery when an existing display changed under it.
    static const char* const changedExistingDisplayReason;

    // A case without values. Slot and reason cases have their own makers below.
    explicit WorkspaceFailure(Kind kind);

    static WorkspaceFailure identityInUse(std::int64_t slot) { return {Kind::identityInUse, slot}; }
    static WorkspaceFailure slotStillOnline(std::int64_t slot) { return {Kind::slotStillOnline, slot}; }
    static WorkspaceFailure creationFailed(std::int64_t slot) { return {Kind::creationFailed, slot}; }
    static WorkspaceFailure settingsRejected(std::int64_t slot) { return {Kind::settingsRejected, slot}; }
    static WorkspaceFailure additionLayoutRecovery(std::string reason, bool restored);
    static WorkspaceFailure profileRestoreCleanupUnconfirmed(std::string reason);

    Kind kind() const { return kind_; }
    std::int64_t slot() const { return slot_; }            // slot cases; 0 otherwise
    const std::string& reason() const { return reason_; }  // reason cases; empty otherwise
    bool restored() const { return restored_; }            // additionLayoutRecovery

    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and same values.
    bool operator==(const WorkspaceFailure& other) const {
        return kind_ == other.kind_ && slot_ == other.slot_ && reason_ == other.reason_ &&
               restored_ == other.restored_;
    }

private:
    WorkspaceFailure(Kind kind, std::int64_t slot);
    WorkspaceFailure(Kind kind, std::string reason, bool restored);
    static std::string describe(Kind kind, std::int64_t slot, const std::string& reason, bool restored);

    Kind kind_;
    std::int64_t slot_ = 0;
    std::string reason_;
    bool restored_ = false;
    std::string description_;
};

}  // namespace quendrift::displays
