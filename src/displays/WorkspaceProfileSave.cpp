/*
 * Saves the present workspace as the profile that a later restore reads. runSave notes the
 * confirmed displays, reads a fresh snapshot, notes the displays again and lets ProfileSave decide
 * from both what to store. While it is suspended, savingProfile_ keeps out a second save and a
 * restore. The defaults are written before savedProfile_ changes, so memory does not run ahead of
 * the store.
 */
#include "displays/VirtualDisplayWorkspace.hpp"

#include "displays/RestoreReads.hpp"

#include <algorithm>
#include <limits>

namespace quendrift {

using namespace displays;

// All or nothing: one unconfirmed entry makes the whole result nullopt, while a workspace without
// entries gives an empty list.
std::optional<std::vector<VirtualDisplayWorkspace::ProfileSaveTarget>> VirtualDisplayWorkspace::profileSaveTargets() const {
    std::vector<ProfileSaveTarget> targets;
    for (const auto& [id, entry] : entries_) {
        if (!entry.confirmation.isConfirmed()) return std::nullopt;
        targets.push_back(saveTarget(entry));
    }
    // entries_ is ordered by id, so sorting by slot number gives the list an order that follows
    // the slots.
    std::stable_sort(targets.begin(), targets.end(), [](const ProfileSaveTarget& a, const ProfileSaveTarget& b) {
        return a.slot.number < b.slot.number;
    });
    return targets;
}

Task<VirtualDisplayWorkspace::ProfileSaveOutcome> VirtualDisplayWorkspace::saveProfile() {
    return runSave(shared_from_this());
}

Task<VirtualDisplayWorkspace::ProfileSaveOutcome> VirtualDisplayWorkspace::runSave(std::shared_ptr<VirtualDisplayWorkspace> self) {
    if (!self->supported_) throw Failure(Failure::Kind::unsupported);
    if (self->creating_ || self->savingProfile_) throw Failure(Failure::Kind::creationInProgress);
    if (self->entries_.empty()) throw Failure(Failure::Kind::emptyWorkspace);
    auto targets = self->profileSaveTargets();
    if (!targets) throw Failure(Failure::Kind::workspaceNotReady);

    self->savingProfile_ = true;
    struct Saving {
        std::shared_ptr<VirtualDisplayWorkspace> workspace;
        ~Saving() {
            // The flag is cleared before the deferred refresh runs, so that the refresh does not
            // find a save still in progress.
            workspace->savingProfile_ = false;
            workspace->runDeferredRefresh();
        }
    } saving{self};

    std::set<DisplayID> refresh;
    for (const auto& target : *targets) refresh.insert(target.displayID);
    std::optional<Permit> permit;
    std::exception_ptr failed;
    try {
        auto read = self->reader_.read(self->screenRevision_, RestoreReads::readBound,
                                       std::numeric_limits<double>::infinity(), nullptr,
                                       AdditionSnapshot::reader(self->system_, self->mirror_, std::nullopt, true,
                                                                std::move(refresh), nullptr));
        permit = co_await std::move(read);
        bool cancelled = co_await isCancelled();
        // Cancellation is awaited first, so nothing suspends between this validation and the use
        // of the snapshot below.
        permit->validate(self->screenRevision_, self->queue_.now(), cancelled);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        auto kind = RestoreReads::kindOf(failed);
        // These two kinds are reworded as failures of the save; every other error, cancellation
        // included, passes through unchanged.
        if (kind == Failure::Kind::additionPreflightTimedOut) throw Failure(Failure::Kind::profileSaveTimedOut);
        if (kind == Failure::Kind::changedExistingDisplay) throw Failure(Failure::Kind::profileSaveChanged);
        std::rethrow_exception(failed);
    }

    // The workspace may have changed during the read. If an entry has lost its confirmation, this
    // list is empty and cannot equal the targets noted at the start, which hold at least one
    // display.
    auto current = self->profileSaveTargets().value_or(std::vector<ProfileSaveTarget>{});
    const AdditionSnapshot& snapshot = permit->snapshot;
    auto [profile, outcome] = ProfileSave::verifiedProfileForSave(*targets, current, snapshot.topology, snapshot.identities,
                                                                  snapshot.physicalDisplayID, self->savedProfile_);
    // Here the earlier profile stays as it is: nothing is written and no change is announced.
    if (outcome == ProfileSaveOutcome::previousLayoutKept) co_return outcome;
    // Read before store() overwrites the value, because the way back after a failed write needs
    // it.
    auto previousText = self->defaults_->string(Profile::defaultsKey);
    profile.store(*self->defaults_);
    if (self->defaults_->lastWriteFailed()) {
        // The store still holds the previous profile on disk (it is replaced whole or not at all); put
        // it back in memory too, so that nothing reads a profile that a restart would not find.
        if (previousText) self->defaults_->setString(Profile::defaultsKey, *previousText);
        else self->defaults_->remove(Profile::defaultsKey);
        throw Failure(Failure::Kind::profileSaveFailed);
    }
    self->savedProfile_ = profile;
    self->changed();
    co_return outcome;
}

}  // namespace quendrift
