/*
 * Checks how a display's modes are read and switched, with a public mode list as the first source
 * and a lower-level list of raw descriptions as the second. The first test feeds raw bytes to the
 * parser at and just beyond its limits. The others run on a simulated system with two displays,
 * one carrying the vendor number that permits the second source and one that does not. They hide
 * or break one source at a time to show which one an answer came from.
 */
#include "displays/DisplayModes.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimDisplaySystem.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace quendrift::displays {
namespace {

using sim::SimDisplaySystem;
using Reading = DisplayModes::Reading;

TEST(DisplayModesTest, DescriptionsInsideTheirRangesOnly) {
    struct Case {
        const char* name;
        std::int32_t number;
        std::uint32_t width, height;
        std::uint16_t refresh;
        float scale;
        std::optional<Reading> reading;
    };
    // Both ends of a range are tried together with the value just outside. Sizes run from 320 to
    // 16384 and rates from 20 to 480, and the mode number may be 0 but not negative. Pixel sizes
    // are derived from the scale: 16384 × 320 at 2.0 gives 32768 × 640. A scale of 1.5 is refused.
    const Case cases[] = {
        {"plain", 4, 1920, 1080, 60, 1.0f, Reading{4, 1920, 1080, 1920, 1080, 60}},
        {"largest", 0, 16384, 320, 480, 2.0f, Reading{0, 16384, 320, 32768, 640, 480}},
        {"smallest refresh", 1, 320, 16384, 20, 1.0f, Reading{1, 320, 16384, 320, 16384, 20}},
        {"scale 1.5", 1, 1920, 1080, 60, 1.5f, std::nullopt},
        {"19 Hz", 1, 1920, 1080, 19, 1.0f, std::nullopt},
        {"481 Hz", 1, 1920, 1080, 481, 1.0f, std::nullopt},
        {"width 319", 1, 319, 1080, 60, 1.0f, std::nullopt},
        {"width 16385", 1, 16385, 1080, 60, 1.0f, std::nullopt},
        {"height 319", 1, 1920, 319, 60, 1.0f, std::nullopt},
        {"negative number", -1, 1920, 1080, 60, 1.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        auto bytes = SimDisplaySystem::privateDescription(c.number, c.width, c.height, c.refresh, c.scale);
        EXPECT_EQ(DisplayModes::reading(bytes), c.reading) << c.name;
    }
    auto good = SimDisplaySystem::privateDescription(1, 1920, 1080, 60, 1.0f);
    // One byte short is already refused, so a cut-off description is not read in part.
    auto shorter = good;
    shorter.pop_back();
    EXPECT_FALSE(DisplayModes::reading(shorter));
    good[100] = 0xFF;  // bytes outside the read fields do not matter
    EXPECT_TRUE(DisplayModes::reading(good));
}

// The members depend on their order: the system needs the queue, and both displays are plugged
// into the system while the fixture is being built.
class DisplayModesOnSystemTest : public ::testing::Test {
protected:
    sim::ManualQueue queue;
    SimDisplaySystem system{queue};
    platform::DisplayID panel = system.plugIn(SimDisplaySystem::monitor("Panel", 1));
    platform::DisplayID own = plugOwn();

    // Two of the modes share 1920 × 1080 and differ only in rate, so a match on size alone cannot
    // tell them apart. The vendor number set here is what allows the lower-level list for this
    // display.
    platform::DisplayID plugOwn() {
        auto monitor = SimDisplaySystem::monitor("Pelmora V1", 0x20166F01,
                                                 {SimDisplaySystem::mode(1920, 1080), SimDisplaySystem::mode(1920, 1080, 30),
                                                  SimDisplaySystem::mode(2560, 1440)});
        monitor.vendor = DisplayModes::vendorID;
        monitor.model = 0x4453;
        monitor.inRegistry = false;
        return system.plugIn(monitor);
    }
    // Turns readings back into raw descriptions, with the scale recovered as pixel width over
    // width. Tests can so hand the system a list in an order of their choosing.
    std::vector<std::vector<std::uint8_t>> describe(const std::vector<Reading>& modes) {
        std::vector<std::vector<std::uint8_t>> result;
        for (const auto& m : modes)
            result.push_back(SimDisplaySystem::privateDescription(m.id, std::uint32_t(m.width), std::uint32_t(m.height),
                                                                  std::uint16_t(m.refreshRate), float(m.pixelWidth / m.width)));
        return result;
    }
};

TEST_F(DisplayModesOnSystemTest, PublicModesComeFirst) {
    auto offered = DisplayModes::offered(system, own);
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(DisplayModes::current(system, own), offered[0]);
    // With public modes, a broken lower-level list is never asked.
    system.setPrivateCurrentModeNumber(own, std::nullopt);
    system.setPrivateModeCount(own, std::nullopt);
    EXPECT_EQ(DisplayModes::current(system, own), offered[0]);
    EXPECT_EQ(DisplayModes::offered(system, own).size(), 3u);
}

TEST_F(DisplayModesOnSystemTest, OwnDisplaysFallBackToTheLowerLevelList) {
    auto publicModes = DisplayModes::offered(system, own);
    system.setPublicModesHidden(own, true);
    EXPECT_EQ(DisplayModes::offered(system, own), publicModes);  // generated descriptions say the same
    EXPECT_EQ(DisplayModes::current(system, own), publicModes[0]);

    // The description at the current number's index carries another number: the list is scanned.
    std::vector<Reading> shuffled{publicModes[1], publicModes[0], publicModes[2]};
    system.setPrivateModeDescriptions(own, describe(shuffled));
    system.setPrivateCurrentModeNumber(own, publicModes[0].id);
    EXPECT_EQ(DisplayModes::current(system, own), publicModes[0]);

    // A mode whose size differs from the display's shown size is not the current one.
    system.setPrivateCurrentModeNumber(own, publicModes[2].id);
    EXPECT_FALSE(DisplayModes::current(system, own));
    system.setPrivateCurrentModeNumber(own, -1);
    EXPECT_FALSE(DisplayModes::current(system, own));
    system.setPrivateCurrentModeNumber(own, std::nullopt);
    EXPECT_FALSE(DisplayModes::current(system, own));

    // Zero, 513 and an unreadable count all give an empty list, not a shortened one.
    for (std::optional<std::int32_t> count : {std::optional<std::int32_t>(0), std::optional<std::int32_t>(513),
                                              std::optional<std::int32_t>()}) {
        system.setPrivateModeCount(own, count);
        EXPECT_TRUE(DisplayModes::offered(system, own).empty());
    }
    // A usable count is put back first, so that the empty result can only come from the list being
    // unavailable.
    system.setPrivateModeCount(own, 3);
    system.setPrivateModesAvailable(false);
    EXPECT_TRUE(DisplayModes::offered(system, own).empty());
}

TEST_F(DisplayModesOnSystemTest, OtherVendorsNeverFallBack) {
    // With its public modes hidden, this display has no source left. It gives no current mode, an
    // empty list and a refused switch, even for a reading that looks reasonable.
    system.setPublicModesHidden(panel, true);
    EXPECT_FALSE(DisplayModes::current(system, panel));
    EXPECT_TRUE(DisplayModes::offered(system, panel).empty());
    auto configuration = system.beginConfiguration();
    EXPECT_FALSE(DisplayModes::configure(*configuration, system, panel, Reading{1, 1920, 1080, 1920, 1080, 60}));
}

TEST_F(DisplayModesOnSystemTest, ConfigureNeedsAnExactMatch) {
    auto offered = DisplayModes::offered(system, own);
    Reading almost = offered[2];
    // Same mode number and size as an offered mode, with only the rate slightly off. There is no
    // tolerance when switching: the reading has to be one that was offered.
    almost.refreshRate = 59.94;
    {
        auto configuration = system.beginConfiguration();
        EXPECT_FALSE(DisplayModes::configure(*configuration, system, own, almost));
        // The refused step before this one does not spoil the transaction, which still takes the
        // exact mode and completes.
        EXPECT_TRUE(DisplayModes::configure(*configuration, system, own, offered[2]));
        EXPECT_TRUE(configuration->complete());
    }
    EXPECT_EQ(DisplayModes::current(system, own), offered[2]);

    // Without public modes the switch goes through the lower-level list by mode number.
    system.setPublicModesHidden(own, true);
    // A new transaction is begun because the first one has been completed. The mode chosen has the
    // size of the first one but runs at 30 Hz.
    auto configuration = system.beginConfiguration();
    EXPECT_TRUE(DisplayModes::configure(*configuration, system, own, offered[1]));
    EXPECT_TRUE(configuration->complete());
    // The public list is shown again before reading back, so the result of the lower-level switch
    // is confirmed through the other source.
    system.setPublicModesHidden(own, false);
    EXPECT_EQ(DisplayModes::current(system, own), offered[1]);
}

}  // namespace
}  // namespace quendrift::displays
