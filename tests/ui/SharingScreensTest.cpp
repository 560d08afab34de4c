// The approval card, the source picker, the sharing card and the registration card in the real QML
// under Xvfb: a picture of each state for a person to look at, and clicks and keys through Qt Test. The
// pairing road also runs end to end: the real coordinator on the simulated computer behind the bridge,
// its QR code read back from the screenshot, and a TLS viewer that pairs with what the QR carries.

#include "DashboardScreens.hpp"

#include "core/UrlComponents.hpp"
#include "input/RemoteInput.hpp"
#include "platform/Owned.hpp"
#include "platform/qt/SecretClipboard.hpp"
#include "input/KeyboardTally.hpp"
#include "platform/KeyChords.hpp"
#include "platform/linux/x11/X11KeyboardInput.hpp"
#include "platform/linux/x11/X11PointerInput.hpp"
#include "support/LogRecorder.hpp"
#include "support/TlsAgent.hpp"
#include "ui/DashboardService.hpp"
#include "ui/QrCodeItem.hpp"
#include "ui/SharingCommands.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QRegularExpression>

#include <cstdio>
#include <unistd.h>

namespace quendrift::ui {
namespace {

using namespace screens;
using Kind = DashboardSnapshot::Request::Kind;
using testing::TestViewer;

// What zbarimg reads from a picture: one line per code found, empty when none (or no zbarimg).
std::string decodeQr(const std::string& path) {
    // The path is wrapped in single quotes for the shell, so it must not contain one itself. The
    // raw option prints the code's content without a type in front, and error output is thrown
    // away so that it cannot mix with the link.
    std::string command = "zbarimg --quiet --raw '" + path + "' 2>/dev/null";
    // The owner closes the pipe with pclose, which also waits for the command, on every way out of
    // the function.
    platform::Owned<FILE, pclose> pipe(popen(command.c_str(), "r"));
    if (!pipe) return {};
    // Collects the output in pieces of up to 512 bytes until the end, then cuts trailing line
    // ends. Without that cut the newline after the code would make the text differ from the link.
    std::string out;
    char buffer[512];
    while (auto n = fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Asks the shell whether the tool can be found. Without this check a missing tool would look like
// an unreadable QR code, since decodeQr returns an empty text for both.
bool haveZbar() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

// Has to name the same file that shoot() writes for this name, because tests take a picture and
// then read it back through this path.
std::string screenshotPath(const std::string& name) { return std::string(QUENDRIFT_SCREENSHOT_DIR) + "/" + name + ".png"; }

// Adds lookup inside one row or block to the shared screen fixture. Object names repeat from row
// to row, so a name by itself does not say which row's button is meant.
class SharingScreens : public DashboardScreens {
protected:
    // The buttons of a row or block, by object name, inside `parent`.
    QQuickItem* inside(QQuickItem* parent, const char* name) {
        // Goes through the items with that name and climbs the visual parents of each until it
        // meets the given one. It returns the first match or null, so a caller that reads a
        // property of the result relies on the item being there.
        for (auto* found : window->items(name))
            for (auto* p = found; p; p = p->parentItem())
                if (p == parent) return found;
        return nullptr;
    }
    // A missing item counts as not enabled, so an assertion on it fails instead of reading through
    // null.
    bool enabled(QQuickItem* it) { return it && it->isEnabled(); }
};

// The key "REQ" comes back in the recorded calls, as in "decide REQ approve", which shows that the
// click answered the request on the card.
DashboardSnapshot::Request request(Kind kind, std::string panel = "", std::optional<DashboardSnapshot::Request::Wide> wide = {}) {
    DashboardSnapshot::Request r;
    r.kind = kind;
    r.name = "민수의 휴대폰";
    r.panelLabel = std::move(panel);
    r.wide = std::move(wide);
    r.key = "REQ";
    return r;
}

// Takes each kind of request through the same steps: show it, compare what is visible, press
// Return, press Return behind a prompt, and click both buttons. The recording actions never change
// the snapshot, so the card stays up after an approval and the following steps still find it.
TEST_F(SharingScreens, EachKindOfRequestAsksItsQuestionAndReturnApprovesOnlyWhenEnabled) {
    struct Case {
        // Doubles as the name of the screenshot, so it has to be unique and fit for a file name.
        const char* name;
        std::function<void(DashboardSnapshot&)> edit;
        QString title;
        bool approveEnabled;
        // These lists name the controls that tell the cases apart and are not complete; the
        // approve button is checked for every case further down.
        std::vector<const char*> shown;
        std::vector<const char*> hidden;
    };
    const std::vector<DashboardSnapshot::Source> sources = {{"display-1", "내장 디스플레이"},
                                                            {"window-7", "Editor — 보고서.txt"}};
    // Return is the window's shortcut: it goes to the active window.
    view().requestActivate();
    // Without an active window the key press might go nowhere, and the cases that expect silence
    // would pass for the wrong reason.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));
    for (const auto& c : std::vector<Case>{
             {"request-pairing", [](auto& s) { s.approval = request(Kind::pairing); }, "휴대폰 등록 요청", true,
              {"decision-deny", "decision-registerOnly", "pairingCaption"}, {"appSoundRow", "systemSoundRow"}},
             {"request-share-no-source", [](auto& s) { s.approval = request(Kind::share); }, "화면 공유 요청", false,
              {"decision-deny"}, {"decision-registerOnly", "pairingCaption", "appSoundRow"}},
             {"request-share-with-source",
              [](auto& s) {
                  s.approval = request(Kind::share);
                  // An app window with both sounds rememberable is the fullest card, with two
                  // groups and their remember buttons.
                  s.sourceID = "window-7";
                  s.appAudioName = "Editor";
                  s.systemAudioAvailable = s.canRememberApplicationAudio = s.canRememberSystemAudio = true;
              },
              "화면 공유 요청", true,
              {"appSoundRow", "systemSoundRow", "decision-rememberAppSound", "decision-rememberSystemSound"},
              {"decision-registerOnly", "rememberedCaption"}},
             {"request-additional-panel",
              [](auto& s) {
                  s.approval = request(Kind::additionalPanel, "두 번째 화면");
                  s.sharingName = "민수의 휴대폰";
                  s.sharedPanels = {{1, "첫 화면", "내장 디스플레이", true}};
              },
              "두 번째 화면 공유 요청", false, {"decision-deny"}, {"appSoundRow"}},
             {"request-wide-display",
              [](auto& s) {
                  // The wide request is enabled although no source is picked, unlike the further
                  // panel in the case before it.
                  s.approval = request(Kind::additionalPanel, "두 번째 화면",
                                       DashboardSnapshot::Request::Wide{"와이드 · 3440 × 1440 · 60 Hz", "Pelmora V1",
                                                                        "1920 × 1080 · 60 Hz"});
                  s.sharingName = "민수의 휴대폰";
                  s.sharedPanels = {{1, "첫 화면", "내장 디스플레이", true}};
              },
              "두 번째 화면 공유 요청", true, {"decision-deny"}, {"appSoundRow"}},
         }) {
        SCOPED_TRACE(c.name);
        show(snapshot([&](auto& s) {
            // Set before the case's own edit, so the picker has entries in every case and a case
            // could still replace them.
            s.sourceChoices = sources;
            c.edit(s);
        }));
        shoot(c.name);
        ASSERT_TRUE(shown("requestCard"));
        EXPECT_EQ(cardTitle("requestCard"), c.title);
        // The wording is tested with the card model; this checks that the QML shows the message
        // worked out from the very snapshot the bridge holds.
        EXPECT_EQ(text("requestMessage"), QString::fromStdString(requestCardModel(*bridge->snapshot())->message));
        for (const auto* name : c.shown) EXPECT_TRUE(shown(name)) << name;
        for (const auto* name : c.hidden) EXPECT_FALSE(shown(name)) << name;
        auto* approve = item("decision-approve");
        ASSERT_TRUE(approve && approve->isVisible());
        EXPECT_EQ(approve->isEnabled(), c.approveEnabled);

        // Emptied before each step, so that what is recorded afterwards comes from that step
        // alone.
        sharingActions.calls.clear();
        QTest::keyClick(&view(), Qt::Key_Return);
        settle();
        if (c.approveEnabled)
            EXPECT_EQ(sharingActions.calls, std::vector<std::string>{"decide REQ approve"});
        else
            EXPECT_TRUE(sharingActions.calls.empty()) << "Return does nothing while approval is disabled";

        // Tried just where Return would approve: with approval disabled the key does nothing
        // anyway, and silence would prove nothing about the prompt.
        if (c.approveEnabled) {
            // A prompt over the card takes the keys: Return does not approve behind it.
            sharingActions.calls.clear();
            bridge->askRemoveDevice("D1");
            settle();
            QTest::keyClick(&view(), Qt::Key_Return);
            settle();
            EXPECT_TRUE(sharingActions.calls.empty());
            // Taken away again before the clicks below, so that they meet the card and not the
            // prompt.
            bridge->dismissPrompt();
            settle();
        }

        sharingActions.calls.clear();
        click("decision-approve");  // a disabled button takes no click either
        click("decision-deny");
        // The expected calls depend on the case: an enabled card records approve and then deny, a
        // disabled one records deny alone.
        std::vector<std::string> expected;
        if (c.approveEnabled) expected.push_back("decide REQ approve");
        expected.push_back("decide REQ deny");
        EXPECT_EQ(sharingActions.calls, expected);
    }
}

TEST_F(SharingScreens, ThePickerWithNoSourceShowsItsPlaceholderAndPicksByTheKeyboard) {
    show(snapshot([](auto& s) {
        s.sourceChoices = {{"display-1", "내장 디스플레이"}, {"window-7", "Editor — 보고서.txt"}};
    }));
    // The picture is kept because the icon is checked by its pixels; an item can be visible and
    // have its size while its icon never loaded.
    const QImage pickerShot = shoot("picker-no-source");
    {
        // The icon-only refresh button draws its icon: dark pixels inside its border.
        auto* refresh = item("refreshSources");
        ASSERT_TRUE(refresh);
        // Scene coordinates are used directly as pixels of the picture, which holds at a device
        // pixel ratio of 1. The area is drawn in by 3 pixels on each side so that the button's
        // border does not count as icon.
        auto area = QRectF(refresh->mapToScene(QPointF(0, 0)), QSizeF(refresh->width(), refresh->height()))
                        .toRect()
                        .adjusted(3, 3, -3, -3);
        // Counts pixels darker than a grey value of 160. Ten are enough to tell a drawn icon from
        // an empty button without depending on its exact shape.
        int dark = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (qGray(pickerShot.pixel(x, y)) < 160) ++dark;
        EXPECT_GE(dark, 10) << "the refresh button shows no icon";
    }
    auto* picker = item("sourcePicker");
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->property("currentText").toString(), "화면 또는 앱 창 선택");
    // The placeholder and the two sources.
    EXPECT_EQ(picker->property("count").toInt(), 3);
    EXPECT_TRUE(picker->isEnabled());
    EXPECT_FALSE(shown("sourceError"));

    picker->forceActiveFocus();
    // Down moves from the placeholder to the first source. The recording actions only note the
    // request, so the picker has to stay at index 0 until a snapshot carries the new sourceID;
    // otherwise it would show a pick the coordinator might refuse.
    QTest::keyClick(&view(), Qt::Key_Down);
    settle();
    EXPECT_EQ(sharingActions.calls, std::vector<std::string>{"selectSource display-1"});
    EXPECT_EQ(picker->property("currentIndex").toInt(), 0) << "the pick shows once the coordinator took it";
    // Plays the coordinator's answer: the same choices, now with the pick taken.
    show(snapshot([](auto& s) {
        s.sourceChoices = {{"display-1", "내장 디스플레이"}, {"window-7", "Editor — 보고서.txt"}};
        s.sourceID = "display-1";
    }));
    EXPECT_EQ(picker->property("currentText").toString(), "내장 디스플레이");
    click("refreshSources");
    EXPECT_EQ(sharingActions.calls.back(), "refreshSources");

    // A failed listing: the placeholder only, and why; without the permission neither the error nor the row.
    show(snapshot([](auto& s) { s.sourceListingError = "공유 대상 목록을 불러오지 못했습니다."; }));
    shoot("picker-listing-error");
    // With no choices in the snapshot the placeholder is the one entry left.
    EXPECT_EQ(picker->property("count").toInt(), 1);
    EXPECT_TRUE(shown("sourceError"));
    // The error is still in the snapshot, so its absence on the screen comes from the missing
    // permission.
    show(snapshot([](auto& s) {
        s.sourceListingError = "공유 대상 목록을 불러오지 못했습니다.";
        s.captureAllowed = false;
    }));
    EXPECT_FALSE(shown("sourceError"));
    EXPECT_FALSE(item("sourceRow")->isEnabled());
}

// A share of two panels with sound: the first with the computer's sound and its pre-approval offered.
void shareTwoPanelsWithSound(DashboardSnapshot& s) {
    s.sharingName = "민수의 휴대폰";
    // Panel 1 has what panel 2 lacks, the computer's sound and an offered pre-approval, so a
    // control bound to the wrong row shows up as visible where it should be hidden.
    DashboardSnapshot::Panel first{1, "첫 화면", "내장 디스플레이", true};
    first.appAudioApproved = first.systemAudioApproved = true;
    first.canPreapprove = true;
    DashboardSnapshot::Panel second{2, "두 번째 화면", "Editor", true};
    // App sound alone: the second row gets a sound button but no line about the computer's sound.
    second.appAudioApproved = true;
    s.sharedPanels = {first, second};
}

TEST_F(SharingScreens, TwoSharedPanelsWithSoundOfferTheirControls) {
    show(snapshot(shareTwoPanelsWithSound));
    shoot("share-two-panels-sound");
    // The rows come in the order of the snapshot's panels, so rows[0] is the first panel and
    // rows[1] the second.
    auto rows = window->items("panelRow");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(inside(rows[0], "panelSystemSound")->isVisible());
    EXPECT_FALSE(inside(rows[1], "panelSystemSound")->isVisible());
    EXPECT_FALSE(inside(rows[0], "panelStop")->isVisible()) << "the first panel ends from the header";
    EXPECT_TRUE(inside(rows[0], "panelPreapprove")->isVisible());
    EXPECT_FALSE(inside(rows[1], "panelPreapprove")->isVisible());

    // The number at the end of a recorded call is the panel's own. Clicking in both rows proves
    // that each button acts on the panel of its row.
    click(inside(rows[1], "panelSound"));
    click(inside(rows[1], "panelBrowser"));
    click(inside(rows[0], "panelPreapprove"));
    click(inside(rows[1], "panelStop"));
    EXPECT_EQ(sharingActions.calls, (std::vector<std::string>{"stopAppAudio 2", "previewBrowserPanel 2",
                                                              "setWorkspacePreapproval 1", "stopPanel 2"}));
}

// At the window's own width a name takes the room its row can give: the controls go under it when it
// would not fit beside them, and a name too long even for the whole line shows whole on hover.
TEST_F(SharingScreens, NamesGetTheRoomTheirRowCanGiveAndShowWholeOnHover) {
    // Long enough to overflow a whole line at the window's width, so it is cut even after the
    // buttons have moved under it.
    const std::string longName = "회의실 벽에 걸린 삼성 갤럭시 탭 S9 울트라 (공용, 3층 대회의실 왼쪽 벽면 거치대)";
    show(snapshot([&](auto& s) {
        // Called inside this edit to build on the same share; the lines after it change the
        // devices that the baseline snapshot already holds.
        shareTwoPanelsWithSound(s);
        s.sourceID = "display-1";
        s.devices[0].approvedSourceLabel = "내장 디스플레이";
        // Gives the first device its longer status text and its revoke button, and its name still
        // has to show whole beside them.
        s.devices[0].automaticallySharesPrimary = true;
        s.devices[1].name = longName;
    }));
    // The truncation checks below hold for this width. If the window's own size changes, this
    // stops the test before they give misleading results.
    ASSERT_EQ(view().width(), 550);
    auto* sharingCard = item("sharingCard");
    // Scrolls the card into view first, as a picture shows just what lies inside the window.
    Driver{*window}.reveal(sharingCard);
    shoot("names-sharing-card");
    for (auto* row : window->items("panelRow")) {
        auto* name = inside(row, "panelText");
        EXPECT_FALSE(name->property("truncated").toBool()) << text(name).toStdString();
    }
    auto names = window->items("deviceName");
    ASSERT_EQ(names.size(), 2);
    Driver{*window}.reveal(item("registrationCard"));
    shoot("names-registration-card");
    EXPECT_FALSE(names[0]->property("truncated").toBool()) << text(names[0]).toStdString();
    EXPECT_EQ(text(names[1]).toStdString(), longName);
    EXPECT_TRUE(names[1]->property("truncated").toBool()) << "too long even for the whole line";
    // Of the window's 550 pixels the name now has more than 400, which it could not have with its
    // buttons beside it.
    EXPECT_GT(names[1]->width(), 400) << "the buttons went under it";

    // The tooltip is searched as a child object of the name, so each name has its own and the two
    // can be checked apart.
    auto* whole = names[1]->findChild<QObject*>("wholeName");
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->property("visible").toBool());
    // Points near the left end of the name, at half its height, where there is text whatever the
    // name's width.
    Driver{*window}.hoverAt(names[1]->mapToScene(QPointF(40, names[1]->height() / 2)).toPoint());
    EXPECT_TRUE(whole->property("visible").toBool());
    EXPECT_EQ(whole->property("text").toString().toStdString(), longName);
    shoot("names-whole-on-hover");
    // Moving to the other name does two jobs: the first tooltip has to close, and the short name
    // must not open one of its own.
    Driver{*window}.hoverAt(names[0]->mapToScene(QPointF(10, names[0]->height() / 2)).toPoint());
    EXPECT_FALSE(whole->property("visible").toBool());
    auto* shortWhole = names[0]->findChild<QObject*>("wholeName");
    EXPECT_FALSE(shortWhole->property("visible").toBool()) << "a name shown whole needs no tooltip";
}

TEST_F(SharingScreens, ThePairingCardShowsAQrThatDecodesToTheLinkAndCopiesItAsASecret) {
    if (!haveZbar()) GTEST_SKIP() << "zbarimg is missing (zbar-tools; scripts/setup installs it)";
    // A link of realistic length, with 64 characters of fingerprint and 32 of code. A longer text
    // makes a denser code, so a short link would not show whether the QR stays readable at its
    // size.
    const std::string link = "quendrift://192.168.1.5:45873/pair?fingerprint=" + std::string(64, 'a') +
                             "&code=0123456789abcdef0123456789abcdef&name=Studio";
    show(snapshot([&](auto& s) {
        s.pairingLink = link;
        s.setup.address = "192.168.1.5";
        s.setup.port = 45873;
        DashboardSnapshot::Device phone{"D1", "민수의 휴대폰"};
        // The phone has an automatic connection, a remembered sound and a pre-approved panel, the
        // tablet just a window approval. The checks on the two blocks below rest on this
        // difference.
        phone.automaticallySharesPrimary = true;
        phone.rememberedAudioLabel = "컴퓨터 전체 소리";
        DashboardSnapshot::Device tablet{"D2", "업무용 태블릿"};
        tablet.approvedSourceLabel = "Editor — 보고서.txt";
        s.devices = {phone, tablet};
        s.workspacePreapprovals = {{"P1", "D1", "두 번째 화면", "DELL U2720Q", false}};
    }));
    // The registration card below the fold: scrolled into the picture.
    auto* card = item("registrationCard");
    // The scroll view keeps its position in its content item, so that is what has to be moved.
    auto* flick = item("cardScroll")->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(flick);
    // Puts the card 10 pixels below the top edge: a card that starts at 600 in the column gives a
    // contentY of 590.
    flick->setProperty("contentY", card->mapToItem(item("cardColumn"), QPointF(0, 0)).y() - 10);
    shoot("registration-qr");
    ASSERT_TRUE(shown("qrPanel"));
    // The code and the button that makes it take turns; while an offer stands no second one can be
    // started.
    EXPECT_FALSE(shown("createRow"));
    // Read from the saved picture, so the whole way from the link to the drawn pixels is covered
    // and not just the item's property.
    EXPECT_EQ(decodeQr(screenshotPath("registration-qr")), link);
    auto* qr = item("pairingQr");
    // A lower limit on the drawn size, since modules that are too small are hard for a phone to
    // read.
    EXPECT_GE(qr->width(), 145);
    // Drawn without smoothing: every pixel of the code is black or white, none grey.
    QImage picture(QString::fromStdString(screenshotPath("registration-qr")));
    auto area = QRectF(qr->mapToScene(QPointF(0, 0)), QSizeF(qr->width(), qr->height())).toRect();
    int grey = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            // Equal parts of red, green and blue keep the ends of the scale exact: black gives 0
            // and white 255. A smoothed module edge gives a value between the two and is counted.
            auto v = qGray(picture.pixel(x, y));
            if (v != 0 && v != 255) ++grey;
        }
    EXPECT_EQ(grey, 0);

