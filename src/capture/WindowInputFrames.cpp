#include "capture/WindowInputFrames.hpp"

#include "capture/limits.hpp"

#include <limits>

namespace quendrift {

WindowInputFrames::IdentityPolicy WindowInputFrames::identityPolicy(bool localTLS, bool negotiatedDirectProof) {
    if (negotiatedDirectProof) return IdentityPolicy::taggedOnly;
    return localTLS ? IdentityPolicy::taggedOrLegacy : IdentityPolicy::legacyOnly;
}

void WindowInputFrames::sent(std::uint64_t frameID, const WindowGeometrySnapshot& geometry) {
    auto [it, inserted] = frames_.insert_or_assign(frameID, geometry);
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
        // An integer (never a fractional or boolean value) from 1 to the largest signed 64-bit value.
        if (!frameID->is_number_integer()) return false;
        std::uint64_t id;
        if (frameID->is_number_unsigned()) {
            id = frameID->get<std::uint64_t>();
            if (id > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
        } else {
            auto signedID = frameID->get<std::int64_t>();
            if (signedID < 1) return false;
            id = std::uint64_t(signedID);
        }
        if (id < 1) return false;
        auto it = frames_.find(id);
        return it != frames_.end() && it->second == current;
    }
    if (policy == IdentityPolicy::taggedOnly || legacyLayoutChanged) return false;
    return current.geometry.content == platform::Rect{0, 0, 1, 1};
}

}  // namespace quendrift
