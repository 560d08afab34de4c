#pragma once

#include "capture/WindowGeometry.hpp"
#include "core/JsonCoding.hpp"

#include <cstdint>
#include <deque>
#include <unordered_map>

namespace quendrift {

// One session's memory of the window geometry of the frames recently sent to its viewer (the last
// 240), and the rule that decides whether a window-position input event may be applied. Main thread.
class WindowInputFrames {
public:
    // How input events name the frame they were aimed at.
    enum class IdentityPolicy {
        legacyOnly,      // never by frame (frame identities are not negotiated)
        taggedOrLegacy,  // by frame, or untagged while frame and window positions coincide
        taggedOnly,      // only by frame
    };

    // taggedOnly when the WebRTC peer negotiated frame identities, taggedOrLegacy on the agent's own
    // LAN stream, legacyOnly otherwise.
    static IdentityPolicy identityPolicy(bool localTLS, bool negotiatedDirectProof);

    // Records the snapshot a sent frame carried. A known id keeps its place; the oldest id is forgotten
    // beyond 240.
    void sent(std::uint64_t frameID, const WindowGeometrySnapshot& geometry);

    // `frameID` is the input message's frame value as it came (nullptr when the message has none).
    // A named frame is admitted only when its recorded geometry is the current one; an untagged event
    // only when the window fills its frame and the layout never changed.
    bool permits(const Json* frameID, IdentityPolicy policy, const WindowGeometrySnapshot& current,
                 bool legacyLayoutChanged) const;

    std::size_t size() const { return order_.size(); }

private:
    std::unordered_map<std::uint64_t, WindowGeometrySnapshot> frames_;
    std::deque<std::uint64_t> order_;  // first recorded first
};

}  // namespace quendrift
