// The browser guest card, the away-readiness check, the permission rows, the settings card and the
// relay sheet in the real dashboard QML over a bridge fed with hand-made snapshots, on a private X
// server. Each fixture saves a picture under the build folder (screenshots/) and clicks through the
// controls with real mouse and key events; what reaches the coordinator is recorded.

#include "CardScreens.hpp"

#include "platform/PixelBuffer.hpp"
#include "platform/jpeg/JpegPicture.hpp"
#include "ui/BrowserGuestBridge.hpp"
#include "ui/DashboardBridge.hpp"
#include "ui/GuestActions.hpp"
#include "ui/SetupBridge.hpp"
#include "ui/SharingBridge.hpp"

#include <QClipboard>
#include <QHostAddress>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QTcpServer>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace quendrift::ui {
namespace {

using screens::Desktop;
using screens::Driver;

// Sixty-four lower-case hexadecimal digits, the form the relay sheet accepts. It begins with 0123,
// which is the fragment the tests look for to see whether a field displays the key.
const std::string accessKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Stands in for the coordinator behind both action interfaces. Each recorded call becomes one
// string, the method's name followed by its argument if that is kept, in the order of arrival.
// Tests mostly compare the whole list, so an extra call fails them just as a missing one does.
struct RecordingActions final : DashboardActions, GuestActions {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
    void stopSharing() override { add("stopSharing"); }
    void removeDevice(const std::string& id) override { add("removeDevice " + id); }
    void rememberSystemAudio(const std::string& id) override { add("rememberSystemAudio " + id); }
    void removeWorkspaceDisplays(const std::vector<std::string>&) override { add("removeWorkspaceDisplays"); }
    // Showing and closing the window leave no entry, so the fixture's own window handling cannot
    // disturb a comparison of the whole list.
    void windowShown() override {}
    void windowClosed() override {}
    void endBrowserShare() override { add("endBrowserShare"); }
    void inviteBrowserGuest() override { add("inviteBrowserGuest"); }
    void approveBrowserGuest() override { add("approveBrowserGuest"); }
    void toggleBrowserFreeze() override { add("toggleBrowserFreeze"); }
    void clearBrowserMarks() override { add("clearBrowserMarks"); }
    void sendBrowserPointer(double x, double y) override { add(point("sendBrowserPointer", x, y)); }
    void markBrowserFrame(double x, double y) override { add(point("markBrowserFrame", x, y)); }
    void sendBrowserOwnerCallInvite() override { add("sendBrowserOwnerCallInvite"); }
    void inviteBrowserCall() override { add("inviteBrowserCall"); }
    void awayCheckOpened() override { add("awayCheckOpened"); }
    void setLANDiscovery(bool enabled) override { add(std::string("setLANDiscovery ") + (enabled ? "on" : "off")); }
    void toggleLogin() override { add("toggleLogin"); }
    void setRelay(const std::optional<RelayProfile>& profile) override {
        // The profile goes into its own list because the call string holds only the name. An empty
        // optional is kept as an entry too, which is how a test sees that the relay was turned
        // off.
        relays.push_back(profile);
        add("setRelay");
    }
    void useDefaultRelay() override { add("useDefaultRelay"); }

