/*
 * Checks that an OnDemandEngine calls its maker when a factory is first asked for, not at
 * construction, keeps the engine it got, and tries again after a maker that threw. CountingEngine
 * counts the requests passed on to it.
 */
#include "platform/webrtc/OnDemandEngine.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quendrift {
namespace {

using namespace platform::webrtc;

class CountingEngine final : public Engine {
public:
    explicit CountingEngine(int& factories) : factories_(factories) {}
    std::shared_ptr<PeerConnectionFactory> makeFactory(const FactoryOptions&) override {
        ++factories_;
        return nullptr;
    }

private:
    int& factories_;
};

TEST(OnDemandEngine, MakesTheEngineOnTheFirstFactoryOnlyAndAgainAfterAFailedMake) {
    int made = 0, factories = 0;
    bool fail = true;
    OnDemandEngine engine([&]() -> std::shared_ptr<Engine> {
        ++made;
        if (fail) throw std::runtime_error("no media framework");
        return std::make_shared<CountingEngine>(factories);
    });
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(engine.made());

    EXPECT_THROW(engine.makeFactory({}), std::runtime_error);
    EXPECT_FALSE(engine.made());

    fail = false;
    engine.makeFactory({});
    engine.makeFactory({});
    EXPECT_TRUE(engine.made());
    // The maker ran twice, once throwing and once succeeding. The third makeFactory used the
    // engine already made, yet both successful calls reached it.
    EXPECT_EQ(made, 2);
    EXPECT_EQ(factories, 2);
}

}  // namespace
}  // namespace quendrift
