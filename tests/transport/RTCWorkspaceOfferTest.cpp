/*
 * Checks how a JSON offer becomes an RTCWorkspaceOffer or is refused as a whole. Tests after the
 * first are tables of rows: each row carries an offer, the directOnly flag and a check, and
 * parses() runs RTCWorkspaceOffer::parse on it and either expects no value or hands the result to
 * the check. Rows about the second panel start from second(), which supplies the fields that panel
 * needs. The tables keep two kinds of bad input apart: some fields make the whole offer invalid,
 * others only leave a feature off or a number at its default. No state passes from one row to the
 * next.
 */
#include "transport/RTCWorkspaceOffer.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quendrift {
namespace {

using Mode = VirtualDisplayWorkspaceTypes::Mode;
// Written in lower case, so that the upper-case row further down differs from it in case alone and
// shows that the text is not normalised.
constexpr const char* uuidText = "6f1c2b9e-3a4d-4c5e-9f00-112233445566";

// Rows are brace lists in field order. A trailing {} gives an empty function, which is how a row
// says that the offer must be refused; leaving a check out by mistake therefore also asks for a
// refusal.
struct Case {
    const char* name;
    Json offer;
    bool directOnly;
    std::function<void(const RTCWorkspaceOffer&)> check;  // empty: the offer is refused
};

void parses(const Case& c) {
    // The checks are lambdas called from this one place, so without the trace a failure would not
    // tell which row it came from.
    SCOPED_TRACE(c.name);
    auto parsed = RTCWorkspaceOffer::parse(c.offer, c.directOnly);
    if (!c.check) {
        EXPECT_FALSE(parsed.has_value());
        return;
    }
    // A failed ASSERT leaves only this function, so the optional below is never dereferenced empty
    // and the caller's loop still goes on to the next row.
    ASSERT_TRUE(parsed.has_value());
    c.check(*parsed);
}

// Builds a valid offer for panel 2 and lays the row's fields over it. Keys can be added or
// replaced but not removed, which is why the row without a workspace writes its whole object out.
Json second(Json extra = Json::object()) {
    Json offer = {{"display", 2}, {"workspace", uuidText}};
    // On equal keys the value from extra wins: second({{"workspace", 7}}) ends as display 2 with
    // workspace 7, so a row can spoil one field and keep the rest valid.
    offer.update(extra);
    return offer;
}

TEST(RTCWorkspaceOfferTest, EmptyOfferGivesThePlainFirstPanel) {
    // The defaults must not depend on directOnly, since an offer that asks for nothing has nothing
    // to be denied.
    for (bool direct : {true, false}) {
        auto offer = RTCWorkspaceOffer::parse(Json::object(), direct);
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->panel, WorkspacePanel::primary);
        EXPECT_FALSE(offer->workspace);
        EXPECT_EQ(offer->panelCount, 1);
        EXPECT_EQ(offer->framesPerSecond, 30);
        EXPECT_FALSE(offer->wideMode);
        EXPECT_EQ(offer->displayCreation, WorkspacePanel::DisplayCreation::notRequested());
        for (bool flag : {offer->dynamic, offer->extendedDirectGathering, offer->supportsReadyRequest,
                          offer->supportsH264WindowPosition, offer->supportsAppAudio, offer->supportsAppAudioAutoListen,
                          offer->supportsAppAudioHandoff, offer->supportsPanelAppAudio,
                          offer->supportsIndependentPanelAudio, offer->supportsWorkspaceSystemAudio, offer->wideMirror,
                          offer->wideNativeVideo, offer->acceptsViewShortcut})
            EXPECT_FALSE(flag);
    }
    // An empty array is refused although an empty object is accepted: absent fields have defaults,
    // but the offer itself has to be an object.
    EXPECT_FALSE(RTCWorkspaceOffer::parse(Json::array(), true));
}