    // Coordinates are cut to four decimals, so a test can build its expected string from its own
    // arithmetic through this same function and not trip over the last bits of a double.
    static std::string point(const char* name, double x, double y) {
        char text[96];
        std::snprintf(text, sizeof text, "%s %.4f %.4f", name, x, y);
        return text;
    }
    std::vector<std::optional<RelayProfile>> relays;
};

// A 640 × 360 preview: a blue-grey gradient with a lighter band, as the coordinator would send it.
std::shared_ptr<const Bytes> previewJpeg() {
    // Encoded once, on the first call. Later snapshots share the same immutable bytes.
    static auto made = [] {
        // Drawn at twice the encoded size. Luma runs from 60 at the left edge to 179 at the right
        // (60 + 1279 × 120 / 1280), and rows 301 to 419 add 60. The brightest value is therefore
        // 239, which still fits the byte it is cast to.
        platform::PixelBuffer picture(1280, 720);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.luma()[y * picture.lumaStride() + x] =
                    std::uint8_t(60 + (x * 120) / picture.width() + (y > 300 && y < 420 ? 60 : 0));
        for (int y = 0; y < picture.chromaHeight(); ++y)
            for (int x = 0; x < picture.chromaWidth(); ++x) {
                // The two chroma components are interleaved, so sample x occupies bytes 2x and 2x
                // + 1 of its row. Constant values give the whole picture one tint.
                picture.chroma()[y * picture.chromaStride() + 2 * x] = 150;
                picture.chroma()[y * picture.chromaStride() + 2 * x + 1] = 120;
            }
        return std::make_shared<const Bytes>(*platform::jpeg::encode(picture, 640, 360, 80));
    }();
    return made;
}

// A healthy dashboard with two devices and no guest. D1 has a panel ready and no blocker, D2 has a
// blocker and no panel. Tests index the readiness toggles by this order, so toggle 0 belongs to D1
// and toggle 1 to D2.
DashboardSnapshot base() {
    DashboardSnapshot s;
    s.captureAllowed = s.inputAllowed = s.listening = true;
    s.devices = {{"D1", "민수의 휴대폰"}, {"D2", "업무용 태블릿"}};
    s.setup.port = 45873;
    s.setup.readiness = {{"D1", "내장 디스플레이 · 사전 승인", {"두 번째 화면 · Pelmora V1"}, {"P2"}, std::nullopt},
                         {"D2", "사전 승인 없음", {}, {}, "진행 중인 공유 또는 승인 요청을 끝낸 뒤 새로 연결하세요."}};
    return s;
}

// A guest has asked to join but is not live yet: the scope, the preview and the invitation link
// are all present. Tests for earlier or later stages remove or replace parts of this snapshot.
DashboardSnapshot guestWaiting() {
    auto s = base();
    s.guest.scope = GuestSnapshot::Scope{"내장 디스플레이", true};
    s.guest.preview = previewJpeg();
    s.guest.share = GuestSnapshot::Share{"게스트가 참여를 요청했습니다.", "https://signal.example/collab/#0a1b.2c3d",
                                         "민지", false, std::nullopt, false, std::nullopt};
    return s;
}

// The state after approval, so the invitation link is gone. The flag chooses between two pictures:
// live has the guest's pointer and two marks, frozen has no pointer and three marks.
DashboardSnapshot guestLive(bool frozen) {
    auto s = guestWaiting();
    s.guest.share->status = "게스트가 화면을 보고 있습니다.";
    s.guest.share->live = true;
    s.guest.share->invite.reset();
    s.guest.frozen = frozen;
    // Marks and the pointer are fractions of the picture, not pixels, so {0.5, 0.5} is the centre
    // at any window size.
    s.guest.marks = {{0.5, 0.5}, {0.25, 0.75}};
    if (!frozen) s.guest.guestPointer = Point{0.8, 0.3};
    if (frozen) s.guest.marks.push_back({0.9, 0.1});
    return s;
}

class GuestScreens : public screens::CardScreens<RecordingActions> {
protected:
    // Every test starts from the same window size and healthy snapshot, then calls show() with its
    // own snapshot.
    void SetUp() override { open(base(), QSize(550, 690)); }
    // Empties only the call strings. Recorded relay profiles stay, so counts of `relays` run
    // through a whole test.
    void clearCalls() { actions.calls.clear(); }
};

// The text items of the window, the buttons' and menus' own labels included, that hold `text` and
// would read it as markup.
std::vector<std::string> markupReaders(QQuickItem* item, const QString& text) {
    // Walks the visual tree depth first and returns a readable entry for each offender, so that a
    // failed comparison with an empty list names the labels at fault.
    std::vector<std::string> found;
    if (!item) return found;
    // Format 0 is Text.PlainText. Every other value is reported, including the default AutoText,
    // which decides from the content whether to treat a text as markup.
    if (item->inherits("QQuickText") && item->property("textFormat").toInt() != 0 &&
        item->property("text").toString().contains(text))
        found.push_back((item->objectName().isEmpty() ? item->metaObject()->className() : item->objectName()).toStdString() +
                        " \"" + item->property("text").toString().toStdString() + "\"");
    // Visual children are followed instead of QObject children, which brings in the labels that
    // controls create inside themselves.
    for (auto* child : item->childItems())
        for (auto& inner : markupReaders(child, text)) found.push_back(std::move(inner));
    return found;
}

// Names a viewer, a guest or another program chose, written as markup with a picture on an address of
// their choosing: a listener on loopback stands for it.
class MarkupScreens : public GuestScreens {
protected:
    // The window opens first, then the listener. Port 0 lets the system pick a free port, so the
    // hostile name can be put together only once listening has succeeded. A failed listen is
    // fatal, and the test body does not run.
    void SetUp() override {
        GuestScreens::SetUp();
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
        hostile = "<u>X</u><img src=\"http://127.0.0.1:" + std::to_string(listener.serverPort()) + "/p\"><b>Y";
    }
    // Whether anything reached the listener within far longer than a fetch from loopback takes.
    bool fetched() { return QTest::qWaitFor([&] { return listener.hasPendingConnections(); }, 1500); }

