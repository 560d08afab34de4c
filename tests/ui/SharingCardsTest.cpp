// The approval card, the source picker, the sharing card and the registration card, worked out from
// snapshots: texts, which controls show, which are enabled and what each decision answers.

#include "ui/SharingCards.hpp"

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

using Kind = DashboardSnapshot::Request::Kind;
using Sound = RequestDecision::Sound;

// Baseline for the tables below: both permissions and the listener are on, while nothing is
// shared, picked or waiting. A row edits a fresh copy, so what it expects follows from its own
// change and not from an earlier row.
DashboardSnapshot idle() {
    DashboardSnapshot s;
    // Set by hand because the enabled states tested here hang on them: without captureAllowed the
    // picker is disabled, without inputAllowed the approve button is, and without listening the
    // create button is.
    s.captureAllowed = s.inputAllowed = s.listening = true;
    return s;
}

// The fixed key "K" lets a test see that the card carries the request's key through unchanged. A
// panel label belongs to an additionalPanel request, and a wide value turns that request into one
// for a wide display, which needs no picked source.
DashboardSnapshot::Request request(Kind kind, std::string panelLabel = "",
                                   std::optional<DashboardSnapshot::Request::Wide> wide = std::nullopt) {
    DashboardSnapshot::Request r;
    r.kind = kind;
    r.name = "민수폰";
    r.panelLabel = std::move(panelLabel);
    r.wide = std::move(wide);
    r.key = "K";
    return r;
}

// The request is taken by value and moved in, so a table row can hand over its own copy and still
// read c.request afterwards.
DashboardSnapshot pending(DashboardSnapshot::Request r) {
    auto s = idle();
    s.approval = std::move(r);
    return s;
}

// Keeps the buttons' order, so comparing with a list of ids pins the order on the card as well as
// which buttons are there.
std::vector<std::string> ids(const std::vector<RequestButton>& buttons) {
    std::vector<std::string> out;
    for (const auto& b : buttons) out.push_back(b.id);
    return out;
}

// The first three rows differ by kind and panel label. The wide rows then go through the three
// messages a wide request can have: no existing display, so one is made; an existing display
// already in the wanted mode, so nothing is said of a change; and one in another mode, where the
// message names the old and the new mode.
TEST(RequestCard, TitleAndMessageFollowTheKindOfRequest) {
    struct Case {
        const char* name;
        DashboardSnapshot::Request request;
        std::string title;
        std::string message;
    };
    using Wide = DashboardSnapshot::Request::Wide;
    // Serves as the wanted mode and, in the fifth row, as the display's present mode too. That the
    // two are equal is what picks the message without a mode change; in the last row the present
    // mode is a different text, so the message tells of a switch.
    const std::string wide = "와이드 · 3440 × 1440";
    for (const auto& c : std::vector<Case>{
             {"pairing", request(Kind::pairing), "휴대폰 등록 요청", "민수폰의 이 컴퓨터 등록을 승인할까요?"},
             {"primary", request(Kind::share), "화면 공유 요청", "민수폰에 선택한 화면과 입력 제어를 허용할까요?"},
             {"additional", request(Kind::additionalPanel, "두 번째 화면"), "두 번째 화면 공유 요청",
              "민수폰에서 공유하고 조작할 두 번째 화면을 선택하세요."},
             {"wide, new display", request(Kind::additionalPanel, "두 번째 화면", Wide{wide, std::nullopt, ""}),
              "두 번째 화면 공유 요청", wide + " 와이드 화면을 새로 만들고 민수폰에 화면 전체와 입력 제어를 허용할까요?"},
             {"wide, existing in that mode",
              request(Kind::additionalPanel, "두 번째 화면", Wide{wide, "Pelmora V1", wide}), "두 번째 화면 공유 요청",
              "민수폰에 Pelmora V1 (" + wide + ") 화면 전체와 입력 제어를 허용할까요?"},
             {"wide, existing in another mode",
              request(Kind::additionalPanel, "세 번째 화면", Wide{wide, "Pelmora V1", "1920 × 1080 · 60 Hz"}),
              "세 번째 화면 공유 요청",
              "Pelmora V1을 1920 × 1080 · 60 Hz에서 " + wide + "로 바꾸고 민수폰에 화면 전체와 입력 제어를 허용할까요?"},
         }) {
        SCOPED_TRACE(c.name);
        auto card = requestCardModel(pending(c.request));
        // Stops here when there is no card, since the lines below read through the optional.
        ASSERT_TRUE(card);
        EXPECT_EQ(card->title, c.title);
        EXPECT_EQ(card->message, c.message);
        EXPECT_EQ(card->key, "K");
        // Compares presence with the kind, so it fails both when a pairing lacks its caption and
        // when another kind of request shows one.
        EXPECT_EQ(card->pairingCaption.has_value(), c.request.kind == Kind::pairing);
    }
    // With no request waiting there is no card at all, rather than an empty one.
    EXPECT_FALSE(requestCardModel(idle()));
}

