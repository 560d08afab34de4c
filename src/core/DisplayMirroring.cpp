/*
 * Derives a display's mirroring role from what the system reports and converts roles to and from
 * JSON.
 */
#include "core/DisplayMirroring.hpp"

namespace quendrift {

std::optional<DisplayMirroring> DisplayMirroring::current(platform::DisplayID display,
                                                          const platform::DisplaySystem& system,
                                                          const OwnedMirrorSource& ownedMirror) {
    // Checked before the system is asked, so the agent's own mirror source is independent whatever
    // its reported state. An unset owned mirror equals no display.
    if (ownedMirror.get() == display) return independent();
    auto state = system.display(display);
    if (!state) return std::nullopt;
    if (state->mirrorsDisplay == platform::nullDisplay) return state->inMirrorSet ? source() : independent();
    if (!state->inMirrorSet) return std::nullopt;
    // A follower is recorded by its master's UUID, not its display id, so a master without one
    // leaves the role unknown.
    auto master = system.display(state->mirrorsDisplay);
    if (!master || !master->uuid) return std::nullopt;
    return follower(*master->uuid);
}

Json DisplayMirroring::json() const {
    switch (role_) {
        case Role::independent: return Json{{"independent", Json::object()}};
        case Role::source: return Json{{"source", Json::object()}};
        case Role::follower: break;
    }
    return Json{{"follower", Json{{"_0", mirroredUUID_}}}};
}

DisplayMirroring DisplayMirroring::fromJson(const Json& value, const std::string& path) {
    JsonObjectReader object(value, path);
    std::string name = variantCase(object, {"independent", "source", "follower"});
    // The payload must be an object for every role, even though only a follower's is read.
    auto payload = object.object(name);
    if (name == "independent") return independent();
    if (name == "source") return source();
    return follower(payload.string("_0"));
}

}  // namespace quendrift