    QTcpServer listener;
    std::string hostile;
};

// Puts the hostile name into each field that others can fill, brings the parts that show it on
// screen, then checks three things: the text is unchanged, no label holding it reads markup, and
// nothing was fetched.
TEST_F(MarkupScreens, NamesTitlesAndMessagesFromOutsideAreShownAsTypedAndFetchNothing) {
    auto s = guestWaiting();
    s.notice = hostile + " 님이 페어링되었습니다.";
    s.devices[0].name = hostile;
    s.sharingName = hostile;
    s.guest.scope->name = hostile;
    s.guest.share->guestName = hostile;
    s.guest.share->status = hostile;
    // D1's summary, panel, and blocker are all hostile, while D2 keeps harmless text.
    s.setup.readiness = {{"D1", hostile, {hostile}, {"P2"}, hostile}, {"D2", "사전 승인 없음", {}, {}, std::nullopt}};
    s.workspaceDisplays = {{"U1", hostile}};
    show(s);
    view().resize(550, 1000);
    // Opens D1's readiness check, the first toggle, so that its lines are showing before the
    // labels are searched.
    driver->click(window->items("awayCheckToggle")[0]);
    driver->reveal(driver->item("browserGuestCard"));
    driver->shoot("markup-as-typed-guest");
    // Opens the removal prompt, whose message quotes the display's name. It has to be open before
    // the search below, or the prompt's label would not be covered. The id matches the workspace
    // display set above.
    bridge->askRemoveDisplay("U1");
    driver->shoot("markup-as-typed");
    // Equality with the raw string shows that nothing was escaped or stripped on the way. The
    // markup search then shows that the same characters are also drawn literally.
    EXPECT_EQ(driver->text("noticeLine").toStdString(), s.notice);
    EXPECT_EQ(driver->text("awaySummary").toStdString(), hostile);
    EXPECT_TRUE(driver->text("promptMessage").contains(QString::fromStdString(hostile))) << driver->text("promptMessage").toStdString();
    // The fragment "<img" occurs only in the hostile name, so the labels found are exactly those
    // that received it.
    EXPECT_EQ(markupReaders(view().contentItem(), "<img"), std::vector<std::string>());
    // The tool tip every control shares, shown or not.
    QQmlExpression toolTip(qmlContext(view().rootObject()), view().rootObject(), "ToolTip.toolTip.contentItem.textFormat");
    EXPECT_EQ(toolTip.evaluate().toInt(), 0) << "the shared tool tip reads markup";
    // Asked last, once every hostile text has been on screen, so one wait covers them all.
    EXPECT_FALSE(fetched()) << "the dashboard fetched the picture a name pointed at";
}

// A text that reads markup all the same (a label a later card forgets to make plain) fetches nothing:
// the dashboard's QML reaches no network.
TEST_F(MarkupScreens, ARichTextLabelStillFetchesNothing) {
    // The probe is created by the dashboard's own engine, because it is that engine's network
    // access that is being tested. A fresh engine would prove nothing about the dashboard.
    QQmlComponent component(view().engine());
    // The QML string is delimited by single quotes because the hostile name itself contains double
    // quotes around the picture's address.
    component.setData(QByteArray("import QtQuick\nText { textFormat: Text.RichText; text: '") +
                          QByteArray::fromStdString(hostile) + "' }",
                      QUrl("qrc:/quendrift/qml/Probe.qml"));
    std::unique_ptr<QObject> made(component.create());
    ASSERT_TRUE(made) << component.errorString().toStdString();
    auto* text = qobject_cast<QQuickItem*>(made.get());
    // Gives the label a place in the window's visual tree, so that it is laid out and drawn like a
    // real one. This sets only the visual parent; the unique_ptr still owns the object.
    text->setParentItem(view().contentItem());
    driver->settle();
    EXPECT_FALSE(fetched());
    // Takes the label out of the window again before the unique_ptr destroys it.
    text->setParentItem(nullptr);
}

// Follows one guest through the card's stages: scope only, preview ready, request waiting,
// approved, closed. Each stage is a new snapshot, since the recorded actions change no state
// themselves.
TEST_F(GuestScreens, AGuestWaitsWithTheInvitationAndIsApproved) {
    auto s = guestWaiting();
    // Leaves only the scope, which is the stage before the owner has invited anyone. The preview
    // is then put back alone, so the invite button's change can come from nothing else.
    s.guest.share.reset();
    s.guest.preview.reset();
    show(s);
    ASSERT_TRUE(driver->shown("browserGuestCard"));
    EXPECT_TRUE(driver->shown("guestPreviewPending"));
    EXPECT_FALSE(driver->item("guestInvite")->isEnabled()) << "no preview yet";

    s.guest.preview = previewJpeg();
    show(s);
    ASSERT_TRUE(driver->item("guestInvite")->isEnabled());
    driver->click("guestInvite");
    EXPECT_EQ(actions.calls, std::vector<std::string>{"inviteBrowserGuest"});

    show(guestWaiting());
    view().resize(550, 860);
    driver->reveal(driver->item("browserGuestCard"));
    driver->shoot("guest-pending");
    // Once a share exists, the button that creates one gives way to the invitation's QR code and
    // the request.
    EXPECT_FALSE(driver->shown("guestInvite"));
    ASSERT_TRUE(driver->shown("guestInviteQr"));
    EXPECT_EQ(driver->text("guestRequest"), "민지 님의 요청");
    EXPECT_EQ(driver->text("guestScopeLine"), "이 디스플레이 전체가 게스트에게 보입니다.");
    // Freezing and calling need a live guest, so neither control is offered while the request is
    // still waiting.
    EXPECT_FALSE(driver->shown("guestFreezeRow"));
    EXPECT_FALSE(driver->shown("guestCall"));

    // Drops the earlier invite call so that the next comparison sees the approval alone.
    clearCalls();
    driver->click("guestApprove");
    EXPECT_EQ(actions.calls, std::vector<std::string>{"approveBrowserGuest"});

    // The link goes to the clipboard as plain text, marked as a secret for clipboard managers.
    driver->click("guestCopyInvite");
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->text(), "https://signal.example/collab/#0a1b.2c3d");
    EXPECT_EQ(copied->data("x-kde-passwordManagerHint"), QByteArray("secret"));

