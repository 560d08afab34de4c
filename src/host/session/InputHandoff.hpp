#pragma once

#include "core/JsonCoding.hpp"

#include <cstdint>
#include <optional>

namespace quendrift {

// Whether a viewer may send input now, with the revision it must quote. A viewer asks for a new
// revision (input on or off); buttons still held on the computer are released before it is answered,
// and the answer reaching the viewer settles it. Kept on the first panel's session for every panel.
class InputHandoff {
public:
    InputHandoff() = default;
    // A hand-off in a given state.
    InputHandoff(std::int64_t revision, bool requestedEnabled, bool releasePending, bool acknowledged)
        : revision_(revision),
          requestedEnabled_(requestedEnabled),
          releasePending_(releasePending),
          acknowledged_(acknowledged) {}

    std::int64_t revision() const { return revision_; }
    bool requestedEnabled() const { return requestedEnabled_; }
    bool releasePending() const { return releasePending_; }
    bool acknowledged() const { return acknowledged_; }
    // Input is on, nothing is left to release and the viewer was told.
    bool settled() const { return requestedEnabled_ && !releasePending_ && acknowledged_; }

    // A viewer's request of a new revision: unanswered until the buttons are released and it is told.
    void begin(std::int64_t revision, bool enabled) {
        revision_ = revision;
        requestedEnabled_ = enabled;
        releasePending_ = true;
        acknowledged_ = false;
    }
    void buttonsReleased() { releasePending_ = false; }
    void answered() { acknowledged_ = true; }

    // `value` is the "handoffEpoch" member of a viewer message (nullptr when absent).
    bool allows(const Json* value) const;
    // The wire integer rule: a JSON number written without fraction or exponent that fits 64 bits.
    static std::optional<std::int64_t> wireInteger(const Json* value);

private:
    std::int64_t revision_ = 0;
    bool requestedEnabled_ = true;
    bool releasePending_ = false;
    bool acknowledged_ = true;
};

}  // namespace quendrift
