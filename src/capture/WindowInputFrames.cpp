/*
 * Records the window geometry each sent frame carried and admits input by comparing that record
 * with the current snapshot. The map holds the geometries and the queue their order, so both must
 * gain and lose the same ids.
 */
#include "capture/WindowInputFrames.hpp"

#include "capture/limits.hpp"
#include "core/WireFields.hpp"


namespace quendrift {

WindowInputFrames::IdentityPolicy WindowInputFrames::identityPolicy(bool localTLS, bool negotiatedDirectProof) {
    if (negotiatedDirectProof) return IdentityPolicy::taggedOnly;
    return localTLS ? IdentityPolicy::taggedOrLegacy : IdentityPolicy::legacyOnly;
}

void WindowInputFrames::sent(std::uint64_t frameID, const WindowGeometrySnapshot& geometry) {
    auto [it, inserted] = frames_.insert_or_assign(frameID, geometry);
    // A repeated id must not be queued twice, or evicting its first entry would drop a geometry
    // still in use.
    if (!inserted) return;
    order_.push_back(frameID);
    if (order_.size() > capture::limits::windowInputFramesRemembered) {
        frames_.erase(order_.front());
        order_.pop_front();
    }
}

bool WindowInputFrames::permits(const Json* frameID, IdentityPolicy policy, const WindowGeometrySnapshot& current,
                                bool legacyLayoutChanged) const {
    if (frameID) {
        if (policy == IdentityPolicy::legacyOnly) return false;
        // An integer written as one (7.0 is refused), from 1 to the largest signed 64-bit value.
        auto id = wire::integer(frameID);
        // Checked before the cast, which would turn a negative id into a huge unsigned one.
        if (!id || *id < 1) return false;
        auto it = frames_.find(std::uint64_t(*id));
        // Equality includes the revision, so a window that moved away and came back still refuses
        // older frames.
        return it != frames_.end() && it->second == current;
    }
    if (policy == IdentityPolicy::taggedOnly || legacyLayoutChanged) return false;
    return current.geometry.content.isSameArea(Rect{{0, 0}, {1, 1}});
}

}  // namespace quendrift