    // The way to the button may cross the preview, whose hovers are the guest pointer's to send.
    clearCalls();
    driver->click("guestClose");
    // Removes pointer reports and nothing else. Any other stray call would still fail the
    // comparison that follows.
    std::erase_if(actions.calls, [](const std::string& call) { return call.starts_with("sendBrowserPointer "); });
    EXPECT_EQ(actions.calls, std::vector<std::string>{"endBrowserShare"});
}

// Checks both directions of the mapping between picture fractions and pixels: marks and pointer
// from the snapshot onto the screen, hovers and clicks from the screen back to the coordinator.
TEST_F(GuestScreens, LivePreviewDrawsMarksAndThePointerAndForwardsHoversAndClicks) {
    show(guestLive(false));
    auto* area = driver->item("guestPreviewArea");
    ASSERT_TRUE(area);
    view().resize(550, 860);
    driver->reveal(driver->item("browserGuestCard"));
    driver->shoot("guest-live");
    // The preview's size at this window width. All expected positions up to the resize are worked
    // out from these two values.
    const double w = area->width(), h = area->height();
    // A collapsed preview would make the ratio and the divisions below meaningless, so the test
    // stops here instead.
    ASSERT_GT(w, 100);
    EXPECT_NEAR(w / h, 16.0 / 9.0, 0.01) << "the picture keeps its aspect ratio";

    // The first mark sits on the picture's centre, the pointer at its fractions.
    auto marks = window->items("guestMark");
    ASSERT_EQ(marks.size(), 2);
    // Maps the mark's own middle, not its top left corner, because it is the middle that must sit
    // on the marked point.
    auto centre = marks[0]->mapToItem(area, QPointF(marks[0]->width() / 2, marks[0]->height() / 2));
    EXPECT_NEAR(centre.x(), w / 2, 0.01);
    EXPECT_NEAR(centre.y(), h / 2, 0.01);
    ASSERT_TRUE(driver->shown("guestPointer"));
    auto* pointer = driver->item("guestPointer");
    auto tip = pointer->mapToItem(area, QPointF(pointer->width() / 2, pointer->height() / 2));
    EXPECT_NEAR(tip.x(), 0.8 * w, 0.01);
    EXPECT_NEAR(tip.y(), 0.3 * h, 0.01);
    EXPECT_EQ(driver->text("guestFreeze"), "화면 정지");
    EXPECT_FALSE(driver->shown("guestClearMarks"));
    EXPECT_FALSE(driver->shown("guestApproveRow")) << "the approval row goes with the link";
    EXPECT_EQ(driver->text("guestCall"), "음성 통화 초대");

    // Hover: each position inside goes as fractions of the picture; on the right and bottom edges and
    // beyond, nothing goes.
    clearCalls();
    const QPointF origin = area->mapToScene(QPointF(0, 0));
    // Mouse events land on whole pixels. Rounding up keeps the corner point on or past the edge:
    // with an origin of 20.4 and a width of 500 the edge lies at 520.4 and the hover goes to 521.
    // Rounding down would give 520, which is still inside.
    const QPoint inside(int(std::ceil(origin.x() + w / 4)), int(std::ceil(origin.y() + h / 2)));
    const QPoint corner(int(std::ceil(origin.x() + w)), int(std::ceil(origin.y() + h)));
    driver->hoverAt(inside);
    driver->hoverAt(corner);
    driver->hoverAt(QPoint(corner.x(), inside.y()));
    // The expected fractions come from the rounded pixel, not from the ideal quarter and half. The
    // single entry also shows that the two hovers at the edge sent nothing.
    const QPointF local = area->mapFromScene(QPointF(inside));
    EXPECT_EQ(actions.calls,
              std::vector<std::string>{RecordingActions::point("sendBrowserPointer", local.x() / w, local.y() / h)});
    clearCalls();
    // Goes to the bridge directly, because mouse positions cannot hit a fractional edge exactly.
    // The accepted range includes 0 and excludes the full width and height, so of the four corners
    // only the top left is sent.
    bridge->guest().hover(0, 0, w, h);
    bridge->guest().hover(w, h, w, h);
    bridge->guest().hover(w, 0, w, h);
    bridge->guest().hover(0, h, w, h);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"sendBrowserPointer 0.0000 0.0000"});

    // A click on the centre marks (0.5, 0.5), live or not: the coordinator decides.
    clearCalls();
    // Moving to the centre may itself send pointer reports first, so only the last call is
    // compared.
    driver->clickAt(area->mapToScene(QPointF(w / 2, h / 2)));
    ASSERT_FALSE(actions.calls.empty());
    EXPECT_EQ(actions.calls.back(), "markBrowserFrame 0.5000 0.5000");

    clearCalls();
    driver->click("guestFreeze");
    driver->click("guestCall");
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"toggleBrowserFreeze", "inviteBrowserCall"}));

    // Resizing moves the marks with the picture.
    view().resize(760, 690);
    driver->settle();
    const double wider = area->width();
    EXPECT_GT(wider, w);
    centre = marks[0]->mapToItem(area, QPointF(marks[0]->width() / 2, marks[0]->height() / 2));
    EXPECT_NEAR(centre.x(), wider / 2, 0.01);
}

