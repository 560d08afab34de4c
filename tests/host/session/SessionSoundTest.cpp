// One session's sound on its own: which scope a share starts with and whether it counts as the
// remembered one, and what switching the sound off leaves.

#include "host/session/SessionSound.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

// The flag follows from comparing the two scopes, not from where the scope came from: asking for
// the very scope that is remembered (screen and screen) counts as using the remembered one, while
// editor asked over a remembered screen does not.
TEST(SessionSound, AShareStartsWithTheScopeAskedForElseTheRememberedOne) {
    const auto screen = AppAudioScope::system(1);
    const auto editor = AppAudioScope::application(7, 70, "Editor");
    struct Case {
        const char* name;
        std::optional<AppAudioScope> asked, remembered, scope;
        bool usesRemembered;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, false},
        {"asked only", editor, std::nullopt, editor, false},
        {"remembered only", std::nullopt, screen, screen, true},
        {"asked differs from remembered", editor, screen, editor, false},
        {"asked is the remembered one", screen, screen, screen, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, so that neither the scope nor the flag of one case carries
        // over into the next.
        SessionSound sound;
        sound.allowAtStart(c.asked, c.remembered);
        EXPECT_EQ(sound.scope(), c.scope);
        EXPECT_EQ(sound.usesRemembered(), c.usesRemembered);
    }
}

// The computer's lack of sound outlives the share's permission, so switchOff clears scope,
// remembered flag and epoch but must leave unavailable standing.
TEST(SessionSound, SwitchingOffEndsTheListeningButRemembersThatTheComputerHasNoSound) {
    SessionSound sound;
    sound.allow(AppAudioScope::system(1), true);
    sound.listen(Uuid::random());
    sound.markUnavailable();
    sound.switchOff();
    EXPECT_FALSE(sound.allowed());
    EXPECT_FALSE(sound.usesRemembered());
    EXPECT_FALSE(sound.listening());
    EXPECT_FALSE(sound.epoch());
    EXPECT_TRUE(sound.unavailable());
    // Numbering starts at 1, and each call uses up a number.
    EXPECT_EQ(sound.nextSequence(), 1u);
    EXPECT_EQ(sound.nextSequence(), 2u);
}

}  // namespace
}  // namespace quendrift
