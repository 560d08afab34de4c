#pragma once

#include <memory>
#include <utility>

namespace quendrift {

// Keeps one registered callback alive. The registry holds the callback only weakly, so destroying (or
// resetting) the subscription is all it takes to unregister: a delivery already on its way then finds
// nothing to call.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<void> registration) : registration_(std::move(registration)) {}

    void reset() { registration_.reset(); }
    explicit operator bool() const { return registration_ != nullptr; }

private:
    std::shared_ptr<void> registration_;
};

}  // namespace quendrift