// Starts from a frozen share that already has a call link, a notice about it and a viewer able to
// take the link, so all optional buttons of that part are showing at once.
TEST_F(GuestScreens, AFrozenPictureOffersClearingAndTheCallLink) {
    auto s = guestLive(true);
    s.guest.share->callInvite = "https://signal.example/collab/call/#c1.t1";
    s.guest.share->callInviteNotice = "게스트에게 통화 초대를 보냈습니다.";
    s.guest.ownerCallViewerAvailable = true;
    show(s);
    view().resize(550, 860);
    driver->reveal(driver->item("browserGuestCard"));
    driver->shoot("guest-frozen");
    EXPECT_EQ(driver->text("guestFreeze"), "실시간 화면으로");
    ASSERT_TRUE(driver->shown("guestClearMarks"));
    EXPECT_EQ(driver->text("guestMarkHint"), "화면을 클릭해 표시를 추가하세요.");
    EXPECT_FALSE(driver->shown("guestPointer"));
    // Two marks from the live state plus the one added when frozen.
    EXPECT_EQ(window->items("guestMark").size(), 3);
    // With a call link already present the button offers a new invitation, where the live test
    // without one expects the first-time label.
    EXPECT_EQ(driver->text("guestCall"), "새 통화 초대");
    EXPECT_EQ(driver->text("guestCallNotice"), "게스트에게 통화 초대를 보냈습니다.");
    ASSERT_TRUE(driver->shown("guestSendOwnerLink"));

    clearCalls();
    driver->click("guestClearMarks");
    driver->click("guestSendOwnerLink");
    driver->click("guestCopyOwnerLink");
    // Three clicks but two calls: copying is handled within the dashboard through the clipboard
    // and never reaches the coordinator.
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"clearBrowserMarks", "sendBrowserOwnerCallInvite"}));
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->text(), "https://signal.example/collab/call/#c1.t1");
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));

    // Without a viewer that takes it, only the copy button stays in the call-link row.
    s.guest.ownerCallViewerAvailable = false;
    show(s);
    EXPECT_FALSE(driver->shown("guestSendOwnerLink"));
    EXPECT_TRUE(driver->shown("guestCopyOwnerLink"));
}

