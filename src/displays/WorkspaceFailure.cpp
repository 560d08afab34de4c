/*
 * Builds workspace errors and their user-readable messages. Each constructor stores the kind with
 * its values and passes them to the static describe, which picks or assembles the text once. The
 * finished message stays in the object, so reading it later needs no further work and what() can
 * return a pointer that lives as long as the error.
 */
#include "displays/WorkspaceFailure.hpp"

#include "displays/Texts.hpp"

namespace quendrift::displays {

const char* const WorkspaceFailure::changedExistingDisplayReason = texts::changedExistingDisplayReason;

// Slot 0 and an empty reason stand for "no value". A slot kind passed here would be described as
// slot 0, so those kinds go through their named makers.
WorkspaceFailure::WorkspaceFailure(Kind kind) : kind_(kind), description_(describe(kind, 0, {}, false)) {}

WorkspaceFailure::WorkspaceFailure(Kind kind, std::int64_t slot)
    : kind_(kind), slot_(slot), description_(describe(kind, slot, {}, false)) {}

// `reason` has been moved from by the time the message is built, so describe must read reason_.
// This relies on description_ being declared last in the class, since members are initialised in
// declaration order.
WorkspaceFailure::WorkspaceFailure(Kind kind, std::string reason, bool restored)
    : kind_(kind), reason_(std::move(reason)), restored_(restored),
      description_(describe(kind, 0, reason_, restored)) {}

WorkspaceFailure WorkspaceFailure::additionLayoutRecovery(std::string reason, bool restored) {
    return {Kind::additionLayoutRecovery, std::move(reason), restored};
}

// The restored flag has no meaning for this kind and is fixed at false, which keeps equality
// dependent on the reason alone.
WorkspaceFailure WorkspaceFailure::profileRestoreCleanupUnconfirmed(std::string reason) {
    return {Kind::profileRestoreCleanupUnconfirmed, std::move(reason), false};
}

// Being static, it can run while the object is still under construction; it sees only its
// arguments.
std::string WorkspaceFailure::describe(Kind kind, std::int64_t slot, const std::string& reason, bool restored) {
    using namespace texts;
    // Places the slot number between two fixed texts, so slot 3 gives the prefix, "3" and the
    // suffix, with no spaces added.
    auto withSlot = [slot](const char* prefix, const char* suffix) {
        return std::string(prefix) + std::to_string(slot) + suffix;
    };
    // There is no default label, so a compiler can warn when a new Kind has no message here.
    switch (kind) {
        case Kind::identityInUse: return withSlot(identityInUsePrefix, identityInUseSuffix);
        case Kind::slotStillOnline: return withSlot(slotStillOnlinePrefix, slotStillOnlineSuffix);
        case Kind::creationFailed: return withSlot(creationFailedPrefix, creationFailedSuffix);
        case Kind::settingsRejected: return withSlot(settingsRejectedPrefix, settingsRejectedSuffix);
        case Kind::additionLayoutRecovery:
            // The caller's reason comes first, followed by a space and the sentence saying whether
            // the layout was put back.
            return reason + " " + (restored ? layoutRestored : layoutNotRestored);
        // Nothing is inserted between the two, so the suffix must bring any separator itself.
        case Kind::profileRestoreCleanupUnconfirmed: return reason + restoreCleanupUnconfirmedSuffix;
        case Kind::unsupported: return texts::unsupported;
        case Kind::limitReached: return texts::limitReached;
        case Kind::noPrimaryDisplay: return texts::noPrimaryDisplay;
        case Kind::creationInProgress: return texts::creationInProgress;
        case Kind::creationLockUnavailable: return texts::creationLockUnavailable;
        case Kind::displayEnumerationFailed: return texts::displayEnumerationFailed;
        case Kind::additionPreflightTimedOut: return texts::additionPreflightTimedOut;
        case Kind::additionPreflightBusy: return texts::additionPreflightBusy;
        case Kind::changedPrimaryDisplay: return texts::changedPrimaryDisplay;
        case Kind::changedExistingDisplay:
            // The unqualified name finds the class member before the one in `texts`; both hold the
            // same text. Callers can thus pass the bare reason to a layout recovery, while this
            // message also adds the advice.
            return std::string(changedExistingDisplayReason) + changedExistingDisplayAdvice;
        case Kind::unavailableDisplay: return texts::unavailableDisplay;
        case Kind::scaleRequiresCreation: return texts::scaleRequiresCreation;
        case Kind::wideSourceAlreadyExists: return texts::wideSourceAlreadyExists;
        case Kind::wideRequiresCreation: return texts::wideRequiresCreation;
        case Kind::wideResizeWouldChangeLayout: return texts::wideResizeWouldChangeLayout;
        case Kind::wideResizeRollbackUnconfirmed: return texts::wideResizeRollbackUnconfirmed;
        case Kind::emptyWorkspace: return texts::emptyWorkspace;
        case Kind::workspaceNotEmpty: return texts::workspaceNotEmpty;
        case Kind::noSavedProfile: return texts::noSavedProfile;
        case Kind::workspaceNotReady: return texts::workspaceNotReady;
        case Kind::profileSaveTimedOut: return texts::profileSaveTimedOut;
        case Kind::profileSaveChanged: return texts::profileSaveChanged;
        case Kind::profileRestoreTimedOut: return texts::profileRestoreTimedOut;
        case Kind::layoutTopologyChanged: return texts::layoutTopologyChanged;
        case Kind::invalidSavedLayout: return texts::invalidSavedLayout;
        case Kind::layoutConfigurationRejected: return texts::layoutConfigurationRejected;
        case Kind::layoutActivationTimeout: return texts::layoutActivationTimeout;
        case Kind::mirrorNeedsOnePhysicalDisplay: return texts::mirrorNeedsOnePhysicalDisplay;
        case Kind::mirrorUnavailable: return texts::mirrorUnavailable;
        case Kind::profileSaveFailed: return texts::profileSaveFailed;
    }
    // Reached only by a value outside the enumeration, which gets an empty message.
    return {};
}

}  // namespace quendrift::displays
