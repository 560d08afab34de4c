/*
 * Checks the revision quoted with viewer input against the settled hand-off; a message quoting
 * none passes only at revision 0.
 */
#include "host/session/InputHandoff.hpp"

#include "core/WireFields.hpp"

namespace quendrift {

std::optional<std::int64_t> InputHandoff::wireInteger(const Json* value) { return wire::integer(value); }

bool InputHandoff::allows(const Json* value) const {
    if (!settled()) return false;
    if (!value) return revision_ == 0;
    return wireInteger(value) == revision_;
}

}  // namespace quendrift
