// The cached "ready" of a session's capture.

#include "host/session/SessionReadiness.hpp"

namespace quendrift {

void SessionReadiness::cacheReady(const Uuid& revision, const Json& message) {
    if (ready_ && ready_->captureRevision == revision) return;
    ready_ = Ready{revision, message};
}

bool SessionReadiness::takeReplay(double now, double spacing) {
    if (now - lastReplay_ < spacing) return false;
    lastReplay_ = now;
    return true;
}

}  // namespace quendrift