// A share needs a pick and both permissions; a wide request needs the permissions but no pick; a
// pairing needs none of the three. Taking away one need at a time shows that no single one is
// enough.
TEST(RequestCard, TheApproveButtonAndReturnNeedWhatTheRequestShares) {
    struct Case {
        const char* name;
        DashboardSnapshot::Request request;
        bool picked, capture, input;
        bool enabled;
    };
    // Built once because two rows use it. The label is arbitrary, as this test reads no message
    // text.
    auto wide = request(Kind::additionalPanel, "두 번째 화면", DashboardSnapshot::Request::Wide{"W", std::nullopt, ""});
    for (const auto& c : std::vector<Case>{
             {"pairing needs nothing", request(Kind::pairing), false, false, false, true},
             {"primary, nothing picked", request(Kind::share), false, true, true, false},
             {"primary, picked", request(Kind::share), true, true, true, true},
             {"primary, picked, no input permission", request(Kind::share), true, true, false, false},
             {"primary, picked, no capture permission", request(Kind::share), true, false, true, false},
             {"further panel, nothing picked", request(Kind::additionalPanel, "두 번째 화면"), false, true, true, false},
             {"wide needs no pick", wide, false, true, true, true},
             {"wide without input permission", wide, false, true, false, false},
         }) {
        SCOPED_TRACE(c.name);
        auto s = pending(c.request);
        // The id goes in without a matching entry in sourceChoices, and the card still enables
        // approval. The card therefore goes by whether a pick is set; dropping picks that are not
        // listed has to happen before the snapshot.
        if (c.picked) s.sourceID = "display-1";
        s.captureAllowed = c.capture;
        s.inputAllowed = c.input;
        auto card = requestCardModel(s);
        ASSERT_TRUE(card);
        ASSERT_TRUE(card->button("approve"));
        EXPECT_EQ(card->button("approve")->enabled, c.enabled);
        // Return has to follow the button's state exactly. Were the two worked out differently,
        // the key could approve a request whose button is disabled.
        EXPECT_EQ(card->returnApproves(), c.enabled);
        EXPECT_EQ(card->decisions.back().id, "approve") << "the default action closes the row";
    }
}

