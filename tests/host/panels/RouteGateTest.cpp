// The route rule between a viewer's panels, on peers of each road.

#include "host/panels/RouteGate.hpp"
#include "support/HostHarness.hpp"
#include "transport/LanStream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace quendrift {
namespace {

using Route = RouteGate::Availability;
using testing::FakeRTCPeer;
using testing::RecordingPeer;

using LanViewer = testing::LanRecordingPeer;

// A WebRTC connection: direct-only or not, with its route's state, open or closed.
std::shared_ptr<FakeRTCPeer> rtc(Route route, bool direct = true, bool closed = false) {
    auto peer = std::make_shared<FakeRTCPeer>();
    peer->route = route;
    peer->direct = direct;
    // Closed last, on a peer whose route and kind are already set. The closed cases below start
    // from a verified direct route, so the closing alone changes their answer.
    if (closed) peer->close(true);
    return peer;
}

TEST(RouteGate, AFurtherPanelsRequestRidesOnlyOnTheSameRoad) {
    auto lan = std::make_shared<LanViewer>();
    // For two WebRTC peers on direct routes the first panel's state is the answer, not that of the
    // request: unavailable on verified gives verified, while verified on checking gives checking.
    // A relayed request or a mix of roads gives unavailable even when both routes say verified.
    struct Case {
        const char* name;
        std::shared_ptr<SessionPeer> request, primary;
        Route expected;
    } cases[] = {
        {"LAN on LAN", lan, std::make_shared<LanViewer>(), Route::verified},
        {"direct WebRTC on a verified first panel", rtc(Route::unavailable), rtc(Route::verified), Route::verified},
        {"direct WebRTC on a first panel still checking", rtc(Route::verified), rtc(Route::checking), Route::checking},
        {"direct WebRTC on a first panel without a route", rtc(Route::verified), rtc(Route::unavailable),
         Route::unavailable},
        {"relayed WebRTC", rtc(Route::verified, false), rtc(Route::verified), Route::unavailable},
        {"WebRTC on a LAN first panel", rtc(Route::verified), lan, Route::unavailable},
        {"LAN on a WebRTC first panel", lan, rtc(Route::verified), Route::unavailable},
    };
    // Both peers are dereferenced, so each case needs a first panel; the rule for running panels
    // below also covers having none.
    for (const auto& c : cases) EXPECT_EQ(RouteGate::forRequest(*c.request, *c.primary), c.expected) << c.name;
}

TEST(RouteGate, ARunningWebRTCPanelActsOnlyWhileBothDirectRoutesAreProven) {
    auto lan = std::make_shared<LanViewer>();
    // Here both routes count, so one that is still checking on either side is enough to refuse. A
    // LAN panel may act even without a first panel, while a WebRTC panel without one may not.
    struct Case {
        const char* name;
        std::shared_ptr<SessionPeer> panel, primary;
        bool mayAct;
    } cases[] = {
        {"LAN panel", lan, std::make_shared<LanViewer>(), true},
        {"LAN panel without a first panel", lan, nullptr, true},
        {"both verified", rtc(Route::verified), rtc(Route::verified), true},
        {"first panel still checking", rtc(Route::verified), rtc(Route::checking), false},
        {"own route still checking", rtc(Route::checking), rtc(Route::verified), false},
        {"own route relayed", rtc(Route::verified, false), rtc(Route::verified), false},
        {"own connection closed", rtc(Route::verified, true, true), rtc(Route::verified), false},
        {"first panel closed", rtc(Route::verified), rtc(Route::verified, true, true), false},
        {"first panel on the LAN", rtc(Route::verified), lan, false},
        {"no first panel", rtc(Route::verified), nullptr, false},
    };
    // The first panel is passed as a plain pointer because null is a valid input here.
    for (const auto& c : cases) EXPECT_EQ(RouteGate::panelMayAct(*c.panel, c.primary.get()), c.mayAct) << c.name;
}

TEST(RouteGate, ADirectOnlyViewerWithoutAProvenRouteGetsNothing) {
    // Looks at one peer alone. An unavailable route blocks a direct-only viewer but not a relayed
    // one, which does not depend on a direct route.
    struct Case {
        const char* name;
        std::shared_ptr<SessionPeer> peer;
        bool blocked;
    } cases[] = {
        {"LAN viewer", std::make_shared<LanViewer>(), false},
        {"direct-only, proven", rtc(Route::verified), false},
        {"direct-only, still checking", rtc(Route::checking), true},
        {"direct-only, route lost", rtc(Route::unavailable), true},
        {"relayed viewer", rtc(Route::unavailable, false), false},
    };
    for (const auto& c : cases) EXPECT_EQ(RouteGate::blocked(*c.peer), c.blocked) << c.name;
}

}  // namespace
}  // namespace quendrift
