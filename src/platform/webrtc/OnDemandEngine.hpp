#pragma once

// A WebRTC engine made on first need. Most runs never see a viewer away from the LAN, and making the
// production engine loads the media framework's plugin registry and starts its loop thread; so the
// platform hands the coordinator this holder, and the real engine is made when the first peer
// connection's factory is asked for (the relay's first offer or direct probe).

#include "platform/webrtc/Engine.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace quendrift::platform::webrtc {

class OnDemandEngine final : public Engine {
public:
    using Maker = std::function<std::shared_ptr<Engine>()>;

    explicit OnDemandEngine(Maker make) : make_(std::move(make)) {}

    // Makes the engine the first time (again after a maker that threw) and hands out its factory.
    std::shared_ptr<PeerConnectionFactory> makeFactory(const FactoryOptions& options) override {
        return engine()->makeFactory(options);
    }

    // Whether the engine has been made.
    bool made() const {
        std::lock_guard lock(mutex_);
        return engine_ != nullptr;
    }

private:
    std::shared_ptr<Engine> engine() {
        std::lock_guard lock(mutex_);
        if (!engine_) engine_ = make_();
        return engine_;
    }

    Maker make_;
    mutable std::mutex mutex_;
    std::shared_ptr<Engine> engine_;
};

}  // namespace quendrift::platform::webrtc