// Compares whole decisions, with unnamed fields left at their defaults, so a button that grants
// something extra fails just as one that grants too little. The sets of ids pin which buttons a
// kind offers and in what order.
TEST(RequestCard, EachButtonAnswersWithItsOwnDecision) {
    auto pairing = requestCardModel(pending(request(Kind::pairing)));
    EXPECT_EQ(ids(pairing->decisions), (std::vector<std::string>{"deny", "registerOnly", "approve"}));
    // A default-built decision is the refusal, so deny grants nothing. A field added to the
    // decision needs a default that grants nothing either.
    EXPECT_EQ(pairing->button("deny")->decision, RequestDecision{});
    // registerOnly and approve both allow the pairing; they differ in automaticPrimary alone,
    // which approve adds.
    EXPECT_EQ(pairing->button("registerOnly")->decision, (RequestDecision{.allow = true}));
    EXPECT_EQ(pairing->button("approve")->text, "등록 및 자동 연결 허용");
    EXPECT_EQ(pairing->button("approve")->decision, (RequestDecision{.allow = true, .automaticPrimary = true}));

    // Turns on everything the picked source can offer, so that both sound groups show with their
    // remember buttons.
    auto s = pending(request(Kind::share));
    s.sourceID = "window-7";
    s.appAudioName = "Editor";
    s.systemAudioAvailable = true;
    s.canRememberApplicationAudio = true;
    s.canRememberSystemAudio = true;
    auto share = requestCardModel(s);
    EXPECT_EQ(ids(share->decisions), (std::vector<std::string>{"deny", "approve"}));
    EXPECT_EQ(share->button("approve")->text, "화면 공유 승인");
    // Sound is on offer here, yet the plain approve button leaves it out of its decision: sound
    // goes along only when one of the sound buttons is pressed.
    EXPECT_EQ(share->button("approve")->decision, (RequestDecision{.allow = true}));
    ASSERT_TRUE(share->appSound);
    EXPECT_EQ(share->appSound->caption, "Editor의 다른 창에서 나는 소리도 포함됩니다.");
    // The id is not in decisions, which holds just deny and approve, so button() also looks
    // through the sound groups. Ids therefore have to be unique over the whole card.
    EXPECT_EQ(share->button("shareAppSound")->decision, (RequestDecision{.allow = true, .sound = Sound::application}));
    EXPECT_EQ(share->button("rememberAppSound")->text, "이 기기에 앱 소리 항상 허용");
    // Remembering includes sharing: the decision approves this request with the app's sound and
    // adds rememberAudio on top.
    EXPECT_EQ(share->button("rememberAppSound")->decision,
              (RequestDecision{.allow = true, .sound = Sound::application, .rememberAudio = true}));
    ASSERT_TRUE(share->systemSound);
    EXPECT_EQ(share->systemSound->caption, "컴퓨터 전체 소리에는 앱 소리와 알림음이 포함됩니다.");
    EXPECT_EQ(share->button("shareSystemSound")->text, "화면과 컴퓨터 전체 소리 공유");
    EXPECT_EQ(share->button("shareSystemSound")->decision, (RequestDecision{.allow = true, .sound = Sound::system}));
    EXPECT_EQ(share->button("rememberSystemSound")->decision,
              (RequestDecision{.allow = true, .sound = Sound::system, .rememberAudio = true}));
}

