/*
 * Checks the numbers by which the program recognises its own displays: a serial is made from slot,
 * mode, generation and mark, and the slot is read back from vendor, model and serial. The first
 * tests need only plain values and stored defaults; the fixture further down adds a simulated list
 * of online displays. Generations are kept in the defaults, so retiring a serial changes what
 * nextSerial gives for the same slot and mode.
 */
#include "displays/WorkspaceFailure.hpp"
#include "displays/WorkspaceSerials.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/MemoryDefaults.hpp"
#include "platform/sim/SimDisplaySystem.hpp"

#include <gtest/gtest.h>

namespace quendrift::displays {
namespace {

using Mode = WorkspaceSerials::Mode;
using S = WorkspaceSerials;

// The serials are written out rather than recomputed, so any change in how they are derived shows
// up here.
TEST(WorkspaceSerialsTest, GoldenSerials) {
    struct Case {
        std::int64_t slot;
        Mode mode;
        std::int64_t generation;
        bool marked;
        const char* key;
        std::uint32_t serial;
    };
    // Slots 1 to 3 sit in the lowest two bits, so 0x1C1668BD ends in binary 01 and belongs to slot
    // 1. From slot 4 on the lowest sixteen bits hold the slot, as in 0x7F680004. The mark is the
    // top bit, set in the two marked rows. Raising the generation from 0 to 1 changes the serial
    // but not its slot.
    const Case cases[] = {
        {1, Mode::standard, 0, false, "1:1920x1080@1x60", 0x20166F01},
        {1, Mode::standard, 1, false, "1:1920x1080@1x60", 0x1C1668BD},
        {2, Mode::hiDPI, 0, true, "2:1920x1080@2x60", 0x9E4708D2},
        {4, Mode::widescreen, 0, false, "4:1920x1200@1x60", 0x7F680004},
        {5, Mode::wide5120x1440, 7, true, "5:5120x1440@1x60", 0x8CB30005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(S::serialKey(c.slot, c.mode), c.key);
        std::uint32_t serial = S::serialNumber(c.slot, S::product(c.slot), c.mode, c.generation, c.marked);
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(S::workspaceSlot(S::vendor, S::product(c.slot), serial), c.slot);
    }
    EXPECT_EQ(S::serialKey(3, Mode::standard30), "3:1920x1080@1x30");
    // The product changes between slots 3 and 4, and with it the way a slot is packed into the
    // serial.
    EXPECT_EQ(S::product(3), 0x4453u);
    EXPECT_EQ(S::product(4), 0x4454u);
}

TEST(WorkspaceSerialsTest, SlotsReadBackOnlyFromOwnNumbers) {
    struct Case {
        std::uint32_t vendor, model, serial;
        std::optional<std::int64_t> slot;
    };
    // Under model 0x4453, 0x12345604 has zero in its lowest two bits, which is no slot. Under
    // 0x4454, 0x12340003 would read as 3, but slots below 4 belong to the other model, so it gives
    // nothing. A foreign vendor or model gives nothing whatever the serial is.
    const Case cases[] = {
        {0x514E, 0x4453, 0x12345601, 1}, {0x514E, 0x4453, 0x12345603, 3},      {0x514E, 0x4453, 0x12345604, std::nullopt},
        {0x514E, 0x4454, 0x00010004, 4}, {0x514E, 0x4454, 0x7FFFFFFF, 65535}, {0x514E, 0x4454, 0x12340003, std::nullopt},
        {0x514F, 0x4453, 0x00000001, std::nullopt}, {0x514E, 0x4455, 0x00000005, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S::workspaceSlot(c.vendor, c.model, c.serial), c.slot) << std::hex << c.model << " " << c.serial;
}

// One marked serial online or the flag asks for a mark, but both together cancel out, and so do
// two marked serials. A serial without the top bit does not count.
TEST(WorkspaceSerialsTest, MarkingFollowsOnlineMarksAndTheMirror) {
    std::vector<std::uint32_t> none, oneMarked{0x80000001}, twoMarked{0x80000001, 0x80000006}, unmarked{0x1};
    EXPECT_FALSE(S::marksNextSerial(none, false));
    EXPECT_TRUE(S::marksNextSerial(none, true));
    EXPECT_TRUE(S::marksNextSerial(oneMarked, false));
    EXPECT_FALSE(S::marksNextSerial(oneMarked, true));
    EXPECT_FALSE(S::marksNextSerial(twoMarked, false));
    EXPECT_FALSE(S::marksNextSerial(unmarked, false));
}

// A generation belongs to one slot and mode, starts at 0 when nothing is stored, and takes eight
// values: retiring 7 leads back to 0.
TEST(WorkspaceSerialsTest, GenerationsAdvanceAndWrap) {
    sim::MemoryDefaults defaults;
    EXPECT_EQ(S::serialGeneration(defaults, 1, Mode::standard), 0);
    S::retireSerial(defaults, 1, Mode::standard);
    EXPECT_EQ(S::serialGeneration(defaults, 1, Mode::standard), 1);
    EXPECT_EQ(S::serialGeneration(defaults, 1, Mode::hiDPI), 0);  // other modes keep theirs

    // The generations are stored as one JSON object under the serial keys, so a single bad entry
    // must not spoil its neighbours.
    defaults.setString(S::generationsKey, R"({"1:1920x1080@1x60":7,"2:1920x1080@2x60":"x"})");
    S::retireSerial(defaults, 1, Mode::standard);
    EXPECT_EQ(S::serialGeneration(defaults, 1, Mode::standard), 0);
    EXPECT_EQ(S::serialGeneration(defaults, 2, Mode::hiDPI), 0);  // not an integer: 0, replaced by 1 next
    S::retireSerial(defaults, 2, Mode::hiDPI);
    EXPECT_EQ(S::serialGeneration(defaults, 2, Mode::hiDPI), 1);
    // Retiring slot 2 rewrites the shared text, and slot 1 has to come through unchanged.
    EXPECT_EQ(S::serialGeneration(defaults, 1, Mode::standard), 0);

    defaults.setString(S::generationsKey, "not json");
    EXPECT_EQ(S::serialGeneration(defaults, 1, Mode::standard), 0);
    // Text that cannot be parsed is replaced on the next retirement, which counts on from 0.
    S::retireSerial(defaults, 1, Mode::standard);
    EXPECT_EQ(S::serialGeneration(defaults, 1, Mode::standard), 1);
}

TEST(WorkspaceSerialsTest, StoredIdentifiersNeedCanonicalKeysAndUuids) {
    sim::MemoryDefaults defaults;
    Uuid one = Uuid::random(), big = Uuid::random();
    S::storeIdentifier(defaults, 1, one);
    S::storeIdentifier(defaults, 65535, big);
    EXPECT_EQ(defaults.string("virtualDisplaySlot1Identifier"), one.uuidString());
    // The values are proper UUIDs, so only the keys can be the reason for skipping them. 0 and
    // 65536 are out of range; 01, +2 and a leading space could pass a lenient number parser but
    // are not how the number is written.
    for (const char* ignored : {"virtualDisplaySlot0Identifier", "virtualDisplaySlot65536Identifier",
                                "virtualDisplaySlot01Identifier", "virtualDisplaySlot+2Identifier",
                                "virtualDisplaySlotIdentifier", "virtualDisplaySlot-3Identifier",
                                "virtualDisplaySlot 4Identifier"})
        defaults.setString(ignored, Uuid::random().uuidString());
    // Here the keys are fine and the values are not: text that is no UUID, and a value that is no
    // string.
    defaults.setString("virtualDisplaySlot7Identifier", "not a uuid");
    defaults.setInteger("virtualDisplaySlot8Identifier", 8);
    EXPECT_EQ(S::storedIdentifiers(defaults), (std::map<std::int64_t, Uuid>{{1, one}, {65535, big}}));
}

class SerialsOnDisplaysTest : public ::testing::Test {
protected:
    // Declared before system, which is built from it; members are constructed in this order and
    // destroyed in reverse.
    sim::ManualQueue queue;
    sim::SimDisplaySystem system{queue};
    sim::MemoryDefaults defaults;

    // Takes the serial as given, so a test can set the mark bit directly.
    platform::DisplayID plugOwn(std::int64_t slot, std::uint32_t serial) {
        auto monitor = sim::SimDisplaySystem::monitor("own", serial);
        monitor.vendor = S::vendor;
        monitor.model = S::product(slot);
        monitor.inRegistry = false;
        return system.plugIn(monitor);
    }
};

// The second-to-last argument asks for an unseen generation, the last is the flag that reverses
// the mark.
TEST_F(SerialsOnDisplaysTest, NextSerialIsMarkedByTheOwnDisplaysOnline) {
    system.plugIn(sim::SimDisplaySystem::monitor("Panel", 7));
    EXPECT_EQ(S::nextSerial(defaults, system, 1, Mode::standard, false, false), 0x20166F01u);
    plugOwn(2, 0x80000002);
    // The own display just added carries the top bit, so the next serial gets it too: 0x20166F01
    // becomes 0xA0166F01.
    EXPECT_EQ(S::nextSerial(defaults, system, 1, Mode::standard, false, false), 0xA0166F01u);
    EXPECT_EQ(S::nextSerial(defaults, system, 1, Mode::standard, false, true), 0x20166F01u);
    S::retireSerial(defaults, 1, Mode::standard);
    EXPECT_EQ(S::nextSerial(defaults, system, 1, Mode::standard, false, true), 0x1C1668BDu);
    system.failOnlineListReads(1);  // an unreadable list counts as no own display
    // With a readable list the marked display would make this 0x9C1668BD.
    EXPECT_EQ(S::nextSerial(defaults, system, 1, Mode::standard, false, false), 0x1C1668BDu);

    // An unseen generation is none of the eight stored ones.
    std::set<std::uint32_t> stored;
    // Marked, because the own display is still online and the flag is off below; unmarked serials
    // would differ from the drawn ones in the top bit and prove nothing.
    for (int generation = 0; generation < 8; ++generation)
        stored.insert(S::serialNumber(1, S::product(1), Mode::standard, generation, true));
    // Repeated, since one call would say little if the generation varies from call to call.
    for (int i = 0; i < 20; ++i) {
        std::uint32_t serial = S::nextSerial(defaults, system, 1, Mode::standard, true, false);
        EXPECT_EQ(S::workspaceSlot(S::vendor, S::product(1), serial), 1);
        EXPECT_FALSE(stored.contains(serial));
    }
}

// Slots are read from the online list once and the requested ones are then checked against that
// set.
TEST_F(SerialsOnDisplaysTest, RequireAvailableSlots) {
    // The two own displays differ in product, mode, generation and mark, and none of that may hide
    // their slots; the panel adds no slot.
    plugOwn(1, S::serialNumber(1, S::product(1), Mode::standard, 0, false));
    plugOwn(5, S::serialNumber(5, S::product(5), Mode::portrait, 3, true));
    system.plugIn(sim::SimDisplaySystem::monitor("Panel", 7));
    auto online = S::onlineSlots(system);
    EXPECT_EQ(online, (std::set<std::int64_t>{1, 5}));
    // 5 stands before 1 so that the reported slot shows whether request order or number order
    // decides.
    std::vector<std::int64_t> free{2, 3}, taken{2, 5, 1};
    EXPECT_NO_THROW(S::requireAvailableSlots(free, online));
    try {
        S::requireAvailableSlots(taken, online);
        // Reached only when nothing was thrown; FAIL records the failure and returns from the
        // test.
        FAIL();
    } catch (const WorkspaceFailure& failure) {
        EXPECT_EQ(failure, WorkspaceFailure::slotStillOnline(5));  // the first in request order
    }
    // nextSerial takes an unreadable list as holding no own display, but here it has to be an
    // error: an empty set would make every slot look free.
    system.failOnlineListReads(1);
    try {
        S::onlineSlots(system);
        FAIL();
    } catch (const WorkspaceFailure& failure) {
        EXPECT_EQ(failure.kind(), WorkspaceFailure::Kind::displayEnumerationFailed);
    }
}

}  // namespace
}  // namespace quendrift::displays