    auto blocks = window->items("deviceBlock");
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(text(inside(blocks[0], "deviceStatus")), "자동 연결 · 컴퓨터 주 화면");
    EXPECT_EQ(text(inside(blocks[0], "deviceRememberedSound")), "자동 재생 · 컴퓨터 전체 소리");
    EXPECT_TRUE(inside(blocks[0], "endsOnLock")->isVisible());
    EXPECT_EQ(text(inside(blocks[1], "deviceStatus")), "자동 승인 대상 · Editor — 보고서.txt");
    EXPECT_FALSE(inside(blocks[1], "devicePreapprove")->isVisible()) << "a window approval is not offered again";

    click("copyPairingLink");
    ASSERT_EQ(copiedTexts.size(), 1u);
    EXPECT_EQ(copiedTexts[0].toStdString(), link) << "the whole link, not the bare code";
    EXPECT_EQ(text("copyPairingLink"), "복사됨");
    click("closeQr");
    click(inside(blocks[0], "deviceRevokeSound"));
    click(inside(blocks[1], "deviceUnregister"));
    // Three clicks leave two calls. The third, on unregister, opened the prompt, and cancelling it
    // below means that no removal is asked for.
    EXPECT_EQ(sharingActions.calls, (std::vector<std::string>{"clearTicket", "revokeRememberedAudio D1"}));
    EXPECT_TRUE(shown("prompt")) << "unregistering asks first";
    EXPECT_EQ(text("promptMessage"), "업무용 태블릿의 연결이 종료됩니다. 다시 쓰려면 페어링하세요.");
    click("promptCancel");