// The app group shows when appAudioName is set and the system group when systemAudioAvailable is;
// the canRemember flags add a second button to their own group. A remembered approval replaces
// both groups with a caption, because the sound then goes along without being asked for.
TEST(RequestCard, SoundGroupsFollowWhatThePickedSourceOffers) {
    struct Case {
        const char* name;
        std::function<void(DashboardSnapshot&)> edit;
        std::vector<std::string> appButtons;     // empty: no group
        std::vector<std::string> systemButtons;  // empty: no group
        // Checked on the buttons of groups that show, so it has no effect in rows where both lists
        // are empty.
        bool groupsEnabled;
        bool rememberedCaption;
    };
    for (const auto& c : std::vector<Case>{
             {"no sound", [](auto&) {}, {}, {}, true, false},
             {"app sound, not rememberable", [](auto& s) { s.appAudioName = "Editor"; }, {"shareAppSound"}, {}, true, false},
             {"both groups, both rememberable",
              [](auto& s) {
                  s.appAudioName = "Editor";
                  s.systemAudioAvailable = s.canRememberApplicationAudio = s.canRememberSystemAudio = true;
              },
              {"shareAppSound", "rememberAppSound"},
              {"shareSystemSound", "rememberSystemSound"},
              true,
              false},
             {"system sound only, not rememberable", [](auto& s) { s.systemAudioAvailable = true; }, {},
              {"shareSystemSound"}, true, false},
             {"a remembered approval hides both groups",
              [](auto& s) {
                  // The sounds are offered as well in this row, which proves that the remembered
                  // label wins over them.
                  s.rememberedAudioLabel = "컴퓨터 전체 소리";
                  s.appAudioName = "Editor";
                  s.systemAudioAvailable = true;
              },
              {},
              {},
              true,
              true},
             {"without the input permission the groups are disabled",
              [](auto& s) {
                  // A missing permission disables the groups but does not hide them, so the person
                  // still sees what would be on offer.
                  s.inputAllowed = false;
                  s.appAudioName = "Editor";
                  s.systemAudioAvailable = true;
              },
              {"shareAppSound"},
              {"shareSystemSound"},
              false,
              false},
         }) {
        SCOPED_TRACE(c.name);
        auto s = pending(request(Kind::share));
        // Picked before the edit, so approval is enabled unless the row itself takes something
        // away.
        s.sourceID = "window-7";
        c.edit(s);
        auto card = requestCardModel(s);
        // A group that does not show is compared as an empty list, which is how the table writes
        // it.
        EXPECT_EQ(card->appSound ? ids(card->appSound->buttons) : std::vector<std::string>{}, c.appButtons);
        EXPECT_EQ(card->systemSound ? ids(card->systemSound->buttons) : std::vector<std::string>{}, c.systemButtons);
        // Turns each optional group into a pointer, null when absent, so one loop serves both. The
        // pointers reach into card, which outlives the loop.
        for (const auto* group : {card->appSound ? &*card->appSound : nullptr, card->systemSound ? &*card->systemSound : nullptr})
            if (group) {
                for (const auto& b : group->buttons) EXPECT_EQ(b.enabled, c.groupsEnabled) << b.id;
            }
        EXPECT_EQ(card->rememberedCaption.has_value(), c.rememberedCaption);
        if (c.rememberedCaption) {
            // The caption is built from the stored label. The text expected here holds that label,
            // so a new row with the caption has to use the same one.
            EXPECT_EQ(*card->rememberedCaption, "이 기기에 저장된 승인으로 컴퓨터 전체 소리가 함께 전달됩니다.");
        }
    }
}

// Two conditions have to hold: the capture permission, and either nothing being shared or an
// additionalPanel request waiting. During a share a pairing or a first-panel request does not open
// the picker.
TEST(SourcePicker, IsEnabledWhileNothingIsSharedOrAFurtherPanelWaitsForItsSource) {
    struct Case {
        const char* name;
        std::function<void(DashboardSnapshot&)> edit;
        bool enabled;
    };
    // The name of the viewer being served is enough to mark a share as running; no panels need to
    // be listed.
    auto serving = [](DashboardSnapshot& s) { s.sharingName = "민수폰"; };
    for (const auto& c : std::vector<Case>{
             {"nothing shared", [](auto&) {}, true},
             {"no capture permission", [](auto& s) { s.captureAllowed = false; }, false},
             {"serving, nothing waits", serving, false},
             {"serving, a further panel waits",
              [&](auto& s) { serving(s); s.approval = request(Kind::additionalPanel, "두 번째 화면"); }, true},
             {"serving, a wide display waits",
              [&](auto& s) {
                  // A wide display counts as a further panel here and leaves the picker enabled,
                  // although approving it needs no pick.
                  serving(s);
                  s.approval = request(Kind::additionalPanel, "두 번째 화면",
                                       DashboardSnapshot::Request::Wide{"W", std::nullopt, ""});
              },
              true},
             {"serving, a pairing waits", [&](auto& s) { serving(s); s.approval = request(Kind::pairing); }, false},
             {"serving, a first-panel request waits", [&](auto& s) { serving(s); s.approval = request(Kind::share); }, false},
         }) {
        SCOPED_TRACE(c.name);
        auto s = idle();
        c.edit(s);
        EXPECT_EQ(sourcePickerModel(s).enabled, c.enabled);
    }
}

