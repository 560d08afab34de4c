#pragma once

#include "core/JsonCoding.hpp"

#include <cstdint>
#include <optional>

namespace quendrift {

// Whether a viewer may send input now, with the revision it must quote.
struct InputHandoff {
    std::int64_t revision = 0;
    bool requestedEnabled = true;
    bool releasePending = false;
    bool acknowledged = true;

    // `value` is the "handoffEpoch" member of a viewer message (nullptr when absent).
    bool allows(const Json* value) const;
    // The wire integer rule: a JSON number written without fraction or exponent that fits 64 bits.
    static std::optional<std::int64_t> wireInteger(const Json* value);
};

}  // namespace quendrift