// The bridge holds one device id for the open check, empty when none is open. Opening another
// device's check replaces the id, which is what closes the first. The test goes through this by
// mouse on the words, by keyboard, and by mouse on the chevron.
TEST_F(GuestScreens, OneReadinessCheckIsOpenAtATime) {
    auto s = base();
    s.setup.address = "192.168.1.20";
    s.setup.relay = RelayProfile{"https://signal.example", accessKey, "", false};
    s.setup.relayStatus = "시그널링 연결됨";
    show(s);
    auto toggles = window->items("awayCheckToggle");
    // One toggle for each device. The test must stop on any other count, because it indexes both
    // entries later.
    ASSERT_EQ(toggles.size(), 2);
    EXPECT_FALSE(driver->shown("awayCheckLines"));

    // On its words, where a person clicks.
    driver->clickWords(toggles[0], "외출 전 점검");
    EXPECT_EQ(actions.calls, std::vector<std::string>{"awayCheckOpened"});
    EXPECT_EQ(bridge->setup().awayCheckDeviceID(), "D1");
    driver->reveal(driver->item("awayCheckLines"));
    driver->shoot("away-check-open");
    EXPECT_EQ(driver->text("awaySummary"), "내장 디스플레이 · 사전 승인");
    EXPECT_EQ(driver->text("awayPanel"), "두 번째 화면 · Pelmora V1");
    EXPECT_EQ(driver->text("awayLocalAddress"), "컴퓨터의 로컬 주소 · 192.168.1.20:45873");
    EXPECT_EQ(driver->text("awayWebrtcAddress"), "컴퓨터의 WebRTC 주소 · https://signal.example");
    EXPECT_EQ(driver->text("awaySignalingStatus"), "이 컴퓨터의 시그널링 상태 · 시그널링 연결됨");
    EXPECT_FALSE(driver->shown("awayOpenRelaySettings"));
    EXPECT_FALSE(driver->shown("awayBlocker"));
    // The key is the server's secret: no line shows it.
    for (const char* line : {"awaySummary", "awayWebrtcAddress", "awaySignalingStatus", "awayViewerHint"})
        EXPECT_FALSE(driver->text(line).contains(QString::fromStdString(accessKey))) << line;

    // The second device's check closes the first; from the keyboard too.
    driver->pressKey(toggles[1], Qt::Key_Return);
    EXPECT_EQ(bridge->setup().awayCheckDeviceID(), "D2");
    // D1's lines still exist as an item after closing, merely hidden, so visibility is what has to
    // be checked.
    EXPECT_EQ(window->items("awayCheckLines")[0]->isVisible(), false);
    EXPECT_TRUE(driver->shown("awayBlocker"));

    // Without a valid relay, the button to the relay sheet takes the WebRTC lines' place.
    s.setup.relay->accessKey = std::string(64, 'F');
    show(s);
    ASSERT_TRUE(driver->shown("awayOpenRelaySettings"));
    EXPECT_FALSE(driver->shown("awayWebrtcAddress"));
    driver->click("awayOpenRelaySettings");
    EXPECT_TRUE(bridge->relaySettingsVisible());
    driver->click("relayCancel");
    EXPECT_FALSE(bridge->relaySettingsVisible());

    // Space on the check that is already open closes it and leaves the id empty.
    driver->pressKey(toggles[1], Qt::Key_Space);
    EXPECT_EQ(bridge->setup().awayCheckDeviceID(), "");
    driver->clickWords(toggles[0], "▸");
    EXPECT_EQ(bridge->setup().awayCheckDeviceID(), "D1") << "the chevron opens it too";
}

