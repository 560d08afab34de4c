// The browser guest card's rows and the preview's coordinates, the away-readiness lines, the settings
// card and the relay sheet's trimming and validation, worked out without Qt.

#include "ui/GuestQr.hpp"
#include "ui/GuestViewModel.hpp"

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

// Sixty-four lower-case hex digits, the shape a relay's access key and certificate pin must have.
// The rejected cases below change its length or the case of one digit.
const std::string key(64, 'a');

// Each coordinate is divided by the size of its own side, so 399.5 of 400 gives 0.99875, while 400
// itself gives no point. The range is half-open: 0 is inside and the full width or height is
// outside. A zero side must yield nothing too, since there is no size to divide by.
TEST(GuestPreview, PositionsBecomeFractionsInsideTheLeftAndTopEdgesOnly) {
    struct Case {
        double x, y, w, h;
        std::optional<Point> expected;
    } cases[] = {
        {0, 0, 400, 200, Point{0, 0}},
        {200, 100, 400, 200, Point{0.5, 0.5}},
        {399.5, 199.5, 400, 200, Point{399.5 / 400, 199.5 / 200}},
        {400, 100, 400, 200, std::nullopt},  // the right edge
        {100, 200, 400, 200, std::nullopt},  // the bottom edge
        {400, 200, 400, 200, std::nullopt},
        {-0.5, 10, 400, 200, std::nullopt},
        {0, 0, 0, 200, std::nullopt},  // before layout
        {0, 0, 400, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " in " + std::to_string(c.w) + "x" +
                     std::to_string(c.h));
        // Comparing whole optionals checks both outcomes at once: the exact fractions, or that no
        // point came back.
        EXPECT_EQ(previewPoint(c.x, c.y, c.w, c.h), c.expected);
    }
}

// One snapshot is edited step by step and the card is worked out afresh after each edit, so later
// checks depend on what earlier steps left set. Keep the order when adding a step.
TEST(GuestCard, RowsFollowTheShareAndThePicture) {
    GuestSnapshot s;
    EXPECT_FALSE(guestCard(s).visible) << "no panel picked";

    s.scope = GuestSnapshot::Scope{"내장 디스플레이", true};
    auto m = guestCard(s);
    EXPECT_TRUE(m.visible);
    EXPECT_EQ(m.scopeLine, "이 디스플레이 전체가 게스트에게 보입니다.");
    EXPECT_FALSE(m.previewReady);
    EXPECT_TRUE(m.inviteButtonVisible);
    EXPECT_FALSE(m.inviteEnabled) << "no preview yet";
    s.scope->fullDisplay = false;
    // Three arbitrary bytes are enough, because the invite button depends on a preview being
    // present and not on its being a readable picture.
    s.preview = std::make_shared<const Bytes>(Bytes{1, 2, 3});
    m = guestCard(s);
    EXPECT_EQ(m.scopeLine, "선택한 앱 창만 게스트에게 보입니다.");
    EXPECT_TRUE(m.inviteEnabled);
    EXPECT_EQ(m.previewLabel, "공유할 화면 미리보기");

    // An invitation: the controls replace the invite button.
    s.share = GuestSnapshot::Share{"게스트를 기다리는 중", std::nullopt, "민지", false, "https://x/collab/call/#c.t",
                                   true, "알림"};
    m = guestCard(s);
    EXPECT_FALSE(m.inviteButtonVisible);
    EXPECT_TRUE(m.controlsVisible);
    EXPECT_FALSE(m.inviteRowVisible);
    EXPECT_FALSE(m.approveRowVisible) << "a name without the link asks nothing";
    EXPECT_FALSE(m.liveRowsVisible) << "not live: no freeze, call or notice rows, even with a call link";
    EXPECT_FALSE(m.callLinkRowVisible);
    EXPECT_FALSE(m.callNotice);

    // The guest's name was already there, so the link alone brings up both the invitation row and
    // the approval row.
    s.share->invite = "https://x/collab/#r.t";
    m = guestCard(s);
    EXPECT_TRUE(m.inviteRowVisible);
    EXPECT_TRUE(m.approveRowVisible);
    EXPECT_EQ(m.requestText, "민지 님의 요청");

    // Going live reveals the call link and notice that the share has carried since it was created;
    // nothing else in the snapshot changes here.
    s.share->live = true;
    m = guestCard(s);
    EXPECT_EQ(m.freezeText, "화면 정지");
    EXPECT_FALSE(m.frozenRowsVisible);
    EXPECT_TRUE(m.callLinkRowVisible);
    EXPECT_FALSE(m.sendOwnerLinkVisible) << "the viewer cannot take the owner's link";
    EXPECT_EQ(m.callButtonText, "새 통화 초대");
    EXPECT_FALSE(m.callButtonEnabled) << "a call is being asked for";
    EXPECT_EQ(m.callNotice, "알림");

    // The freeze flag belongs to the snapshot and not to the share. It flips the button to its
    // return wording and relabels the preview.
    s.frozen = true;
    s.ownerCallViewerAvailable = true;
    // Dropping the link turns the button's words back to a first invitation, and ending the
    // pending request enables it again.
    s.share->callInvite.reset();
    s.share->creatingCall = false;
    m = guestCard(s);
    EXPECT_EQ(m.freezeText, "실시간 화면으로");
    EXPECT_TRUE(m.frozenRowsVisible);
    EXPECT_EQ(m.previewLabel, "정지한 공유 화면");
    EXPECT_FALSE(m.callLinkRowVisible);
    // The viewer can take the link now, but the link was just removed, so there is nothing to
    // send.
    EXPECT_FALSE(m.sendOwnerLinkVisible);
    EXPECT_EQ(m.callButtonText, "음성 통화 초대");
    EXPECT_TRUE(m.callButtonEnabled);
}

