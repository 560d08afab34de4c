#pragma once

#include "core/Uuid.hpp"
#include "displays/CreationLock.hpp"
#include "platform/DisplaySystem.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

namespace quendrift::displays {

// The workspace's hold on the creation lock. A creation flow takes the lock when none is held; the lock
// stays while the flow runs and afterwards until every display created under it is listed online with
// the identity it was given (or has lost its entry), so that another process never starts creating
// while the system still has to show one of ours.
class CreationLockKeeper {
public:
    // What the workspace currently knows of an entry made under the lock.
    struct Created {
        platform::DisplayID displayID = platform::nullDisplay;
        std::uint32_t model = 0, serial = 0;
    };
    // The entry with this id, nullopt when it no longer exists.
    using Lookup = std::function<std::optional<Created>(const Uuid&)>;

    explicit CreationLockKeeper(std::filesystem::path path) : path_(std::move(path)) {}

    bool held() const { return lock_.has_value(); }
    const std::filesystem::path& path() const { return path_; }
    // Takes the lock unless it is held; WorkspaceFailure as CreationLock::acquire.
    void acquire();
    // An entry published before the system listed it: the lock waits for it.
    void noteUnlisted(const Uuid& id) { unlisted_.insert(id); }
    const std::set<Uuid>& unlisted() const { return unlisted_; }

    // Nothing while a flow runs (`creating`) or no lock is held. Otherwise forgets entries that are
    // gone and releases the lock when nothing created under it is unlisted; with `checkVisibility`
    // it first reads the online list (an unreadable list keeps everything) and drops every entry
    // listed with its identity.
    void releaseWhenListed(bool creating, bool checkVisibility, const Lookup& lookup,
                           const platform::DisplaySystem& system);
    // Releases at once (the workspace is going away, its displays with it).
    void release();

private:
    std::filesystem::path path_;
    std::optional<CreationLock> lock_;
    std::set<Uuid> unlisted_;
};

}  // namespace quendrift::displays