    // The offer ends: the create row returns, and the next offer starts with the copy button's own label.
    show(snapshot([](auto& s) { s.setup.address = "192.168.1.5"; s.setup.port = 45873; }));
    EXPECT_TRUE(shown("createRow"));
    EXPECT_EQ(text("lanAddress"), "192.168.1.5:45873");
    // Asking for a new offer is what resets the copy button. The recording actions make no ticket,
    // so the next snapshot has to bring the link itself.
    click("createQr");
    EXPECT_EQ(sharingActions.calls.back(), "createTicket");
    show(snapshot([&](auto& s) { s.pairingLink = link; }));
    EXPECT_EQ(text("copyPairingLink"), "페어링 코드 복사");
}

// A viewer's pointer never presses the agent's own window: a remote click on the approve button is
// dropped, while the same click made at the computer reaches it.
TEST_F(SharingScreens, AViewersRemoteClickOnTheApproveButtonIsDropped) {
    // A pairing request is used because its approve button is enabled without a pick or a
    // permission, so a click that got through would certainly be recorded.
    show(snapshot([](auto& s) { s.approval = request(Kind::pairing); }));
    auto* approve = item("decision-approve");
    ASSERT_TRUE(approve && approve->isEnabled());
    // The button's centre goes from item to scene to global coordinates, since both the remote and
    // the local click aim at a point of the X screen.
    auto scene = approve->mapToScene(QPointF(approve->width() / 2, approve->height() / 2)).toPoint();
    auto global = view().mapToGlobal(scene);
    const Point at{static_cast<double>(global.x()), static_cast<double>(global.y())};

    // Has its own connection to the X server and is told this process's id, by which the agent's
    // own windows can be known.
    auto pointer = std::make_shared<platform::x11::X11PointerInput>(
        platform::x11::XcbConnection::open(Desktop::get().server->display()), static_cast<std::int32_t>(getpid()));
    // A check on the setup: the point has to lie on a window that names this process. Otherwise
    // the dropped click below would say nothing about the agent's own window.
    auto hit = pointer->windowAt(at);
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->pid, getpid()) << "the dashboard's window names this process";

