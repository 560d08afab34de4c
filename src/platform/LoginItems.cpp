/*
 * Maps each login-item status to a fixed English phrase.
 */
#include "platform/LoginItems.hpp"

namespace quendrift::platform {

const char* toString(LoginItems::Status status) {
    switch (status) {
        case LoginItems::Status::notRegistered: return "not registered";
        case LoginItems::Status::enabled: return "enabled";
        case LoginItems::Status::requiresApproval: return "requires approval";
        case LoginItems::Status::notFound: return "not found";
    }
    // Reached only by a value outside the four enumerators, such as one made by a cast.
    return "unknown";
}

}  // namespace quendrift::platform