// Panel and workspace must agree. Panel 2 needs directOnly and a UUID string, while the first
// panel must not carry the workspace key at all, so even a null there refuses the offer. A missing
// display and display 1 both mean the first panel.
TEST(RTCWorkspaceOfferTest, PanelAndWorkspace) {
    // Numbers count by value and not by how they are written: 2.0 is panel 2, 1.5 is refused, and
    // true is not taken as 1. 2147483648 is one more than a signed 32-bit integer holds, so a
    // parser that narrowed it before checking would see a different number.
    const std::vector<Case> cases{
        {"panel 2 without directOnly", second(), false, {}},
        {"panel 2 with its workspace", second(), true,
         [](const RTCWorkspaceOffer& o) {
             EXPECT_EQ(o.panel, WorkspacePanel::second);
             EXPECT_EQ(o.workspace, uuidText);
         }},
        {"workspace kept as received, upper case", second({{"workspace", "6F1C2B9E-3A4D-4C5E-9F00-112233445566"}}), true,
         [](const RTCWorkspaceOffer& o) { EXPECT_EQ(o.workspace, "6F1C2B9E-3A4D-4C5E-9F00-112233445566"); }},
        {"panel 2.0 is panel 2", second({{"display", 2.0}}), true,
         [](const RTCWorkspaceOffer& o) { EXPECT_EQ(o.panel, WorkspacePanel::second); }},
        {"display true", {{"display", true}}, true, {}},
        {"display 0", {{"display", 0}}, true, {}},
        {"display 1.5", {{"display", 1.5}}, true, {}},
        {"display as text", {{"display", "2"}}, true, {}},
        {"display beyond 32 bits", second({{"display", 2147483648LL}}), true, {}},
        {"panel 2 without workspace", {{"display", 2}}, true, {}},
        {"panel 2 with a workspace that is no UUID", second({{"workspace", "not-a-uuid"}}), true, {}},
        {"panel 2 with a numeric workspace", second({{"workspace", 7}}), true, {}},
        {"first panel with a workspace", {{"workspace", uuidText}}, true, {}},
        {"first panel with a null workspace", {{"workspace", nullptr}}, true, {}},
        {"display 1 is the first panel", {{"display", 1}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_EQ(o.panel, WorkspacePanel::primary); }},
        {"second panel ignores panel count and dynamic", second({{"workspacePanels", 3}, {"workspaceDynamic", true}}),
         true,
         [](const RTCWorkspaceOffer& o) {
             // Three panels and a dynamic workspace were asked for under directOnly, which the
             // first panel would get. Here they are dropped without refusing the offer.
             EXPECT_EQ(o.panelCount, 1);
             EXPECT_FALSE(o.dynamic);
         }},
    };
    for (const auto& c : cases) parses(c);
}

// Unlike display, a bad panel count never refuses the offer; it falls back to 1. The ceiling is 4,
// so 9 gives 4, 3.0 gives 3, and 2.5, -3 and true each give 1.
TEST(RTCWorkspaceOfferTest, PanelCountDynamicAndReadyRequests) {
    // Returns a check for one expected count. The number is captured by value because the returned
    // lambda is called long after this call has ended.
    auto count = [](std::int64_t expected) {
        return [expected](const RTCWorkspaceOffer& o) { EXPECT_EQ(o.panelCount, expected); };
    };
    // Ready requests need the flag as JSON true plus one sign of a shared workspace: a count of 2
    // or more, a dynamic workspace, or being the second panel. Each of the three is tried without
    // the other two, so losing one of them fails its own row.
    const std::vector<Case> cases{
        {"9 panels capped at 4", {{"workspacePanels", 9}}, true, count(4)},
        {"1 panel", {{"workspacePanels", 1}}, true, count(1)},
        {"3 panels without directOnly", {{"workspacePanels", 3}}, false, count(1)},
        {"true is no count", {{"workspacePanels", true}}, true, count(1)},
        {"2.5 is no count", {{"workspacePanels", 2.5}}, true, count(1)},
        {"3.0 counts as 3", {{"workspacePanels", 3.0}}, true, count(3)},
        {"negative count", {{"workspacePanels", -3}}, true, count(1)},
        {"dynamic only as JSON true", {{"workspaceDynamic", 1}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.dynamic); }},
        {"dynamic not without directOnly", {{"workspaceDynamic", true}}, false,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.dynamic); }},
        {"ready requests need a workspace of several panels", {{"workspaceReadyRequest", true}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.supportsReadyRequest); }},
        {"ready requests with two panels", {{"workspaceReadyRequest", true}, {"workspacePanels", 2}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_TRUE(o.supportsReadyRequest); }},
        {"ready requests with a dynamic workspace", {{"workspaceReadyRequest", true}, {"workspaceDynamic", true}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_TRUE(o.supportsReadyRequest); }},
        {"ready requests on a second panel", second({{"workspaceReadyRequest", true}}), true,
         [](const RTCWorkspaceOffer& o) { EXPECT_TRUE(o.supportsReadyRequest); }},
        {"ready requests only as JSON true", second({{"workspaceReadyRequest", 1}}), true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.supportsReadyRequest); }},
    };
    for (const auto& c : cases) parses(c);
}

