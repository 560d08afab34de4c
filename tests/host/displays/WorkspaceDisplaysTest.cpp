// Which listed displays may be offered, under which identity, as the agent's own virtual displays come
// and go.

#include "host/displays/WorkspaceDisplays.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quendrift {
namespace {

// Two distinct display numbers: one that the cases register as the agent's own, and one that is
// never registered.
constexpr platform::DisplayID own = 7, other = 8;

ListedDisplay listed(const std::string& uuid, bool isOwned) {
    ListedDisplay display;
    display.mapping.uuid = uuid;
    display.isOwned = isOwned;
    return display;
}

// An owned display needs its number to be live under the very identity listed; a display that is
// not owned is offered without any registration and carries no epoch.
TEST(WorkspaceDisplays, AListedDisplayIsOfferedOnlyUnderALiveIdentity) {
    struct Case {
        const char* name;
        std::function<void(WorkspaceDisplays&)> setUp;
        platform::DisplayID display;
        ListedDisplay listing;
        // The display on whose behalf a resize asks. It lifts the block on that display while it
        // is being resized; empty stands for an ordinary request.
        std::optional<platform::DisplayID> resized;
        bool offered;
        bool withEpoch;
    };
    auto live = [](WorkspaceDisplays& d) { d.appear(own, "OWN"); };
    const Case cases[] = {
        {"a physical display", [](WorkspaceDisplays&) {}, other, listed("PHYS", false), std::nullopt, true, false},
        {"an own display that is live", live, own, listed("OWN", true), std::nullopt, true, true},
        {"an own display never confirmed", [](WorkspaceDisplays&) {}, own, listed("OWN", true), std::nullopt, false,
         false},
        {"an own display whose number now shows another identity", live, own, listed("OTHER", true), std::nullopt,
         false, false},
        {"a retired identity",
         [](WorkspaceDisplays& d) {
             d.appear(own, "OWN");
             // Retiring alone withdraws the offer, although forget() has not been called for the
             // number.
             d.retire("OWN");
         },
         own, listed("OWN", true), std::nullopt, false, false},
        {"the wide display while it is resized",
         [](WorkspaceDisplays& d) {
             d.appear(own, "OWN");
             // The identity is still live here, so the refusal comes from the resize mark alone.
             // The last case has the same setup and differs only in the resized argument.
             d.setResizing(own);
         },
         own, listed("OWN", true), std::nullopt, false, false},
        {"the wide display to its own resize",
         [](WorkspaceDisplays& d) {
             d.appear(own, "OWN");
             d.setResizing(own);
         },
         own, listed("OWN", true), own, true, true},
    };
    for (const auto& c : cases) {
        WorkspaceDisplays displays;
        c.setUp(displays);
        auto snapshot = displays.snapshot(c.display, c.listing, c.resized);
        // Asserted so that a wrong answer stops the test with the case's name before the snapshot
        // is read.
        ASSERT_EQ(snapshot.has_value(), c.offered) << c.name;
        if (snapshot) {
            // Compares optionals, so for the physical display both sides must be empty; the next
            // line then pins which of the two it is.
            EXPECT_EQ(snapshot->workspaceEpoch, displays.epoch(c.display)) << c.name;
            EXPECT_EQ(snapshot->workspaceEpoch.has_value(), c.withEpoch) << c.name;
        }
    }
}

TEST(WorkspaceDisplays, AnEpochLastsAsLongAsTheIdentityOnItsNumber) {
    WorkspaceDisplays displays;
    displays.appear(own, "OWN");
    // A copy of the value, so it can still be compared after the display has been forgotten and
    // made again.
    auto first = *displays.epoch(own);
    displays.appear(own, "OWN");
    EXPECT_EQ(displays.epoch(own), first) << "confirmed again: the same display";
    EXPECT_TRUE(displays.isCurrent(own, first));

    displays.retire("OWN");
    displays.forget(own);
    // An epoch kept from before must not pass for current once its display is gone, even though
    // the same number and identity return below.
    EXPECT_FALSE(displays.isCurrent(own, first));
    displays.appear(own, "OWN");
    EXPECT_NE(displays.epoch(own), first) << "made again under the same identity: a new display";
    EXPECT_FALSE(displays.isRetired("OWN")) << "a display that appears again is no longer retired";

    // A different identity takes over the number directly, without retire or forget in between.
    displays.appear(own, "NEXT");
    EXPECT_EQ(displays.live().at(own).uuid, "NEXT");
}

}  // namespace
}  // namespace quendrift
