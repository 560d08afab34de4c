// The picture gate between a capture stream and its encoder, on a clock the test moves.

#include "platform/PictureGate.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quendrift::platform {
namespace {

class PictureGateTest : public ::testing::Test {
protected:
    double now = 100;
    PictureGate gate{[this] { return now; }};
};

TEST_F(PictureGateTest, OpensWhenEveryPictureIsDoneAndTellsItsListenerOnce) {
    int told = 0;
    gate.setListener([&] { ++told; });
    EXPECT_TRUE(gate.isOpen());
    gate.shut();
    gate.shut();  // a picture sent again while the encoder works
    gate.open();
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(told, 0);
    gate.open();
    EXPECT_TRUE(gate.isOpen());
    EXPECT_EQ(told, 1);
    gate.open();  // one open too many changes nothing
    EXPECT_TRUE(gate.isOpen());
    EXPECT_EQ(told, 1);
}

// A stream whose pictures take `lead` to read and convert may start that long before the one picture
// in the encoder is expected to be done, never while another waits, and never on a clock that stands.
TEST_F(PictureGateTest, AdmitsAPictureThatWouldBeReadyAsTheEncoderIs) {
    gate.shut();
    EXPECT_FALSE(gate.admits(1)) << "nothing known of the encoder yet";
    now += 0.030;
    gate.open();  // it took 30 ms

    gate.shut();
    ASSERT_TRUE(gate.secondsToOpening());
    EXPECT_NEAR(*gate.secondsToOpening(), 0.030, 1e-9);
    now += 0.020;
    EXPECT_FALSE(gate.admits(0.005));
    EXPECT_TRUE(gate.admits(0.011));
    gate.shut();  // that picture, read early, waits for the encoder
    EXPECT_FALSE(gate.admits(1)) << "one picture waits already";
    EXPECT_FALSE(gate.secondsToOpening());
    now += 0.010;
    gate.open();  // the first is done on time; the waiting one starts now
    EXPECT_NEAR(*gate.secondsToOpening(), 0.030, 1e-9);
    now += 0.050;
    gate.open();
    EXPECT_TRUE(gate.isOpen());
    EXPECT_FALSE(gate.secondsToOpening());

    PictureGate frozen([] { return 5.0; });
    frozen.shut();
    frozen.open();
    frozen.shut();
    EXPECT_FALSE(frozen.admits(1)) << "a picture that took no time tells nothing";
}

}  // namespace
}  // namespace quendrift::platform