// Here contradictions refuse the offer instead of being ignored. Display creation and wide modes
// are for a fresh second panel, exclude each other, and a portrait preset is valid only together
// with creation.
TEST(RTCWorkspaceOfferTest, DisplayCreationAndWideModes) {
    // The preset name comes from Mode's own list, so the rows hold whatever the first preset is
    // called. It is copied into a string that outlives the table, because one check refers to it
    // by reference.
    const std::string wide = std::string(*Mode::widePresets().front().widePreset());
    // Strictness differs by field. workspaceCreateDisplay given as 1 refuses the offer, whereas
    // workspaceWideMirror given as "true" only leaves the mirror off. For a wide mode, resume must
    // be absent or false; 1 counts as a resume even though it is not JSON true.
    const std::vector<Case> cases{
        {"create a display on panel 2", second({{"workspaceCreateDisplay", true}}), true,
         [](const RTCWorkspaceOffer& o) {
             // With no portrait preset named, creation falls to the standard mode; the next row
             // names 1080x1920 and gets the portrait one.
             EXPECT_EQ(o.displayCreation, WorkspacePanel::DisplayCreation::createDisplay(Mode::standard));
         }},
        {"create a portrait display", second({{"workspaceCreateDisplay", true}, {"workspacePortraitMode", "1080x1920"}}),
         true,
         [](const RTCWorkspaceOffer& o) {
             EXPECT_EQ(o.displayCreation, WorkspacePanel::DisplayCreation::createDisplay(Mode::portrait));
         }},
        {"portrait preset without creation", second({{"workspacePortraitMode", "1080x1920"}}), true, {}},
        {"unknown portrait preset", second({{"workspaceCreateDisplay", true}, {"workspacePortraitMode", "1920x1080"}}),
         true, {}},
        {"create on the first panel", {{"workspaceCreateDisplay", true}}, true, {}},
        {"create on a resume", second({{"workspaceCreateDisplay", true}, {"resume", true}}), true, {}},
        {"create given as 1", second({{"workspaceCreateDisplay", 1}}), true, {}},
        {"create together with a wide mode", second({{"workspaceCreateDisplay", true}, {"workspaceWideMode", wide}}),
         true, {}},
        {"wide mode on panel 2", second({{"workspaceWideMode", wide}, {"workspaceWideMirror", true}}), true,
         [&](const RTCWorkspaceOffer& o) {
             // Guards the dereference below; a failure ends only this check.
             ASSERT_TRUE(o.wideMode);
             EXPECT_EQ(o.wideMode->widePreset(), wide);
             EXPECT_TRUE(o.wideMirror);
         }},
        {"wide mirror only as JSON true", second({{"workspaceWideMode", wide}, {"workspaceWideMirror", "true"}}), true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.wideMirror); }},
        {"wide mode on the first panel", {{"workspaceWideMode", wide}}, true, {}},
        {"wide mode with resume true", second({{"workspaceWideMode", wide}, {"resume", true}}), true, {}},
        {"wide mode with resume 1 (not fresh)", second({{"workspaceWideMode", wide}, {"resume", 1}}), true, {}},
        {"wide mode with resume false", second({{"workspaceWideMode", wide}, {"resume", false}}), true,
         [](const RTCWorkspaceOffer& o) { EXPECT_TRUE(o.wideMode); }},
        {"wide preset that names no mode", second({{"workspaceWideMode", "1x1"}}), true, {}},
        {"wide preset that is no string", second({{"workspaceWideMode", 3440}}), true, {}},
        {"wide mirror without wide mode", second({{"workspaceWideMirror", true}}), true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.wideMirror); }},
    };
    for (const auto& c : cases) parses(c);
}