// The placeholder takes index 0, so choice n of the snapshot is item n + 1: window-7 is the choice
// at index 1 and is found selected at 2.
TEST(SourcePicker, OffersThePlaceholderAndEveryChoiceAndShowsTheErrorOnlyWithThePermission) {
    auto s = idle();
    s.sourceChoices = {{"display-1", "내장 디스플레이"}, {"window-7", "Editor — 문서"}};
    s.sourceID = "window-7";
    auto picker = sourcePickerModel(s);
    ASSERT_EQ(picker.items.size(), 3u);
    // The placeholder has no id, which is what tells choosing it apart from choosing a source.
    EXPECT_EQ(picker.items[0], (SourcePickerModel::Item{std::nullopt, "화면 또는 앱 창 선택"}));
    EXPECT_EQ(picker.items[2], (SourcePickerModel::Item{"window-7", "Editor — 문서"}));
    EXPECT_EQ(picker.selected, 2);

    s.sourceID = "window-gone";  // a pick that is no longer offered shows as the placeholder
    EXPECT_EQ(sourcePickerModel(s).selected, 0);

    // After a failed listing the placeholder is the one item left and the error goes along with
    // it.
    s.sourceChoices.clear();
    s.sourceListingError = "목록을 읽지 못했습니다.";
    EXPECT_EQ(sourcePickerModel(s).items.size(), 1u);
    EXPECT_EQ(sourcePickerModel(s).error, "목록을 읽지 못했습니다.");
    // The snapshot still holds the error, but without the permission the picker leaves it out.
    s.captureAllowed = false;
    EXPECT_FALSE(sourcePickerModel(s).error);
}

TEST(SharingCard, RowsOfferTheirControlsByWhatEachPanelDoes) {
    auto s = idle();
    s.sharingName = "민수폰";
    // The last value picks the row's status: true gives "공유 중", false gives "연결 중", as the second
    // panel shows.
    DashboardSnapshot::Panel first{1, "첫 화면", "내장 디스플레이", true};
    // The system flag brings the line about the computer's sound; the second panel has neither
    // flag and gets neither that line nor the sound button.
    first.appAudioApproved = first.systemAudioApproved = true;
    first.canPreapprove = true;
    DashboardSnapshot::Panel second{2, "두 번째 화면", "Pelmora V1", false};
    s.sharedPanels = {first, second};
    auto rows = sharingRows(s);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "첫 화면 · 내장 디스플레이");
    EXPECT_EQ(rows[0].status, "공유 중");
    EXPECT_TRUE(rows[0].systemSoundText);
    EXPECT_TRUE(rows[0].soundButton);
    EXPECT_TRUE(rows[0].browserButton && rows[0].browserEnabled);
    EXPECT_EQ(rows[0].browserLabel, "첫 화면 브라우저 공유");
    EXPECT_TRUE(rows[0].preapproveButton);
    EXPECT_EQ(rows[0].preapproveLabel, "첫 화면 사전 승인");
    EXPECT_FALSE(rows[0].stopButton) << "the first panel ends from the header";

    EXPECT_EQ(rows[1].status, "연결 중");
    EXPECT_FALSE(rows[1].soundButton || rows[1].systemSoundText || rows[1].browserButton || rows[1].preapproveButton);
    EXPECT_TRUE(rows[1].stopButton);
    EXPECT_EQ(rows[1].stopLabel, "두 번째 화면 공유 종료");

    // A guest scope disables the browser button on a panel that could otherwise be published, so a
    // second browser share cannot be started over the first.
    s.guest.scope = GuestSnapshot::Scope{"첫 화면", false};
    EXPECT_FALSE(sharingRows(s)[0].browserEnabled);
    // The panels are still in the snapshot; without a viewer's name no rows are made from them.
    s.sharingName.reset();
    EXPECT_TRUE(sharingRows(s).empty());
}

