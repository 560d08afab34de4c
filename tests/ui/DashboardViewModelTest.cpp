// The dashboard shell's texts, colours, card order and prompts, worked out from snapshots.

#include "ui/DashboardViewModel.hpp"

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

// Baseline for the cases below: both permissions granted, the listener up, and no phone name,
// panel, notice or request. Cases copy it and change a few fields, so a different result comes
// from those fields.
DashboardSnapshot idle() {
    DashboardSnapshot s;
    s.captureAllowed = true;
    s.inputAllowed = true;
    s.listening = true;
    return s;
}

// The phone's name is set even when `panels` is 0, because a session counts as sharing before its
// first panel exists. Panel ids count from 1. Index 0 takes the first title and any later index
// the second, so sharing(2) gives two rows that can be told apart.
DashboardSnapshot sharing(std::size_t panels, bool listening = true) {
    auto s = idle();
    s.listening = listening;
    s.sharingName = "Phone";
    for (std::size_t i = 0; i < panels; ++i)
        s.sharedPanels.push_back({static_cast<std::int64_t>(i + 1), i == 0 ? "첫 화면" : "두 번째 화면", "Display", true});
    return s;
}

// Sharing outranks the listener: the row with the listener down expects the same header as one
// shared panel. The stop button's text changes only with the second panel, so zero panels and one
// panel share a label.
TEST(DashboardViewModel, HeaderShowsTheSharingListeningOrUnavailableState) {
    struct Case {
        const char* name;
        DashboardSnapshot snapshot;
        HeaderModel expected;
    };
    auto notListening = idle();
    notListening.listening = false;
    for (const auto& c : std::vector<Case>{
             {"idle, listening", idle(), {"로컬 연결 대기", ColourRole::tint, ColourRole::tint, false, ""}},
             {"idle, not listening", notListening, {"연결 불가", ColourRole::orange, ColourRole::primary, false, ""}},
             {"sharing no panel yet", sharing(0), {"공유 중", ColourRole::red, ColourRole::primary, true, "공유 종료"}},
             {"sharing one panel", sharing(1), {"공유 중", ColourRole::red, ColourRole::primary, true, "공유 종료"}},
             {"sharing two panels", sharing(2), {"공유 중", ColourRole::red, ColourRole::primary, true, "전체 공유 종료"}},
             {"sharing, listener down", sharing(1, false),
              {"공유 중", ColourRole::red, ColourRole::primary, true, "공유 종료"}},
         }) {
        // Names the table row in a failure message, since all rows run through the same assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(headerModel(c.snapshot), c.expected);
    }
}

TEST(DashboardViewModel, CardColumnPutsTheSourcePickerAboveActiveSharingWhileARequestWaits) {
    using enum Card;
    struct Case {
        const char* name;
        DashboardSnapshot snapshot;
        std::vector<Card> expected;
    };
    auto pending = idle();
    pending.approval = DashboardSnapshot::Request{DashboardSnapshot::Request::Kind::pairing, "Phone", ""};
    auto noticed = idle();
    noticed.notice = "화면 공유를 종료했습니다.";
    auto noCapture = idle();
    noCapture.captureAllowed = false;
    auto noInput = idle();
    noInput.inputAllowed = false;
    // Starts from the pending request and adds a notice and one missing permission, so this row
    // checks how the three optional positions rank against each other: notice, permissions, then
    // the source picker.
    auto everything = pending;
    everything.notice = "x";
    everything.inputAllowed = false;
    for (const auto& c : std::vector<Case>{
             {"idle", idle(), {activeSharing, sourceBelow, registration, workspace, settings}},
             {"request pending", pending, {sourceAbove, activeSharing, registration, workspace, settings}},
             {"a notice", noticed, {notice, activeSharing, sourceBelow, registration, workspace, settings}},
             {"capture missing", noCapture, {permissions, activeSharing, sourceBelow, registration, workspace, settings}},
             {"input missing", noInput, {permissions, activeSharing, sourceBelow, registration, workspace, settings}},
             {"all at once", everything,
              {notice, permissions, sourceAbove, activeSharing, registration, workspace, settings}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cardColumn(c.snapshot), c.expected);
    }
    // The two enumerators are one card in two positions. They must keep one object name, so that a
    // lookup by name finds the picker wherever the column puts it.
    EXPECT_EQ(cardObjectName(sourceAbove), cardObjectName(sourceBelow));
}

TEST(DashboardViewModel, RequestCardIsEmphasizedAndTitledByTheKindOfRequest) {
    using Kind = DashboardSnapshot::Request::Kind;
    struct Case {
        DashboardSnapshot::Request request;
        std::string title;
    };
    for (const auto& c : std::vector<Case>{
             {{Kind::pairing, "Phone", ""}, "휴대폰 등록 요청"},
             {{Kind::additionalPanel, "Phone", "두 번째 화면"}, "두 번째 화면 공유 요청"},
             {{Kind::share, "Phone", ""}, "화면 공유 요청"},
         }) {
        auto s = idle();
        s.approval = c.request;
        auto frame = requestCardFrame(s);
        // The frame is optional, so the test has to stop here before the dereferences below when
        // there is none.
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->title, c.title);
        EXPECT_EQ(frame->symbol, "hand.raised");
        EXPECT_TRUE(frame->emphasized);
    }
    // Without a waiting request there is no frame at all, rather than an empty or plain one.
    EXPECT_FALSE(requestCardFrame(idle()));
    // Every other card uses the plain frame.
    for (auto card : {Card::permissions, Card::sourceBelow, Card::activeSharing, Card::registration, Card::workspace,
                      Card::settings})
        EXPECT_FALSE(cardFrame(card)->emphasized);
}

