// The owner of a C library's resource releases it exactly once, with the library's own function, and
// only what it holds: the release that takes the pointer's address gets it, a `void*` release gets
// the pointer itself, and an object handed out through an argument is adopted.

#include "platform/Owned.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quendrift::platform {
namespace {

struct Resource {
    int id = 0;
};

std::vector<int> released;

// The three shapes of release function C libraries use.
void releaseResource(Resource* resource) {
    released.push_back(resource->id);
    delete resource;
}
void releaseByAddress(Resource** resource) {
    released.push_back((*resource)->id);
    delete *resource;
    *resource = nullptr;
}
void releaseUntyped(void* resource) { releaseResource(static_cast<Resource*>(resource)); }

// A maker that hands its object out through an argument, as many C libraries do.
int make(int id, Resource** out) {
    *out = new Resource{id};
    return 0;
}

class OwnedTest : public ::testing::Test {
protected:
    void SetUp() override { released.clear(); }
};

TEST_F(OwnedTest, EachShapeOfReleaseRunsOnceWhereverTheOwnerWasMoved) {
    {
        Owned<Resource, releaseResource> plain(new Resource{1});
        Owned<Resource, releaseByAddress> byAddress(new Resource{2});
        Owned<Resource, releaseUntyped> untyped(new Resource{3});
        auto moved = std::move(plain);
        EXPECT_TRUE(released.empty()) << "a move releases nothing";
    }
    // In the reverse order of the owners' declarations: the one moved into goes first.
    EXPECT_EQ(released, (std::vector<int>{1, 3, 2}));

    Owned<Resource, releaseResource> empty;
    empty.reset();
    EXPECT_EQ(released.size(), 3u) << "nothing held, nothing released";
}

TEST_F(OwnedTest, AnObjectHandedOutThroughAnArgumentIsAdoptedAndAnEarlierOneReleased) {
    Owned<Resource, releaseResource> owner(new Resource{1});
    ASSERT_EQ(make(2, outParam(owner)), 0);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->id, 2);
    EXPECT_EQ(released, (std::vector<int>{1}));
    owner.reset();
    EXPECT_EQ(released, (std::vector<int>{1, 2}));
}

TEST_F(OwnedTest, ATransferLetsGoWithoutReleasing) {
    Owned<Resource, releaseResource> owner(new Resource{1});
    Resource* handed = owner.release();
    EXPECT_TRUE(released.empty());
    releaseResource(handed);  // the receiving library's side
}

}  // namespace
}  // namespace quendrift::platform