TEST(GuestQr, TheInvitationBecomesACodeAndAnOverlongTextNone) {
    // The result is an optional holding SVG text, so it must be checked before it is read.
    auto svg = guestQrSvg("https://signal.example/collab/#0123.abcd");
    ASSERT_TRUE(svg);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(svg->rfind("<svg", 0), 0u);
    EXPECT_NE(svg->find("crispEdges"), std::string::npos);
    // A QR code holds at most 7089 characters even in its densest mode, so 8000 cannot fit and the
    // result must be empty.
    EXPECT_FALSE(guestQrSvg(std::string(8000, 'x')));
}

// Builds two devices that differ on purpose: D1 has a panel and no blocker, D2 has a blocker and
// no panels. The edit runs last, so a case can override anything set here.
SetupSnapshot setupWith(std::function<void(SetupSnapshot&)> edit) {
    SetupSnapshot s;
    s.port = 45873;
    s.readiness = {{"D1", "내장 디스플레이 · 사전 승인", {"두 번째 화면 · Pelmora V1"}, {"P2"}, std::nullopt},
                   {"D2", "사전 승인 없음", {}, {}, "컴퓨터를 켜고 로그인한 상태에서 잠금을 해제하세요."}};
    edit(s);
    return s;
}

// Each case changes only the settings while D1 stays the same, so its summary, panels and missing
// blocker must hold throughout. A relay adds its lines only when its profile is valid: the
// upper-case key leaves them out although a relay is set.
TEST(AwayReadiness, LinesFollowTheAddressTheRelayAndItsStatus) {
    struct Case {
        const char* name;
        std::function<void(SetupSnapshot&)> edit;
        bool localAddress;
        bool relayLines;
        bool status;
    } cases[] = {
        {"nothing set", [](auto&) {}, false, false, false},
        {"an address", [](auto& s) { s.address = "192.168.1.20"; }, true, false, false},
        {"a valid relay, no status",
         [&](auto& s) { s.relay = RelayProfile{"https://signal.example", key, "", false}; }, false, true, false},
        {"a valid relay with status",
         [&](auto& s) {
             s.relay = RelayProfile{"https://signal.example", key, "", false};
             s.relayStatus = "연결됨";
         },
         false, true, true},
        {"a relay with an upper-case key",
         [&](auto& s) { s.relay = RelayProfile{"https://signal.example", std::string(64, 'A'), "", false}; }, false,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = readinessLines(setupWith(c.edit), "D1");
        ASSERT_TRUE(lines);
        EXPECT_EQ(lines->summary, "내장 디스플레이 · 사전 승인");
        EXPECT_EQ(lines->panels, std::vector<std::string>{"두 번째 화면 · Pelmora V1"});
        EXPECT_FALSE(lines->blocker);
        EXPECT_EQ(lines->localAddress.has_value(), c.localAddress);
        // The line joins the address with the port from setupWith, 45873. Without an address there
        // is no line, even though the port is set.
        if (c.localAddress) { EXPECT_EQ(*lines->localAddress, "컴퓨터의 로컬 주소 · 192.168.1.20:45873"); }
        EXPECT_EQ(lines->relayLines, c.relayLines);
        if (c.relayLines) {
            EXPECT_EQ(lines->webrtcAddress, "컴퓨터의 WebRTC 주소 · https://signal.example");
            EXPECT_EQ(lines->viewerHint,
                      "Android Viewer의 외출 전 점검에서 현재 회선의 직접 제어 경로를 확인하세요.");
        }
        EXPECT_EQ(lines->signalingStatus.has_value(), c.status);
        if (c.status) { EXPECT_EQ(*lines->signalingStatus, "이 컴퓨터의 시그널링 상태 · 연결됨"); }
    }
    auto blocked = readinessLines(setupWith([](auto&) {}), "D2");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->blocker, "컴퓨터를 켜고 로그인한 상태에서 잠금을 해제하세요.");
    EXPECT_TRUE(blocked->panels.empty());
    EXPECT_FALSE(readinessLines(setupWith([](auto&) {}), "gone")) << "a device that went takes its check";
}

