#pragma once

#include "platform/HotKeys.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quendrift::sim {

// The simulated keyboard's global shortcuts: records which shortcuts are claimed, lets a test press
// one, and can refuse the next claim with a status (as when another application holds the keys).
class SimHotKeys final : public platform::HotKeys {
public:
    SimHotKeys() : state_(std::make_shared<State>()) {}

    void installHandler(std::function<void(std::uint32_t)> pressed) override {
        ++state_->handlerInstalls;
        state_->pressed = std::move(pressed);
    }

    Result registerShortcut(const Shortcut& shortcut, std::uint32_t id) override {
        ++state_->claims;
        if (auto refusal = std::exchange(state_->refusal, std::nullopt)) return {*refusal, nullptr};
        auto key = state_->next++;
        state_->claimed.emplace(key, Claim{shortcut, id});
        return {0, std::make_unique<Held>(state_, key)};
    }

    // The next claim fails with `status`.
    void refuseNext(int status) { state_->refusal = status; }
    // The user presses a claimed shortcut; false when `id` is not claimed (nothing happens then).
    bool press(std::uint32_t id) {
        for (auto& [_, claim] : state_->claimed) {
            if (claim.id != id) continue;
            if (state_->pressed) state_->pressed(id);
            return true;
        }
        return false;
    }

    std::size_t claimed() const { return state_->claimed.size(); }
    std::optional<Shortcut> shortcut(std::uint32_t id) const {
        for (auto& [_, claim] : state_->claimed)
            if (claim.id == id) return claim.shortcut;
        return std::nullopt;
    }
    int claims() const { return state_->claims; }
    int handlerInstalls() const { return state_->handlerInstalls; }

private:
    struct Claim {
        Shortcut shortcut;
        std::uint32_t id;
    };
    struct State {
        std::function<void(std::uint32_t)> pressed;
        std::map<std::uint64_t, Claim> claimed;
        std::uint64_t next = 0;
        std::optional<int> refusal;
        int claims = 0;
        int handlerInstalls = 0;
    };
    class Held final : public Registration {
    public:
        Held(std::weak_ptr<State> state, std::uint64_t key) : state_(std::move(state)), key_(key) {}
        ~Held() override {
            if (auto state = state_.lock()) state->claimed.erase(key_);
        }

    private:
        std::weak_ptr<State> state_;
        std::uint64_t key_;
    };

    std::shared_ptr<State> state_;
};

}  // namespace quendrift::sim
