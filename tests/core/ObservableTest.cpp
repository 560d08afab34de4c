/*
 * Checks that an observable value tells its own observers and those of its owner about an
 * assignment before the value changes, and that a callback lives only as long as its subscription.
 */
#include "core/Observable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendrift {
namespace {

TEST(Observable, AnnouncesEveryAssignmentBeforeTheValueChanges) {
    ChangeAnnouncer owner;
    Observable<std::string> notice(owner);
    std::vector<std::string> seen;
    int ownerAnnouncements = 0;
    auto whole = owner.observe([&] { ++ownerAnnouncements; });
    // Reading notice inside the callback still gives the old value, so the first entry is an empty
    // text, then the arrow and "a".
    auto one = notice.observe([&](const std::string& next) { seen.push_back(*notice + "->" + next); });

    notice = "a";
    notice = "a";  // equal values are announced too
    EXPECT_FALSE(notice.setIfChanged("a"));
    EXPECT_TRUE(notice.setIfChanged("b"));
    EXPECT_EQ(seen, (std::vector<std::string>{"->a", "a->a", "a->b"}));
    // Two assignments and the one setIfChanged that changed something; the refused one announces
    // nothing.
    EXPECT_EQ(ownerAnnouncements, 3);
    EXPECT_EQ(notice.get(), "b");
}

TEST(Observable, DroppingASubscriptionEndsItsCallbacksEvenDuringADelivery) {
    ChangeAnnouncer owner;
    Observable<int> value(owner);
    int first = 0, second = 0;
    Subscription secondSubscription;
    // This observer is registered first and is called first, so the second is gone before its turn
    // comes.
    auto firstSubscription = value.observe([&](int) {
        ++first;
        secondSubscription.reset();  // the second observer goes away during the delivery
    });
    secondSubscription = value.observe([&](int) { ++second; });
    value = 1;
    value = 2;
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
    firstSubscription.reset();
    value = 3;
    EXPECT_EQ(first, 2);
}

}  // namespace
}  // namespace quendrift