// The function takes the open check, the group that changed and whether it expanded, and returns
// the new open check. Feeding each result into the next call traces none, D1, D2, D2, none.
TEST(AwayReadiness, OneCheckIsOpenAtATimeAndOnlyItsOwnGroupClosesIt) {
    std::optional<std::string> open;
    open = awayCheckAfter(open, "D1", true);
    EXPECT_EQ(open, "D1");
    open = awayCheckAfter(open, "D2", true);
    EXPECT_EQ(open, "D2") << "opening another closes the first";
    open = awayCheckAfter(open, "D1", false);
    EXPECT_EQ(open, "D2") << "a collapse from a group that is not open changes nothing";
    open = awayCheckAfter(open, "D2", false);
    EXPECT_FALSE(open);
}

// The arguments differ so that swapped flags would show: the first goes to the screen row, the
// second to the input row.
TEST(Permissions, RowsSayWhatOnTheXServerGrantsEach) {
    auto rows = permissionRows(true, false);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "화면 및 시스템 오디오 기록");
    EXPECT_TRUE(rows[0].granted);
    EXPECT_EQ(rows[0].grantedBy, "X 서버가 화면 읽기를 허용하면 켜집니다.");
    EXPECT_EQ(rows[1].title, "손쉬운 사용");
    EXPECT_FALSE(rows[1].granted);
    EXPECT_EQ(rows[1].grantedBy, "X 서버의 XTEST 확장으로 입력을 보냅니다.");
}