// A remembered approval decides the title first, then the computer's sound, then the app's sound.
// So a remembered system sound gets the title for ending the remembered approval and not the one
// for the computer's sound, and only the app title names the panel.
TEST(SharingCard, TheSoundButtonIsTitledByTheSoundItStops) {
    struct Case {
        bool system, remembered;
        std::string title;
    };
    for (const auto& c : std::vector<Case>{{true, true, "이 기기의 소리 자동 공유 해제"},
                                           {true, false, "컴퓨터 전체 소리 공유 끄기"},
                                           {false, true, "이 기기의 소리 자동 공유 해제"},
                                           {false, false, "두 번째 화면 앱 소리 공유 끄기"}}) {
        SCOPED_TRACE(c.title);
        auto s = idle();
        s.sharingName = "민수폰";
        DashboardSnapshot::Panel panel{2, "두 번째 화면", "Editor", true};
        // Set in every row so that the button shows and its title can be compared; the system and
        // remembered flags then choose the title.
        panel.appAudioApproved = true;
        panel.systemAudioApproved = c.system;
        panel.usesRememberedAudio = c.remembered;
        s.sharedPanels = {panel};
        auto rows = sharingRows(s);
        EXPECT_EQ(rows[0].soundTitle, c.title);
        // The line about the computer's sound follows the system flag alone, whatever title the
        // button has.
        EXPECT_EQ(rows[0].systemSoundText, c.system);
    }
}

TEST(RegistrationCard, TheCreateButtonNeedsAListenerAndNothingUnderWay) {
    struct Case {
        const char* name;
        std::function<void(DashboardSnapshot&)> edit;
        bool enabled;
    };
    for (const auto& c : std::vector<Case>{
             {"idle", [](auto&) {}, true},
             {"not listening", [](auto& s) { s.listening = false; }, false},
             {"a request waits", [](auto& s) { s.approval = request(Kind::pairing); }, false},
             {"sharing", [](auto& s) { s.sharingName = "민수폰"; }, false},
         }) {
        SCOPED_TRACE(c.name);
        auto s = idle();
        c.edit(s);
        // The second argument says whether the link was copied. It does not touch the create
        // button, so the table leaves it false.
        EXPECT_EQ(pairingAreaModel(s, false).createEnabled, c.enabled);
    }
    // A fresh snapshot has no address, so this checks the missing line before the address, the
    // port and the link are filled in.
    auto s = idle();
    EXPECT_FALSE(pairingAreaModel(s, false).addressLine) << "no LAN address, no line";
    s.setup.address = "192.168.1.5";
    s.setup.port = 45873;
    s.pairingLink = "quendrift://192.168.1.5:45873/pair?code=x";
    auto area = pairingAreaModel(s, false);
    EXPECT_EQ(area.addressLine, "192.168.1.5:45873");
    EXPECT_EQ(area.link, s.pairingLink);
    EXPECT_EQ(area.copyText, "페어링 코드 복사");
    // That the link was copied is not part of the snapshot; the caller passes it in, so one
    // snapshot gives either label.
    EXPECT_EQ(pairingAreaModel(s, true).copyText, "복사됨");
}

