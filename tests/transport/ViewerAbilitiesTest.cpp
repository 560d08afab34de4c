// What a LAN viewer's "connect" declares, read for the first panel and for further panels.

#include "transport/ViewerAbilities.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quendrift {
namespace {

// Feeds "connect" messages to ViewerAbilities::readConnect and checks the flags and video profile
// it leaves behind. The result depends on three inputs together: the message, whether the panel is
// the first or a further one, and whether the connection is fresh or resumed. A table covers the
// sound flags, one test reads twice into the same object, and the last covers video and panels on
// demand.
const WorkspacePanel second = WorkspacePanel::second;

// The sound flags in declaration order, compared as one value so that a case names every flag.
struct Sound {
    // An empty initializer means that all six flags are false, which is how the table writes "no
    // sound at all".
    bool appAudio, autoListen, handoff, panel, independent, system;
    bool operator==(const Sound&) const = default;
};

// The values are matched to Sound by position, and since all are bool, a swapped pair would still
// compile. Keep this order, the fields of Sound and the table's rows in step.
Sound soundOf(const ViewerAbilities& a) {
    return {a.appAudio, a.appAudioAutoListen, a.appAudioHandoff, a.panelAppAudio, a.independentPanelAudio,
            a.workspaceSystemAudio};
}

TEST(ViewerAbilities, SoundFollowsPanelAndResume) {
    struct Case {
        const char* name;
        Json message;
        WorkspacePanel panel;
        // False stands for a resumed connection.
        bool fresh;
        Sound expected;
    };
    // On the first panel, a true listening flag outweighs "appAudio": false, so the second row
    // expects the sound, listening and handoff all true. On a resume "appAudio" alone gives
    // nothing. A further panel needs both "appAudio" and "appAudioPanels" to take sound; when
    // resumed it keeps just the panel flag, the fourth value. The number 1 and the string "true"
    // do not count as true.
    const std::vector<Case> cases = {
        {"nothing declared", Json::object(), WorkspacePanel::primary, true, {}},
        {"listening implies taking the sound",
         {{"appAudioAutoListen", true}, {"appAudio", false}, {"appAudioHandoff", true}},
         WorkspacePanel::primary, true, {true, true, true, false, false, false}},
        {"listening on a resume", {{"appAudioAutoListen", true}}, WorkspacePanel::primary, false,
         {true, true, false, false, false, false}},
        {"declined listening on a resume takes no sound", {{"appAudioAutoListen", false}, {"appAudio", true}},
         WorkspacePanel::primary, false, {}},
        {"a resume without the listening flag takes no sound", {{"appAudio", true}}, WorkspacePanel::primary, false,
         {}},
        {"handoff only with the sound", {{"appAudioHandoff", true}}, WorkspacePanel::primary, true, {}},
        {"only strict Booleans", {{"appAudio", 1}, {"appAudioPanels", "true"}}, WorkspacePanel::primary, true, {}},
        {"independent panels need panel sound", {{"independentPanelAudio", true}}, WorkspacePanel::primary, true, {}},
        {"system sound on the first panel",
         {{"appAudio", true}, {"appAudioPanels", true}, {"independentPanelAudio", true}, {"workspaceSystemAudio", true}},
         WorkspacePanel::primary, true, {true, false, false, true, true, true}},
        {"a further panel ignores listening", {{"appAudioAutoListen", true}, {"appAudioPanels", true}, {"appAudio", true}},
         second, true, {true, false, false, true, false, false}},
        {"a further panel takes sound only with panel sound", {{"appAudio", true}}, second, true, {}},
        {"a further panel never takes the system's sound",
         {{"appAudio", true}, {"appAudioPanels", true}, {"independentPanelAudio", true}, {"workspaceSystemAudio", true}},
         second, true, {true, false, false, true, true, false}},
        {"a resumed further panel takes no sound", {{"appAudio", true}, {"appAudioPanels", true}}, second, false,
         {false, false, false, true, false, false}},
    };
    for (const auto& c : cases) {
        ViewerAbilities abilities;
        // Each case reads into a new object, so no flag can carry over from the row before.
        abilities.readConnect(c.message, c.panel, c.fresh);
        EXPECT_EQ(soundOf(abilities), c.expected) << c.name;
    }
}

TEST(ViewerAbilities, AReadingReplacesEverySoundFlagOfTheLastOne) {
    ViewerAbilities abilities;
    abilities.readConnect({{"appAudioAutoListen", true}, {"appAudioPanels", true}}, WorkspacePanel::primary, true);
    // Makes sure there is something to clear; otherwise the empty message below would prove
    // nothing.
    ASSERT_TRUE(abilities.appAudio);
    abilities.readConnect(Json::object(), second, false);
    EXPECT_EQ(soundOf(abilities), Sound{});
}

TEST(ViewerAbilities, VideoAndOnDemandPanelsByPanel) {
    ViewerAbilities first;
    // The first panel describes its video in a "video" object, which selects a desktop profile
    // with the height it asked for.
    first.readConnect({{"video", {{"height", 1440}, {"fps", 60}, {"bitrate", 20'000'000}, {"codec", "hevc"}}},
                       {"workspaceDynamic", true}},
                      WorkspacePanel::primary, true);
    EXPECT_TRUE(first.videoProfile.desktop);
    EXPECT_EQ(first.videoProfile.maxHeight, 1440);
    EXPECT_TRUE(first.dynamicWorkspace);

    ViewerAbilities further;
    further.readConnect({{"workspaceWideVideo", "native"}, {"workspaceVideoFrames", 60}, {"workspaceDynamic", true}},
                        second, true);
    // A further panel is read from the workspace keys instead: "native" with 60 frames gives the
    // wide mobile profile at 60.
    EXPECT_EQ(further.videoProfile, VideoProfile::mobileWide.atFramesPerSecond(60));
    EXPECT_FALSE(further.dynamicWorkspace) << "only the first panel asks for panels on demand";

    ViewerAbilities plain;
    // No frame count is sent here, so the expected rate falls back to 30, and "scaled" gives the
    // ordinary mobile profile.
    plain.readConnect({{"workspaceWideVideo", "scaled"}}, second, true);
    EXPECT_EQ(plain.videoProfile, VideoProfile::mobile.atFramesPerSecond(30));
}

}  // namespace
}  // namespace quendrift