TEST_F(GuestScreens, SettingsCardAndPermissionRows) {
    auto s = base();
    s.setup.lanDiscoveryEnabled = true;
    s.setup.lanDiscoveryAlias = "Pelmora-민수";
    // A login item still awaiting approval: the toggle must read as off, and a button to the
    // system's setting is offered beside it.
    s.setup.login = LoginState::requiresApproval;
    show(s);
    EXPECT_FALSE(driver->shown("settingsContent")) << "collapsed at first";
    auto* disclosure = driver->item("agent.settings");
    EXPECT_EQ(Driver::accessibleName(disclosure), "네트워크 및 실행 설정");
    // Click, Space and Return each flip the section in turn: open, closed, open. It is left open
    // for the checks that follow.
    driver->clickWords(disclosure, "네트워크 및 실행 설정");
    ASSERT_TRUE(driver->shown("settingsContent"));
    driver->pressKey(disclosure, Qt::Key_Space);
    EXPECT_FALSE(driver->shown("settingsContent"));
    driver->pressKey(disclosure, Qt::Key_Return);
    ASSERT_TRUE(driver->shown("settingsContent"));
    driver->reveal(driver->item("settingsCard"));
    driver->shoot("settings-card");
    EXPECT_EQ(driver->text("lanDiscoveryLine"), "검색 요청 이름 Pelmora-민수");
    // The base snapshot has no relay, which the card reports as WebRTC being off.
    EXPECT_EQ(driver->text("relayStatus"), "WebRTC 꺼짐");
    EXPECT_FALSE(driver->item("loginToggle")->property("checked").toBool());
    ASSERT_TRUE(driver->shown("loginItemSettings"));
    // With both permissions granted the shell shows no permissions card, so the rows live here in
    // the settings.
    ASSERT_TRUE(driver->shown("settingsPermissions"));

    clearCalls();
    driver->click("lanDiscoveryToggle");
    driver->click("loginToggle");
    driver->click("loginItemSettings");
    // Discovery was on in the snapshot, so one click asks for off. The login toggle and the
    // approval button beside it both arrive as the same call, hence the repeated entry.
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"setLANDiscovery off", "toggleLogin", "toggleLogin"}));
    // No new snapshot has followed the click, so the toggle must still be unchecked. Its state
    // comes from the snapshot and not from the click.
    EXPECT_FALSE(driver->item("loginToggle")->property("checked").toBool()) << "it shows what the coordinator reads";

    // One permission missing: the shell's card shows the rows, the settings card no longer does.
    s.inputAllowed = false;
    show(s);
    ASSERT_TRUE(driver->shown("permissionsCard"));
    EXPECT_FALSE(driver->shown("settingsPermissions"));
    driver->reveal(driver->item("permissionsCard"));
    driver->shoot("permissions-card");
    // An X server grants nothing on request: each row says what grants it, and no button is offered
    // that could not.
    auto* card = driver->item("permissionsCard");
    EXPECT_TRUE(Driver::withText(card, "X 서버가 화면 읽기를 허용하면 켜집니다."));
    EXPECT_TRUE(Driver::withText(card, "X 서버의 XTEST 확장으로 입력을 보냅니다."));
    // Capture is granted and input is not, so both state texts must appear on the one card.
    EXPECT_TRUE(Driver::withText(card, "허용됨"));
    EXPECT_TRUE(Driver::withText(card, "허용 안 됨"));
    // A std::function, because the lambda has to call itself by name. Hidden items are left out
    // together with everything below them, so only controls a person could see count.
    std::function<void(QQuickItem*)> noButton = [&](QQuickItem* it) {
        if (!it->isVisible()) return;
        // QQuickAbstractButton is the base of the Qt Quick Controls buttons, check boxes and
        // switches, so a visible control of any of these kinds fails the test.
        EXPECT_FALSE(it->inherits("QQuickAbstractButton")) << it->objectName().toStdString();
        for (auto* child : it->childItems()) noButton(child);
    };
    noButton(card);
}