// Unsupported values in these fields switch a feature off and leave the offer valid, so every row
// has a check. Most features also need directOnly, and several audio features build on one
// another.
TEST(RTCWorkspaceOfferTest, VideoViewAndAudioFeatures) {
    // Frame rates other than the supported one fall back: 60 stays 60 under directOnly, while 45
    // gives 30. App audio on the first panel comes from "pcm-v1" on a fresh offer or from
    // auto-listen, and the second way also works on a resume. System audio needs app audio, panel
    // audio and independent audio together; removing app or panel audio turns it off.
    const std::vector<Case> cases{
        {"native wide video on panel 2 without a wide mode", second({{"workspaceWideVideo", "native"}}), true,
         [](const RTCWorkspaceOffer& o) { EXPECT_TRUE(o.wideNativeVideo); }},
        {"native wide video on panel 1", {{"workspaceWideVideo", "native"}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.wideNativeVideo); }},
        {"60 frames", {{"workspaceVideoFrames", 60}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_EQ(o.framesPerSecond, 60); }},
        {"60 frames without directOnly", {{"workspaceVideoFrames", 60}}, false,
         [](const RTCWorkspaceOffer& o) { EXPECT_EQ(o.framesPerSecond, 30); }},
        {"45 frames", {{"workspaceVideoFrames", 45}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_EQ(o.framesPerSecond, 30); }},
        {"view shortcut as 1", {{"viewShortcut", 1}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.acceptsViewShortcut); }},
        {"view shortcut", {{"viewShortcut", true}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_TRUE(o.acceptsViewShortcut); }},
        {"window positions", {{"windowPosition", "h264-sei-v1"}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_TRUE(o.supportsH264WindowPosition); }},
        {"window positions without directOnly", {{"windowPosition", "h264-sei-v1"}}, false,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.supportsH264WindowPosition); }},
        {"another window-position scheme", {{"windowPosition", "h265-sei-v1"}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.supportsH264WindowPosition); }},
        {"extended gathering", {{"extendedDirectGathering", true}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_TRUE(o.extendedDirectGathering); }},
        {"extended gathering without directOnly", {{"extendedDirectGathering", true}}, false,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.extendedDirectGathering); }},
        {"auto-listen alone gives app audio", {{"appAudioAutoListen", true}}, true,
         [](const RTCWorkspaceOffer& o) {
             // appAudio is absent from this offer, so the second expectation shows that
             // auto-listen switches app audio on by itself.
             EXPECT_TRUE(o.supportsAppAudioAutoListen);
             EXPECT_TRUE(o.supportsAppAudio);
         }},
        {"app audio on a fresh first panel", {{"appAudio", "pcm-v1"}, {"appAudioHandoff", true}}, true,
         [](const RTCWorkspaceOffer& o) {
             EXPECT_TRUE(o.supportsAppAudio);
             EXPECT_TRUE(o.supportsAppAudioHandoff);
         }},
        {"app audio on a resume", {{"appAudio", "pcm-v1"}, {"resume", true}, {"appAudioHandoff", true}}, true,
         [](const RTCWorkspaceOffer& o) {
             // Same fields as the row before plus a resume: the format alone no longer gives app
             // audio, and the handoff goes with it.
             EXPECT_FALSE(o.supportsAppAudio);
             EXPECT_FALSE(o.supportsAppAudioHandoff);
         }},
        {"auto-listen on a resume", {{"appAudioAutoListen", true}, {"resume", true}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_TRUE(o.supportsAppAudio); }},
        {"another audio format", {{"appAudio", "opus"}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.supportsAppAudio); }},
        {"app audio on panel 2 needs panel audio", second({{"appAudio", "pcm-v1"}}), true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.supportsAppAudio); }},
        {"auto-listen is for the first panel only", second({{"appAudioAutoListen", true}}), true,
         [](const RTCWorkspaceOffer& o) {
             // On the second panel auto-listen is dropped, and so it cannot bring app audio with
             // it as it does on the first.
             EXPECT_FALSE(o.supportsAppAudioAutoListen);
             EXPECT_FALSE(o.supportsAppAudio);
         }},
        {"panel audio on panel 2", second({{"appAudio", "pcm-v1"}, {"appAudioPanels", true}}), true,
         [](const RTCWorkspaceOffer& o) {
             // appAudioPanels is what lets the second panel have app audio; the same format
             // without it gave none two rows earlier.
             EXPECT_TRUE(o.supportsPanelAppAudio);
             EXPECT_TRUE(o.supportsAppAudio);
         }},
        {"independent audio needs panel audio", {{"independentPanelAudio", true}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.supportsIndependentPanelAudio); }},
        {"system audio with everything it needs",
         {{"appAudio", "pcm-v1"}, {"appAudioPanels", true}, {"independentPanelAudio", true}, {"workspaceSystemAudio", true}},
         true, [](const RTCWorkspaceOffer& o) { EXPECT_TRUE(o.supportsWorkspaceSystemAudio); }},
        {"system audio without panel audio",
         {{"appAudio", "pcm-v1"}, {"independentPanelAudio", true}, {"workspaceSystemAudio", true}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.supportsWorkspaceSystemAudio); }},
        {"system audio without app audio",
         {{"appAudioPanels", true}, {"independentPanelAudio", true}, {"workspaceSystemAudio", true}}, true,
         [](const RTCWorkspaceOffer& o) { EXPECT_FALSE(o.supportsWorkspaceSystemAudio); }},
        {"no audio without directOnly", {{"appAudio", "pcm-v1"}, {"appAudioAutoListen", true}, {"appAudioPanels", true}},
         false,
         [](const RTCWorkspaceOffer& o) {
             // Without directOnly all three requests are dropped, including auto-listen, which
             // would otherwise be enough for app audio.
             EXPECT_FALSE(o.supportsAppAudio);
             EXPECT_FALSE(o.supportsAppAudioAutoListen);
             EXPECT_FALSE(o.supportsPanelAppAudio);
         }},
    };
    for (const auto& c : cases) parses(c);
}

}  // namespace
}  // namespace quendrift
