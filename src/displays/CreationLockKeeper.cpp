/*
 * Holds one creation lock until a set of display ids has emptied. acquire fills lock_, ids noted
 * as unlisted collect in unlisted_, and releaseWhenListed shrinks that set and drops the lock once
 * nothing is left in it. release clears both without asking the system.
 */
#include "displays/CreationLockKeeper.hpp"

#include "displays/WorkspaceSerials.hpp"

#include <algorithm>

namespace quendrift::displays {

void CreationLockKeeper::acquire() {
    // The agent's folder is made when missing; a failure there is the file system's own error.
    if (lock_) return;
    // Called only to make the folder: the returned path is dropped, and the file locked is path_
    // itself.
    CreationLock::pathIn(path_.parent_path());
    lock_ = CreationLock::acquire(path_);
}

void CreationLockKeeper::releaseWhenListed(bool creating, bool checkVisibility, const Lookup& lookup,
                                           const platform::DisplaySystem& system) {
    if (creating || !lock_) return;
    std::erase_if(unlisted_, [&](const Uuid& id) { return !lookup(id); });
    if (!unlisted_.empty() && checkVisibility) {
        auto online = system.onlineDisplays();
        if (!online) return;
        std::erase_if(unlisted_, [&](const Uuid& id) {
            auto created = lookup(id);
            if (!created) return true;
            if (std::find(online->begin(), online->end(), created->displayID) == online->end()) return false;
            // Being online under the right id is not enough: if vendor, model or serial differs,
            // the entry stays and so does the lock.
            auto shown = system.display(created->displayID);
            return shown && shown->vendor == WorkspaceSerials::vendor && shown->model == created->model &&
                   shown->serial == created->serial;
        });
    }
    if (unlisted_.empty()) lock_.reset();
}

void CreationLockKeeper::release() {
    lock_.reset();
    unlisted_.clear();
}

}  // namespace quendrift::displays