// Takes the sheet through refused input, a valid save, turning the relay off, the default server
// and dismissal by a click outside. `relays` is never cleared, so its size shows at each step
// whether a profile was sent.
TEST_F(GuestScreens, TheRelaySheetSavesOnlyAValidTrimmedProfileAndNeverShowsTheKey) {
    auto s = base();
    // The saved relay has another address than the ones typed later, so a value left over from it
    // would be noticed.
    s.setup.relay = RelayProfile{"https://old.example", accessKey, "", false};
    s.setup.defaultServerAvailable = true;
    show(s);
    driver->clickWords(driver->item("agent.settings"), "네트워크 및 실행 설정");
    driver->click("webrtcSettings");
    ASSERT_TRUE(bridge->relaySettingsVisible());
    ASSERT_TRUE(driver->shown("relaySettingsSheet"));
    EXPECT_TRUE(driver->shown("relayDefault"));
    auto* key = driver->item("relayAccessKey");
    EXPECT_EQ(driver->text("relayEndpoint"), "https://old.example") << "the sheet starts from the saved relay";
    // displayText is what the field draws, as opposed to the text it holds. Finding the start of
    // the key there would mean it is readable on screen.
    EXPECT_FALSE(key->property("displayText").toString().contains("0123")) << "the key is never shown";

    // Empties the field, then types with real key events, so that input takes the same path as a
    // person's. Focus is set again after the property is cleared so that the keys go to this
    // field.
    auto type = [&](const char* field, const QString& text) {
        auto* it = driver->item(field);
        driver->click(it);
        it->setProperty("text", "");
        it->forceActiveFocus();
        driver->type(text);
        driver->settle();
    };
    const QString upper = QString::fromStdString(accessKey).toUpper();
    struct Case {
        const char* name;
        QString endpoint, key;
    } refused[] = {
        {"http", "http://signal.example", QString::fromStdString(accessKey)},
        {"port 0", "https://signal.example:0", QString::fromStdString(accessKey)},
        {"port 65536", "https://signal.example:65536", QString::fromStdString(accessKey)},
        {"upper-case key", "https://signal.example", upper},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        type("relayEndpoint", c.endpoint);
        type("relayAccessKey", c.key);
        EXPECT_FALSE(driver->item("relaySave")->isEnabled());
        if (std::string(c.name) == "http") driver->shoot("relay-sheet-invalid");
        driver->click("relaySave");
        // Return is tried as well as the button, because it could submit the sheet without passing
        // through the disabled button.
        QTest::keyClick(&view(), Qt::Key_Return);
        driver->settle();
        EXPECT_TRUE(actions.relays.empty()) << "neither the button nor Return saves";
    }

    // Spaces around both values are accepted and removed: the save is enabled, and the recorded
    // endpoint and key have none.
    type("relayEndpoint", "  https://signal.example:8443  ");
    type("relayAccessKey", " " + QString::fromStdString(accessKey) + " ");
    ASSERT_TRUE(driver->item("relaySave")->isEnabled());
    EXPECT_FALSE(driver->item("relayAccessKey")->property("displayText").toString().contains("0123"));
    driver->shoot("relay-sheet-valid");
    driver->click("relaySave");
    // Exactly one profile since the test began, so the refused rows sent nothing. The test stops
    // here otherwise, since the next lines index the entry.
    ASSERT_EQ(actions.relays.size(), 1u);
    ASSERT_TRUE(actions.relays[0]);
    EXPECT_EQ(actions.relays[0]->endpoint, "https://signal.example:8443");
    EXPECT_EQ(actions.relays[0]->accessKey, accessKey);
    EXPECT_EQ(actions.relays[0]->certificatePin, "");
    EXPECT_FALSE(bridge->relaySettingsVisible()) << "saving dismisses the sheet";
    EXPECT_TRUE(bridge->setup().sheetAccessKey().isEmpty()) << "the typed key goes with the sheet";

    // "끄기" sends none; the default server's button its own call; each dismisses.
    driver->click("webrtcSettings");
    driver->click("relayOff");
    driver->click("webrtcSettings");
    driver->click("relayDefault");
    // Turning the relay off adds one empty profile, going from 1 entry to 2. The default server's
    // button adds none, since it has its own call.
    EXPECT_EQ(actions.relays.size(), 2u);
    EXPECT_FALSE(actions.relays[1]);
    EXPECT_EQ(actions.calls.back(), "useDefaultRelay");
    EXPECT_FALSE(bridge->relaySettingsVisible());

    // A relay the default server issued: its button is not offered.
    s.setup.automaticRelay = true;
    show(s);
    driver->click("webrtcSettings");
    EXPECT_FALSE(driver->shown("relayDefault"));
    // Reopening fills the sheet again from the snapshot's saved relay, although the key was
    // cleared at the last dismissal.
    EXPECT_EQ(bridge->setup().sheetAccessKey().toStdString(), accessKey) << "only in the hidden field";

    // A click beside the sheet dismisses it like "취소": nothing is saved and the key goes with it.
    driver->clickAt(QPointF(5, 5));
    EXPECT_FALSE(bridge->relaySettingsVisible());
    EXPECT_TRUE(bridge->setup().sheetAccessKey().isEmpty());
    // Still the two entries from before, so dismissing the sheet sent no profile.
    EXPECT_EQ(actions.relays.size(), 2u);
}

}  // namespace
}  // namespace quendrift::ui