    // The viewer shares the whole screen of the X server.
    RemoteInput::DisplayMapping mapping;
    mapping.uuid = "U";
    // Matches the size of the X screen, so a position in the share is the same position on the
    // screen.
    mapping.bounds = Rect{{0, 0}, {1280, 1024}};
    RemoteInput input(CaptureSource(platform::CaptureKit::Display{1, 1280, 1024, mapping.bounds, 1}), mapping,
                      {pointer, {}});
    // Positions are sent as fractions from 0 to 1. Dividing by 1279 and 1023, the last pixel of
    // each axis, makes pixel 1279 come out as exactly 1 and maps the point back to where it was
    // taken.
    input.apply({{"kind", "button"}, {"down", true}, {"x", at.x / 1279}, {"y", at.y / 1023}}, {});
    input.apply({{"kind", "button"}, {"down", false}, {"x", at.x / 1279}, {"y", at.y / 1023}}, {});
    // The press was dropped, so it must not be remembered as held either; a later release or drag
    // would otherwise refer to a press that never happened.
    EXPECT_FALSE(input.holdsButton());
    QTest::qWait(0);
    // Gives a click that did slip through several turns of the event loop to arrive before the
    // silence is judged.
    for (int i = 0; i < 10; ++i) settle();
    EXPECT_TRUE(sharingActions.calls.empty()) << "the remote click was dropped";

