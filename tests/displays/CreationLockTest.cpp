/*
 * Checks the file lock that lets only one creation of virtual displays run at a time, and the
 * keeper that decides when to let it go. The first tests take the lock through separately opened
 * descriptors, which conflict even within one process, so no second process is needed. The keeper
 * tests then hold the lock over a simulated display system and call releaseWhenListed again and
 * again while one condition after another is met. The lock must stay held until the system lists
 * each created display with the identity recorded for it.
 */
#include "displays/CreationLockKeeper.hpp"
#include "displays/WorkspaceFailure.hpp"
#include "displays/WorkspaceSerials.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimDisplaySystem.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quendrift::displays {
namespace {

using Kind = WorkspaceFailure::Kind;

// Here a missing failure is itself an error. The kind returned after it only satisfies the
// signature, and differs from the kinds the tests below expect.
Kind failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const WorkspaceFailure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no failure";
    return Kind::unsupported;
}

TEST(CreationLockTest, ASecondHolderIsRefusedAtOnce) {
    testing::TempDir dir;
    auto path = CreationLock::pathIn(dir / "agent");
    EXPECT_EQ(path, dir / "agent" / ".Quendrift-workspace-creation.lock");
    // The directory is checked before any lock is taken, so pathIn itself must have made it, open
    // to its owner alone.
    EXPECT_EQ(testing::modeOf(dir / "agent"), 0700u);
    {
        // The inner scope keeps this lock alive through the refusals below and drops it before the
        // lock is taken again.
        auto first = CreationLock::acquire(path);
        EXPECT_EQ(testing::modeOf(path), 0600u);
        EXPECT_EQ(failureOf([&] { CreationLock::acquire(path); }), Kind::creationInProgress);
        // The lock is on the open file, not the process: an unrelated open descriptor (as another agent
        // process would hold) is refused as well.
        platform::FileDescriptor other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(other.valid());
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    }
    auto again = CreationLock::acquire(path);  // released with the first descriptor; the file stays
    EXPECT_GE(again.descriptor(), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(CreationLockTest, AnotherProcessHoldingTheFileRefusesCreation) {
    testing::TempDir dir;
    auto path = dir / ".Quendrift-workspace-creation.lock";
    // The lock is taken with plain flock and not through CreationLock, which shows that any holder
    // of an exclusive flock on this file blocks creation.
    platform::FileDescriptor held(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(failureOf([&] { CreationLock::acquire(path); }), Kind::creationInProgress);
    // Closing the only descriptor drops the flock, so the next attempt succeeds although the file
    // is still there.
    held.reset();
    EXPECT_NO_THROW(CreationLock::acquire(path));
}

TEST(CreationLockTest, OtherFailuresAreUnavailable) {
    testing::TempDir dir;
    // The link points at a file that does not exist. An open that followed it while creating would
    // make that file, which is what the exists check below would reveal.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_EQ(failureOf([&] { CreationLock::acquire(dir / "link"); }), Kind::creationLockUnavailable);
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));  // the link was not followed
    // The parent directory is missing, and acquire reports that instead of creating it.
    EXPECT_EQ(failureOf([&] { CreationLock::acquire(dir / "missing" / "lock"); }), Kind::creationLockUnavailable);
}

class CreationLockKeeperTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    sim::ManualQueue queue;
    sim::SimDisplaySystem system{queue};
    CreationLockKeeper keeper{dir / "lock"};
    // Plays the part of the records of created displays. The lookup reads this map at each call,
    // so a test can alter an entry between two releases and the keeper sees the new value.
    std::map<Uuid, CreationLockKeeper::Created> entries;

    CreationLockKeeper::Lookup lookup() {
        return [this](const Uuid& id) -> std::optional<CreationLockKeeper::Created> {
            auto it = entries.find(id);
            if (it == entries.end()) return std::nullopt;
            return it->second;
        };
    }
    // The lock is a temporary that is dropped at once, so a successful probe leaves the file free.
    // It opens the file anew and therefore conflicts with the keeper's lock inside this same
    // process.
    bool otherCanLock() {
        try {
            CreationLock::acquire(dir / "lock");
            return true;
        } catch (const WorkspaceFailure&) {
            return false;
        }
    }
};

TEST_F(CreationLockKeeperTest, HeldUntilEveryCreatedDisplayIsListedWithItsIdentity) {
    keeper.acquire();
    // A second real attempt would be refused with creationInProgress, so the keeper must notice
    // that it already holds the lock.
    keeper.acquire();  // one workspace holds at most one lock
    EXPECT_FALSE(otherCanLock());

    std::uint32_t serial = WorkspaceSerials::serialNumber(1, 0x4453, WorkspaceSerials::Mode::standard, 0, false);
    // The display gets the same product and serial as the entry below; the keeper compares the two
    // before it lets go.
    auto created = system.createVirtualDisplay({"Pelmora V1", 0x514E, 0x4453, serial, 3840, 2160, {509, 286}});
    Uuid id = Uuid::random(), gone = Uuid::random();
    entries[id] = {created->displayID(), 0x4453, serial};
    keeper.noteUnlisted(id);
    keeper.noteUnlisted(gone);  // lost its entry: forgotten

    keeper.releaseWhenListed(true, true, lookup(), system);  // a flow still runs
    EXPECT_TRUE(keeper.held());
    keeper.releaseWhenListed(false, false, lookup(), system);  // not listed, and not asked to look
    EXPECT_TRUE(keeper.held());
    EXPECT_EQ(keeper.unlisted(), std::set<Uuid>{id});
    keeper.releaseWhenListed(false, true, lookup(), system);  // not online yet
    EXPECT_TRUE(keeper.held());

    // The simulated system lists a new display only once its queue has run, which is why the look
    // just before found nothing.
    queue.runUntilIdle();  // the system lists it
    system.failOnlineListReads(1);
    keeper.releaseWhenListed(false, true, lookup(), system);  // unreadable list keeps everything
    EXPECT_TRUE(keeper.held());

    // Flipping one bit is enough to make the recorded serial differ from the one the system shows.
    // Being listed is thus not sufficient; restoring the serial is all it takes for the release to
    // go through.
    entries[id].serial ^= 4;  // listed, but not with the identity we gave it
    keeper.releaseWhenListed(false, true, lookup(), system);
    EXPECT_TRUE(keeper.held());
    entries[id].serial = serial;
    keeper.releaseWhenListed(false, true, lookup(), system);
    EXPECT_FALSE(keeper.held());
    EXPECT_TRUE(otherCanLock());
}

TEST_F(CreationLockKeeperTest, NothingUnlistedReleasesWithoutLooking) {
    keeper.acquire();
    // An unreadable list would keep the lock held, so the release below shows that with no display
    // outstanding the list is not needed.
    system.failOnlineListReads(5);
    keeper.releaseWhenListed(false, false, lookup(), system);
    EXPECT_FALSE(keeper.held());
    keeper.releaseWhenListed(false, true, lookup(), system);  // nothing held: nothing happens
    EXPECT_FALSE(keeper.held());
}

}  // namespace
}  // namespace quendrift::displays
