#pragma once

#include "platform/Subscription.hpp"
#include "ui/GuestSnapshot.hpp"

#include <functional>
#include <memory>

namespace quendrift {
class Host;
}

namespace quendrift::ui {

// The coordinator's side of the browser guest card and the setup cards: their parts of the snapshot,
// copied on the coordinator's queue.
GuestSnapshot guestSnapshotOf(const Host& host);
SetupSnapshot setupSnapshotOf(const Host& host);

// Calls `changed` before every change of the guest share in use: the share's own published state is
// not the coordinator's, so the dashboard follows whichever share the coordinator holds. Coordinator
// queue only; dropping the subscription stops it.
Subscription watchBrowserShare(const Host& host, std::function<void()> changed);

}  // namespace quendrift::ui