    // The same pointer object at the same point, this time without RemoteInput in between. It
    // proves that the point was right and the click possible, so the silence before came from
    // RemoteInput.
    ASSERT_TRUE(pointer->press(platform::PointerInput::Button::left, at, 1));
    ASSERT_TRUE(pointer->release(platform::PointerInput::Button::left, at, 1));
    // The click travels through the X server and arrives some time later, so the test waits for it
    // for up to 5 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sharingActions.calls.empty(); }, 5000));
    EXPECT_EQ(sharingActions.calls, std::vector<std::string>{"decide REQ approve"});
}

// Counts the key presses a window receives.
struct KeyPresses : QObject {
    // Public and set back to zero by the test between messages, so a count belongs to one message.
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) ++count;
        // Returning false lets the event go on to the window; counting must not swallow the key
        // whose effect is being tested.
        return false;
    }
};

// A viewer's keys never press the agent's own window either: with the dashboard in front holding the
// focus (as it comes forward when a request arrives during a share) and the viewer sharing the whole
// screen with the pointer on it, the viewer's Tab, Space and Return, its text and its gestures post
// nothing, each counted as a scope failure; the same Return typed at the computer still approves.
TEST_F(SharingScreens, AViewersKeysNeverReachTheFocusedDashboard) {
    // A wide request can be approved without a pick, so Return would approve it if a viewer's key
    // got through. The running share sets the scene in which a viewer has input at all.
    show(snapshot([](auto& s) {
        s.approval = request(Kind::additionalPanel, "두 번째 화면",
                             DashboardSnapshot::Request::Wide{"와이드 · 3440 × 1440 · 60 Hz", "Pelmora V1",
                                                              "1920 × 1080 · 60 Hz"});
        s.sharingName = "민수의 휴대폰";
        s.sharedPanels = {{1, "첫 화면", "내장 디스플레이", true}};
    }));
    ASSERT_TRUE(enabled(item("decision-approve")));
    view().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));

    const auto& display = Desktop::get().server->display();
    auto connection = platform::x11::XcbConnection::open(display);
    auto pointer = std::make_shared<platform::x11::X11PointerInput>(connection, static_cast<std::int32_t>(getpid()));
    // Jobs the keyboard wants to run later are collected here instead of being put on a timer, so
    // nothing is posted behind the test's back.
    std::vector<std::function<void()>> later;
    auto keyboard = std::make_shared<platform::x11::X11KeyboardInput>(
        platform::x11::XcbConnection::open(display),
        [&later](double, std::function<void()> job) { later.push_back(std::move(job)); });
    ASSERT_TRUE(keyboard->trusted());
    // The test means something only if the dashboard really has the focus: keys sent elsewhere
    // would leave the counts at zero as well.
    auto focus = keyboard->focusedWindow();
    ASSERT_TRUE(focus);
    ASSERT_EQ(focus->pid, getpid()) << "the dashboard holds the keyboard focus";
    auto scene = view().mapToGlobal(QPoint(view().width() / 2, view().height() / 2));
    // With the pointer over the dashboard and the focus in it, neither can lead the viewer's keys
    // to another window.
    ASSERT_TRUE(pointer->move({static_cast<double>(scene.x()), static_cast<double>(scene.y())}, std::nullopt));

    testing::LogRecorder log;
    std::vector<std::function<void()>> tallyJobs;
    // The tally reports through a delayed job. The job is kept in tallyJobs and run by hand below,
    // so the report comes without waiting for real time.
    auto tally = KeyboardTally::make([&tallyJobs](double, std::function<void()> job) { tallyJobs.push_back(std::move(job)); });
    RemoteInput::DisplayMapping mapping;
    mapping.uuid = "U";
    mapping.bounds = Rect{{0, 0}, {1280, 1024}};
    RemoteInput::Services services;
    services.pointer = pointer;
    services.keyboard = keyboard;
    services.tally = tally;
    RemoteInput input(CaptureSource(platform::CaptureKit::Display{1, 1280, 1024, mapping.bounds, 1}), mapping,
                      std::move(services));
    // Goes through the message kinds that can post keys: named keys, raw codes, text and gestures.
    // The check has to hold for each kind, since a key refused under its name could otherwise
    // still come in as a raw code or as text.
    const std::vector<Json> messages = {
        {{"kind", "key"}, {"key", "tab"}},
        {{"kind", "key"}, {"key", "space"}},
        {{"kind", "rawKey"}, {"code", 48}},
        {{"kind", "rawKey"}, {"code", 49}},
        {{"kind", "key"}, {"key", "enter"}},
        {{"kind", "rawKey"}, {"code", 36}},
        {{"kind", "text"}, {"text", " \n"}},
        {{"kind", "gesture"}, {"gesture", "zoomIn"}},
        {{"kind", "gesture"}, {"gesture", "spaceLeft"}},
    };
    KeyPresses presses;
    view().installEventFilter(&presses);
    for (const auto& message : messages) {
        // Each message is given five turns to reach the window, and key presses and recorded calls
        // are both checked. A Tab that moves the focus would leave no call, so the calls alone are
        // not enough.
        input.apply(message, {});
        for (int i = 0; i < 5; ++i) settle();
        EXPECT_EQ(presses.count, 0) << message.dump();
        EXPECT_TRUE(sharingActions.calls.empty()) << message.dump();
        // Reset after the checks, so that one message getting through is not blamed on those after
        // it.
        presses.count = 0;
        sharingActions.calls.clear();
    }
    view().removeEventFilter(&presses);
    // The list is emptied before its jobs run, so a job that schedules another one does not change
    // the vector being walked.
    for (auto& job : std::exchange(tallyJobs, {})) job();
    // Joins the lines of the tally's category. The reason for refusal has to be there and the mark
    // of a posted key must not, so the keys were counted as refused and not lost without a trace.
    std::string tallied;
    for (const auto& line : log.lines())
        if (line.category == "keyboard-tally") tallied += line.message + "\n";
    EXPECT_NE(tallied.find("scope-agent-window-focused="), std::string::npos) << tallied;
    EXPECT_EQ(tallied.find("submitted-to-quartz"), std::string::npos) << tallied;

    // The person at the computer: the same key reaches the dashboard.
    ASSERT_TRUE(keyboard->key(platform::keychords::linuxKey(36).value(), 0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sharingActions.calls.empty(); }, 5000));
    EXPECT_EQ(sharingActions.calls, std::vector<std::string>{"decide REQ approve"});
}

