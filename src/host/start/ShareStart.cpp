/*
 * Swaps or ends the one starting share; take goes through replace, so it also cancels a
 * virtual-display task still held.
 */
#include "host/start/ShareStart.hpp"

#include <utility>

namespace quendrift {

void ShareStart::replace(std::optional<Starting> starting) {
    bool replaced = current_ && (!starting || starting->peer != current_->peer);
    if (replaced && virtualDisplay_) {
        virtualDisplay_.cancel();
        virtualDisplay_ = {};
    }
    current_ = std::move(starting);
}

std::optional<ShareStart::Starting> ShareStart::take() {
    // Copied first, because replace empties current_.
    auto starting = current_;
    replace(std::nullopt);
    return starting;
}

}  // namespace quendrift