// The Korean particle follows the name directly, as in "민수의 휴대폰의" or "Pelmora V2의". A space or
// quotation marks put around the name would fail the comparison. Whole prompts are compared, so
// the kind, button texts and destructive flag are pinned as well.
TEST(DashboardViewModel, PromptsJoinTheNameOfWhatTheyActOnWithoutASeparator) {
    DashboardSnapshot::Device device{"D1", "민수의 휴대폰"};
    DashboardSnapshot::WorkspaceDisplay display{"U1", "Pelmora V2"};
    struct Case {
        PromptModel actual;
        PromptModel expected;
    };
    for (const auto& c : std::vector<Case>{
             {unregisterPrompt(device),
              {PromptModel::Kind::unregisterDevice, "휴대폰 등록을 해제할까요?",
               "민수의 휴대폰의 연결이 종료됩니다. 다시 쓰려면 페어링하세요.", "등록 해제", true, "취소"}},
             {systemSoundPrompt(device),
              {PromptModel::Kind::rememberSystemAudio, "이 기기에 컴퓨터 전체 소리를 항상 허용할까요?",
               "민수의 휴대폰에서 화면 공유가 승인된 연결을 열면 앱 소리와 알림음이 자동으로 전달됩니다.", "항상 허용",
               false, "취소"}},
             {removeDisplayPrompt(display),
              {PromptModel::Kind::removeDisplay, "가상 화면 제거",
               "Pelmora V2의 공유가 종료됩니다. 컴퓨터는 남아 있는 화면에 열린 창도 다른 화면으로 옮길 수 있습니다.",
               "Pelmora V2 제거", true, "취소"}},
             {removeAllDisplaysPrompt(),
              {PromptModel::Kind::removeAllDisplays, "가상 화면을 모두 제거할까요?",
               "Pelmora가 만든 화면의 공유를 종료합니다. 컴퓨터는 열린 창을 남은 화면에 다시 배치할 수 있습니다.",
               "모두 제거", true, "취소"}},
         })
        EXPECT_EQ(c.actual, c.expected);
}

// A colour without an opacity has six digits. With one, the alpha byte comes first: 0.08 × 255 =
// 20.4 gives 14 in hexadecimal, and 0.24 × 255 = 61.2 gives 3d. An explicit 1.0 still writes its
// ff.
TEST(DashboardViewModel, ColoursCarryTheirOpacityAndSymbolsMapOnlyToBundledIcons) {
    EXPECT_EQ(colourHex(ColourRole::tint), "#0068ff");
    EXPECT_EQ(colourHex(ColourRole::tint, 0.08), "#140068ff");
    EXPECT_EQ(colourHex(ColourRole::tint, 0.24), "#3d0068ff");
    EXPECT_EQ(colourHex(ColourRole::red, 1.0), "#ffff3b30");
    EXPECT_EQ(colourHex(ColourRole::red, 7.0), "#ffff3b30");  // clamped

    EXPECT_EQ(symbolResource("gearshape"), ":/quendrift/icons/gearshape.svg");
    // A name outside the known set must never become part of a resource path. The last entry
    // begins with a known name, so matching by prefix would not be enough.
    for (const char* unknown : {"", "no.such.symbol", "../../etc/passwd", "gearshape/../x"})
        EXPECT_EQ(symbolResource(unknown), ":/quendrift/icons/generic.svg") << unknown;
}

TEST(DashboardViewModel, PanelRowsShowEachSharedPanelWithItsState) {
    auto s = sharing(2);
    // Only the second panel stops publishing, which shows that the state is worked out per row and
    // not for the whole session.
    s.sharedPanels[1].publishing = false;
    EXPECT_EQ(panelRows(s), (std::vector<PanelRow>{{"첫 화면 · Display", "공유 중"}, {"두 번째 화면 · Display", "연결 중"}}));
    EXPECT_TRUE(panelRows(idle()).empty());
}

}  // namespace
}  // namespace quendrift::ui