// The pre-approve button shows when no source is approved or the approved display needs renewing,
// with a different text for the two. The revoke button shows as soon as something stands to be
// revoked, be it a source or the automatic connection.
TEST(RegistrationCard, DeviceBlocksShowTheirApprovalStateAndButtons) {
    struct Case {
        const char* name;
        DashboardSnapshot::Device device;
        // Empty means that the button does not show.
        std::optional<std::string> preapprove;
        bool revoke;
        std::optional<std::string> status;
    };
    // Builds a device from the three values the block is worked out from: the approved source's
    // label, whether its approval has to be renewed, and whether the device connects by itself.
    auto dev = [](std::optional<std::string> approved, bool reapprove, bool automatic) {
        DashboardSnapshot::Device d{"D1", "민수폰"};
        d.approvedSourceLabel = std::move(approved);
        d.needsDisplayReapproval = reapprove;
        d.automaticallySharesPrimary = automatic;
        return d;
    };
    for (const auto& c : std::vector<Case>{
             {"nothing approved", dev(std::nullopt, false, false), "선택한 화면 사전 승인", false, std::nullopt},
             {"automatic, no source", dev(std::nullopt, false, true), "선택한 화면 사전 승인", true,
              "자동 연결 · 컴퓨터 주 화면"},
             {"window approval", dev("Editor — 문서", false, false), std::nullopt, true, "자동 승인 대상 · Editor — 문서"},
             {"display without mirroring", dev("DELL U2720Q", true, false), "선택한 화면 다시 사전 승인", true,
              "사전 승인 갱신 필요 · DELL U2720Q"},
             {"automatic with its display", dev("DELL U2720Q", false, true), std::nullopt, true,
              "자동 연결 · DELL U2720Q 우선 · 연결할 수 없으면 주 화면"},
         }) {
        SCOPED_TRACE(c.name);
        auto s = idle();
        // A source is picked so that the pre-approve button starts out enabled, and the copies
        // below can each take away one condition.
        s.sourceID = "display-1";
        s.devices = {c.device};
        auto blocks = deviceBlocks(s);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].preapproveText, c.preapprove);
        EXPECT_EQ(blocks[0].revokeButton, c.revoke);
        EXPECT_EQ(blocks[0].status, c.status);
        if (c.preapprove) {
            EXPECT_TRUE(blocks[0].preapproveEnabled);
            // Separate copies keep the two reasons apart: one loses its pick while nothing is
            // shared, the other keeps its pick while a viewer is served.
            auto unpicked = s;
            unpicked.sourceID.reset();
            EXPECT_FALSE(deviceBlocks(unpicked)[0].preapproveEnabled) << "nothing picked";
            auto serving = s;
            serving.sharingName = "민수폰";
            EXPECT_FALSE(deviceBlocks(serving)[0].preapproveEnabled) << "while sharing";
        }
    }
}

// Panels are matched to a device by the device id in their second value, not by their position in
// the list.
TEST(RegistrationCard, RememberedSoundAndPreapprovedPanelsBelongToTheirDevice) {
    auto s = idle();
    DashboardSnapshot::Device one{"D1", "민수폰"};
    one.rememberedAudioLabel = "컴퓨터 전체 소리";
    DashboardSnapshot::Device two{"D2", "업무용 태블릿"};
    s.devices = {one, two};
    // The two entries of D1 stand on either side of D2's, so the block has to filter the whole
    // list: D1 gets P1 and P3 in that order, D2 gets P2. The last value is true for a live virtual
    // display and comes out inverted as endsOnLock.
    s.workspacePreapprovals = {{"P1", "D1", "두 번째 화면", "DELL U2720Q", false},
                               {"P2", "D2", "두 번째 화면", "Pelmora V1", true},
                               {"P3", "D1", "세 번째 화면", "Pelmora V2", true}};
    auto blocks = deviceBlocks(s);
    EXPECT_EQ(blocks[0].rememberedText, "자동 재생 · 컴퓨터 전체 소리");
    EXPECT_FALSE(blocks[1].rememberedText);
    ASSERT_EQ(blocks[0].panels.size(), 2u);
    EXPECT_EQ(blocks[0].panels[0], (DeviceBlockModel::PanelRow{"P1", "두 번째 화면 · DELL U2720Q", true,
                                                                "두 번째 화면 사전 승인 해제"}));
    EXPECT_FALSE(blocks[0].panels[1].endsOnLock) << "a live virtual display's pre-approval outlasts a lock";
    ASSERT_EQ(blocks[1].panels.size(), 1u);
    EXPECT_EQ(blocks[1].panels[0].id, "P2");
}

}  // namespace
}  // namespace quendrift::ui
