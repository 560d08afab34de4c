#pragma once

#include "platform/Subscription.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace quendrift {

// Callbacks registered behind subscriptions and held only weakly: dropping the subscription is all it
// takes to unregister. Called in registration order; a callback may subscribe or drop subscriptions
// while it runs (a dropped one is skipped). One thread, the owner's.
template <class... Args>
class Observers {
public:
    Subscription add(std::function<void(Args...)> fn) const {
        auto entry = std::make_shared<std::function<void(Args...)>>(std::move(fn));
        entries_.emplace(next_++, entry);
        return Subscription(entry);
    }

    void call(const Args&... args) const {
        auto snapshot = entries_;
        for (auto& [id, weak] : snapshot)
            if (auto fn = weak.lock()) (*fn)(args...);
        std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    }

private:
    mutable std::uint64_t next_ = 0;
    mutable std::map<std::uint64_t, std::weak_ptr<std::function<void(Args...)>>> entries_;
};

}  // namespace quendrift
