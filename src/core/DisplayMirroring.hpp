#pragma once

#include "core/JsonCoding.hpp"
#include "platform/DisplaySystem.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace quendrift {

// A display's role in the system's display mirroring: in no mirror set (independent), the display the
// others of its set show (source), or one that shows another display's picture (follower, with that
// display's UUID text).
class DisplayMirroring {
public:
    enum class Role { independent, source, follower };

    // The one display that the agent itself made a mirror source (its own wide virtual display while the
    // physical display mirrors it). That display counts as independent, so that approvals and mappings of
    // it stay valid while the agent mirrors it. Safe from any thread; each access only copies the value.
    class OwnedMirrorSource {
    public:
        std::optional<platform::DisplayID> get() const {
            std::lock_guard lock(mutex_);
            return display_;
        }
        void set(std::optional<platform::DisplayID> display) {
            std::lock_guard lock(mutex_);
            display_ = display;
        }

    private:
        mutable std::mutex mutex_;
        std::optional<platform::DisplayID> display_;
    };

    static DisplayMirroring independent() { return DisplayMirroring(Role::independent, ""); }
    static DisplayMirroring source() { return DisplayMirroring(Role::source, ""); }
    static DisplayMirroring follower(std::string mirroredUUID) {
        return DisplayMirroring(Role::follower, std::move(mirroredUUID));
    }

    // The display's role now; nullopt when it cannot be told: the display is not online, it mirrors
    // another that has no UUID, or the system's two answers (member of a set, display it mirrors) disagree.
    static std::optional<DisplayMirroring> current(platform::DisplayID display, const platform::DisplaySystem& system,
                                                   const OwnedMirrorSource& ownedMirror);

    Role role() const { return role_; }
    // The UUID text of the display a follower mirrors; empty for the other roles.
    const std::string& mirroredUUID() const { return mirroredUUID_; }

    // {"independent": {}}, {"source": {}} or {"follower": {"_0": "<UUID>"}}.
    Json json() const;
    static DisplayMirroring fromJson(const Json& value, const std::string& path);

    bool operator==(const DisplayMirroring&) const = default;

private:
    DisplayMirroring(Role role, std::string mirroredUUID) : role_(role), mirroredUUID_(std::move(mirroredUUID)) {}

    Role role_;
    std::string mirroredUUID_;
};

}  // namespace quendrift