// The third argument alone decides whether the permissions rows show. With discovery on, the line
// waits until an alias exists and then names it. A login that still needs approval keeps the
// switch off but offers the settings; once enabled, the two swap.
TEST(SettingsCard, LinesAndSwitchesFollowTheCoordinator) {
    SetupSnapshot s;
    auto m = settingsCard(s, true, false);
    EXPECT_FALSE(m.lanLine);
    EXPECT_EQ(m.relayStatus, "WebRTC 꺼짐");
    EXPECT_FALSE(m.loginOn);
    EXPECT_FALSE(m.loginSettingsVisible);
    EXPECT_FALSE(m.permissionsVisible) << "the shell's permissions card shows them";

    s.lanDiscoveryEnabled = true;
    s.relayStatus = "시그널링 연결됨";
    s.login = LoginState::requiresApproval;
    m = settingsCard(s, true, true);
    EXPECT_EQ(m.lanLine, "사용 가능한 로컬 연결을 기다리는 중");
    EXPECT_EQ(m.relayStatus, "시그널링 연결됨");
    EXPECT_FALSE(m.loginOn);
    EXPECT_TRUE(m.loginSettingsVisible);
    EXPECT_TRUE(m.permissionsVisible);

    s.lanDiscoveryAlias = "Pelmora-1";
    s.login = LoginState::enabled;
    m = settingsCard(s, true, true);
    EXPECT_EQ(m.lanLine, "검색 요청 이름 Pelmora-1");
    EXPECT_TRUE(m.lanLineSelectable);
    EXPECT_TRUE(m.loginOn);
    EXPECT_FALSE(m.loginSettingsVisible);
}

TEST(RelaySheet, FieldsAreTrimmedThenCheckedAsTheCoordinatorChecksThem) {
    // Still 64 characters long, so a rejection can come only from the upper-case digit.
    const std::string upper = std::string(63, 'a') + "A";
    struct Case {
        std::string endpoint, key, pin;
        bool valid;
    } cases[] = {
        {"  https://signal.example \n", "\t" + key + " ", "", true},
        {"\u3000https://signal.example/\u00a0", key, "", true},  // Unicode spaces go as well
        {"https://signal.example:443", key, std::string(64, 'f'), true},
        {"https://signal.example:65535", key, "", true},
        {"http://signal.example", key, "", false},
        {"https://signal.example:0", key, "", false},
        {"https://signal.example:65536", key, "", false},
        {"https://signal.example/path", key, "", false},
        {"https://signal.example/?q=1", key, "", false},
        {"https://signal.example/#f", key, "", false},
        {"https://user@signal.example", key, "", false},
        {"https://signal.example", upper, "", false},
        {"https://signal.example", std::string(63, 'a'), "", false},
        {"https://signal.example", std::string(65, 'a'), "", false},
        {"https://signal.example", key, std::string(63, 'a'), false},
        {"https://signal.example", key, upper, false},
        {"https://signal.example", "", "", false},
    };
    // Each rejected row breaks one rule and keeps the other fields acceptable, so a failure points
    // to that rule. Ports run from 1 to 65535, a lone trailing slash passes, and an empty pin is
    // allowed where an empty key is not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " | " + c.key + " | " + c.pin);
        auto profile = relaySheetProfile(c.endpoint, c.key, c.pin, false);
        EXPECT_EQ(profile.isValid(), c.valid);
    }
    // Validity alone would not show what is stored, so these checks compare the trimmed values
    // themselves.
    auto saved = relaySheetProfile("  https://signal.example \n", " " + key, "", false);
    EXPECT_EQ(saved.endpoint, "https://signal.example");
    EXPECT_EQ(saved.accessKey, key);
    EXPECT_EQ(relaySheetProfile("https://a.example", key, "\u00a0 " + key + " \u3000", false).certificatePin, key);
}

// Two flags decide it: availability turns the offer on, and an automatic relay turns it off again
// even while the server remains available.
TEST(RelaySheet, TheDefaultServerIsOfferedOnlyWhenItExistsAndDidNotIssueTheRelay) {
    SetupSnapshot s;
    EXPECT_FALSE(defaultServerOffered(s));
    s.defaultServerAvailable = true;
    EXPECT_TRUE(defaultServerOffered(s));
    s.automaticRelay = true;
    EXPECT_FALSE(defaultServerOffered(s));
}

}  // namespace
}  // namespace quendrift::ui