// The link goes on the real clipboard with the hint that clipboard managers must not keep it.
TEST_F(SharingScreens, ALinkIsCopiedAsASecret) {
    ASSERT_TRUE(platform::qt::copySecretText("quendrift://192.168.1.5:45873/pair?code=c0de"));
    // The clipboard keeps ownership of this object, so it is read at once and neither kept nor
    // deleted.
    const auto* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text(), "quendrift://192.168.1.5:45873/pair?code=c0de");
    // Klipper and other clipboard managers that know this format leave such an entry out of their
    // history. The plain text has to stay beside it, or pasting would give nothing.
    EXPECT_EQ(data->data("x-kde-passwordManagerHint"), QByteArray("secret"));
}

// The real coordinator behind the bridge: the QR made by a click decodes to the link a TLS viewer pairs
// with, the request shows, and the approve click registers the device.
class CoordinatorScreens : public SharingScreens, protected testing::TlsAgent {};

// Plays both sides of a pairing: the person clicks in the window and the viewer talks over TLS.
// Nothing but the picture of the code passes from one to the other, so a wrong link, an unreadable
// code or a button without effect breaks the chain.
TEST_F(CoordinatorScreens, ApprovingAPairingByClickRegistersTheDevice) {
    if (!haveZbar()) GTEST_SKIP() << "zbarimg is missing (zbar-tools; scripts/setup installs it)";
    listen();
    // Declared before the actions, which capture it by reference, and filled in later. The actions
    // ask for it at each use, which resolves the circle: the bridge needs the actions, and the
    // service needs the bridge.
    std::shared_ptr<DashboardService> service;
    CoordinatorActions coordinatorActions(h.queue, [&] { return service; });
    CoordinatorSharingActions coordinatorSharing(h.queue, [&] { return h.host; });
    // The window draws from the bridge, so it has to go before the fixture's bridge is replaced.
    window.reset();
    bridge = std::make_unique<DashboardBridge>(coordinatorActions);
    new SharingBridge(*bridge, coordinatorSharing, [](const QString&) { return true; });
    // Made after the bridge because its callback hands every new snapshot to it; the window then
    // comes last, on top of a bridge that is already wired.
    service = DashboardService::make(h.queue, h.computer.platform(), h.host, nullptr,
                                     [this](auto snapshot) { bridge->apply(std::move(snapshot)); });
    window = std::make_unique<DashboardWindow>(*bridge);
    view().resize(550, 690);
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    // One round trip: the coordinator's queue runs first and carries out what a click posted, then
    // the window settles and shows the snapshot that came of it. The other way round the window
    // would still show the old state.
    auto turn = [&] {
        h.queue.runUntilIdle();
        settle();
    };
    turn();

    auto* flick = item("cardScroll")->property("contentItem").value<QQuickItem*>();
    // The same scrolling as in the pairing card's test: the create button has to be inside the
    // window for the click, and the code for the picture.
    flick->setProperty("contentY", item("registrationCard")->mapToItem(item("cardColumn"), QPointF(0, 0)).y() - 10);
    settle();
    ASSERT_TRUE(enabled(item("createQr")));
    click("createQr");
    turn();
    ASSERT_TRUE(h.host->published().ticket->has_value());
    shoot("coordinator-pairing-qr");
    auto link = decodeQr(screenshotPath("coordinator-pairing-qr"));
    // The picture is compared with the coordinator's own ticket, which ties the link on the screen
    // to the offer that is really open.
    ASSERT_EQ(link, (*h.host->published().ticket)->uri);

    // The phone reads the QR: it pins the fingerprint and sends the code it carries.
    auto url = UrlComponents::parse(link);
    ASSERT_TRUE(url && url->query);
    // Takes one value out of the query. The pattern asks for the start or an ampersand before the
    // name, so a name that ends another one does not match: from "code=ab&name=x", field("code")
    // gives "ab". A missing name gives an empty text.
    auto field = [&](const std::string& name) {
        QRegularExpression pattern(QString::fromStdString("(?:^|&)" + name + "=([^&]*)"));
        return pattern.match(QString::fromStdString(*url->query)).captured(1).toStdString();
    };
    // The viewer is kept in the fixture's list, so it stays connected while the reference below is
    // in use.
    viewers.push_back(TestViewer::connect(h.queue, net.context(), port, {.fingerprint = field("fingerprint")}));
    auto& viewer = *viewers.back();
    ASSERT_TRUE(viewer.connected()) << viewer.failure().value_or("");
    viewer.send({{"type", "pair"}, {"version", 1}, {"code", field("code")}, {"name", "새 태블릿"}});
    // The answer comes before anybody has approved: the right code alone does not register the
    // device, it only puts the request on the card.
    EXPECT_EQ(viewer.nextMessage(), (TestViewer::Json{{"type", "pending"}}));
    turn();
    ASSERT_TRUE(shown("requestCard"));
    EXPECT_EQ(text("requestMessage"), "새 태블릿의 이 컴퓨터 등록을 승인할까요?");
    shoot("coordinator-pairing-request");

    click("decision-approve");
    turn();
    // Read after the turn that carried out the click, since the approval is sent to the viewer
    // from the coordinator's queue.
    auto paired = viewer.nextMessage();
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->at("type"), "paired");
    ASSERT_EQ(h.host->published().devices->size(), 1u);
    EXPECT_EQ(h.host->published().devices->front().name(), "새 태블릿");
    // Shows which button took effect: approve registers with the automatic connection, while
    // registerOnly would leave it out.
    EXPECT_TRUE(h.host->published().devices->front().automaticallySharesPrimary());
    turn();
    EXPECT_FALSE(shown("requestCard"));
    // Scrolled anew because the card's place in the column changes when the request card goes
    // away.
    flick->setProperty("contentY", item("registrationCard")->mapToItem(item("cardColumn"), QPointF(0, 0)).y() - 10);
    shoot("coordinator-registered-device");
    auto blocks = window->items("deviceBlock");
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_EQ(text(inside(blocks[0], "deviceName")), "새 태블릿");
    EXPECT_EQ(text(inside(blocks[0], "deviceStatus")), "자동 연결 · 컴퓨터 주 화면");

    // The window goes first, as it draws from the bridge; then the service is shut down and
    // released. The last run of the queue lets jobs that still wait finish while the objects of
    // this test exist.
    window.reset();
    service->shutdown();
    service.reset();
    h.queue.runUntilIdle();
}

}  // namespace
}  // namespace quendrift::ui
