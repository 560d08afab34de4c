/*
 * Records why a device may not resume and turns that reason into a code and message. Locking,
 * stopping and restarting overwrite an earlier reason, whereas a revoked permission yields to one.
 * Looking a block up does not clear it; connected does.
 */
#include "core/SessionResume.hpp"

#include "core/Texts.hpp"

namespace quendrift {

std::string SessionResume::Block::code() const {
    switch (kind_) {
        case Kind::permission: return "permission";
        case Kind::locked: return "locked";
        // A restart shares the code "ended", so the two cases differ in their message alone.
        case Kind::ended:
        case Kind::restarted: break;
    }
    return "ended";
}

std::string SessionResume::Block::message() const {
    switch (kind_) {
        // The suffix begins with a space and a new sentence, so reason_ should be a finished
        // sentence.
        case Kind::permission: return reason_ + texts::resumePermissionSuffix;
        case Kind::locked: return texts::resumeLocked;
        case Kind::ended: return texts::resumeEnded;
        case Kind::restarted: break;
    }
    return texts::resumeRestarted;
}

void SessionResume::replace(const std::vector<std::string>& deviceIDs, const Block& block) {
    for (const auto& id : deviceIDs) awaitingManualConnection_.insert_or_assign(id, block);
}

void SessionResume::restarted(const std::vector<std::string>& deviceIDs) { replace(deviceIDs, Block::restarted()); }

void SessionResume::locked(const std::vector<std::string>& deviceIDs) { replace(deviceIDs, Block::locked()); }

void SessionResume::explicitlyStopped(const std::string& deviceID) { replace({deviceID}, Block::ended()); }

void SessionResume::permissionRevoked(const std::vector<std::string>& deviceIDs, const std::string& reason) {
    // try_emplace keeps an existing entry: a locked device whose permission is then revoked stays
    // locked, while in the opposite order replace turns permission into locked.
    for (const auto& id : deviceIDs) awaitingManualConnection_.try_emplace(id, Block::permission(reason));
}

std::optional<SessionResume::Block> SessionResume::blockedBy(const std::string& deviceID, bool resume) const {
    // A fresh request passes even while a block is stored, which is how a person reconnects by
    // hand.
    if (!resume) return std::nullopt;
    auto it = awaitingManualConnection_.find(deviceID);
    if (it == awaitingManualConnection_.end()) return std::nullopt;
    return it->second;
}

}  // namespace quendrift
