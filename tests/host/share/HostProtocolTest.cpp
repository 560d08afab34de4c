// The control protocol before a session, the share requests and the user's decision, driven through
// real Peers on the in-memory network in virtual time.

#include "support/HostHarness.hpp"
#include "support/LogRecorder.hpp"
#include "support/TestViewer.hpp"

#include "transport/Peer.hpp"

#include "transport/limits.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quendrift {
namespace {

using platform::InterfaceKind;
using sim::ScriptedInterfaces;
using testing::HostHarness;
using testing::RecordingPeer;
using testing::TestViewer;

// Sixty-four characters, the length of the tokens that pairing hands out further down. The agent's
// file holds only its digest, so a test proves the device by sending this text itself.
const std::string token(64, 'c');
const std::string deviceID = "PHONE-1";

// The tests compare whole JSON objects, so an extra field in the agent's answer fails them. This
// plain form therefore also checks that no "remoteVersion" was sent.
Json error(const std::string& message, const std::string& code) {
    return Json{{"type", "error"}, {"message", message}, {"code", code}};
}
// An error to a viewer that proved its device: the connection details come with it.
Json registeredError(const std::string& message, const std::string& code) {
    // Built on error() so that the two forms differ in exactly one field, "remoteVersion". Which
    // of the two a test expects says whether the viewer had proved its device by then.
    auto reply = error(message, code);
    reply["remoteVersion"] = 1;
    return reply;
}
// The complete answer while a prompt waits for the user. Comparing with it also checks that
// nothing else is told at that point.
const Json pending = {{"type", "pending"}};

// The one text for a refused pairing, whatever the cause: wrong code, missing name, full list,
// expired ticket, locked screen or another prompt.
const std::string pairingRefused = "페어링 코드를 다시 발급하거나 컴퓨터의 연결 상태를 확인하세요.";
const std::string revoked = "등록이 해제되었습니다. 새로 페어링하세요.";
const std::string badPanel = "지원하지 않는 화면 번호입니다.";

// Wires a simulated computer with one display and one LAN interface to viewers on the in-memory
// network. Nothing happens until the queue is run or advanced, so a test decides exactly when the
// agent gets to act on what was sent.
class Protocol : public ::testing::Test {
protected:
    void SetUp() override {
        // The display is there before the agent starts. Its ID is kept because the tests compare
        // it with the source of the session and use it to select, unplug or pre-approve the
        // display.
        main = h.plugInDisplay("Main", 1);
        h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
    }
    // The phone is registered before the agent starts, so it is marked as restarted: a resume of it is
    // refused until `allowResume`.
    void start(RegisteredDevice phone = RegisteredDevice(deviceID, "Phone", Host::digest(token))) {
        // The list has to be on disk before h.start(), since the test relies on the agent finding
        // the phone already registered when it comes up. A test that needs an automatic or
        // never-connected device passes its own `phone`.
        h.files().write(RegisteredDevice::encodeList({phone}), h.files().file(RegisteredDevice::fileName));
        host = &h.start();
    }
    // Reports the device as connected, which lifts the mark left by the restart. Without it a
    // message with "resume" true is answered with the "ended" refusal before any later rule can be
    // seen.
    void allowResume() { h.host->sessionResume().connected(deviceID); }

    // The queue runs until idle before returning, so the agent has taken the connection by the
    // time a test looks at it. The viewers are held by pointer, so a returned reference stays good
    // when the vector grows, but not after viewers.clear().
    TestViewer& connect() {
        auto connection = h.computer.network->lastListener->connect({*platform::parseIpAddress("127.0.0.1"), 50000});
        viewers.push_back(std::make_unique<TestViewer>(h.queue, connection));
        h.queue.runUntilIdle();
        return *viewers.back();
    }
    // The agent's end of the viewer connected last.
    std::shared_ptr<Peer> lastPeer() {
        // Returns null unless there is exactly one connection: with two, the loop would keep
        // whichever came last in the container's order, which need not be the newest. It is also
        // null when that connection is not a Peer.
        std::shared_ptr<Peer> found;
        for (const auto& [id, peer] : h.host->localNetwork().connections().all()) found = std::dynamic_pointer_cast<Peer>(peer);
        return h.host->localNetwork().connections().size() == 1 ? found : nullptr;
    }
    // Sends one message on a new connection and returns the first answer, or nullopt when the
    // connection ended without one.
    std::optional<Json> ask(const Json& message) {
        // The viewer stays in `viewers`, so its connection is not dropped when the answer is
        // returned. A prompt it raised goes on waiting, which the busy test depends on.
        auto& viewer = connect();
        return ask(viewer, message);
    }
    std::optional<Json> ask(TestViewer& viewer, const Json& message) {
        // Packets are counted first because packets() keeps the ones already taken. If "pending"
        // arrived earlier the count is 1, so the answer to this message is packets()[1], and a
        // size still at 1 means that none came.
        std::size_t before = viewer.packets().size();
        viewer.send(message);
        h.queue.runUntilIdle();
        while (viewer.nextPacket(0)) {
        }  // every answer so far is taken: the next nextMessage() reads what comes after
        if (viewer.packets().size() == before) return std::nullopt;
        return viewer.packets()[before].json();
    }
    static Json connectMessage(Json extra = Json::object()) {
        Json message = {{"type", "connect"}, {"version", 1}, {"id", deviceID}, {"token", token}};
        // update() replaces a key that exists and adds one that does not. Passing a "token" thus
        // sends the wrong token in place of the right one, while "resume" or "display" is added to
        // an otherwise valid request.
        message.update(extra);
        return message;
    }
    // A "pair" with the code of a new ticket.
    Json pairWithNewTicket(const std::string& name) {
        // The code is read from the published state, where the user would see it. `host` must be
        // set, so start() comes first, and a new ticket is needed per pairing because an accepted
        // code is used up.
        host->localNetwork().createTicket();
        return Json{{"type", "pair"}, {"version", 1}, {"code", (*host->published().ticket)->code}, {"name", name}};
    }
    // A listing that does not answer by itself. It ends through answerPendingListings() or through
    // the agent's own time limit, which lets a test hold a start halfway for as long as it needs.
    static sim::SimCaptureKit::Listing stalled() {
        sim::SimCaptureKit::Listing listing;
        listing.neverAnswers = true;
        return listing;
    }
    void selectMainDisplay() {
        // Work already queued is finished first, so that the choice is made on a settled list of
        // sources. The source ID is the display's number behind a prefix: display 7 would be
        // "display-7".
        h.queue.runUntilIdle();
        h.host->sources().select("display-" + std::to_string(main));
    }

    // Declared before `viewers`, so it is destroyed after them. The viewers were built on this
    // harness's queue and network connections and must not outlive it.
    HostHarness h;
    // Null until start() has run. It points at the agent owned by the harness, so the fixture does
    // not delete it.
    Host* host = nullptr;
    platform::DisplayID main = 0;
    std::vector<std::unique_ptr<TestViewer>> viewers;
};

// The table separates two refusals. A message of version 1 with an unusable type is closed in
// silence, while an unsupported version gets an error even for a type that would otherwise get
// silence: "ping" is silent with version 1 and answered with "denied" without one.
TEST_F(Protocol, TheTypeAndTheVersionDecideFirst) {
    start();
    struct Case {
        const char* name;
        Json message;
        std::optional<Json> reply;  // none: closed without a word
    };
    const Json statusReply = {{"type", "status"}, {"state", "online"}, {"remoteVersion", 1}};
    // A null argument leaves the key out altogether, so the "noVersion" row tests a missing field
    // and not a field holding null.
    auto status = [](Json version) {
        Json message = {{"type", "status"}, {"id", deviceID}, {"token", token}};
        if (!version.is_null()) message["version"] = version;
        return message;
    };
    const std::string unsupported = "이 뷰어 버전은 지원되지 않습니다.";
    // A version counts by its value, not its JSON type: 1, 1.0 and true all pass as one. The text
    // "1" and the fraction 1.5 do not, so neither parsing of text nor rounding takes place.
    const std::vector<Case> cases = {
        {"noType", {{"version", 1}}, std::nullopt},
        {"numericType", {{"type", 5}, {"version", 1}}, std::nullopt},
        {"unknownType", {{"type", "hello"}, {"version", 1}}, std::nullopt},
        {"pingBeforeASession", {{"type", "ping"}, {"version", 1}}, std::nullopt},
        {"pingWithoutVersion", {{"type", "ping"}}, error(unsupported, "denied")},
        {"pairVersion2", {{"type", "pair"}, {"version", 2}}, error(unsupported, "denied")},
        {"version1", status(1), statusReply},
        {"version1.0", status(1.0), statusReply},
        {"versionTrueCountsAsOne", status(true), statusReply},
        {"versionText", status("1"), error(unsupported, "denied")},
        {"version1.5", status(1.5), error(unsupported, "denied")},
        {"noVersion", status(nullptr), error(unsupported, "denied")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& viewer = connect();
        // Both sides are optional. A row without a reply passes only if ask() saw no new packet,
        // so a silent close and an unexpected answer cannot be confused.
        EXPECT_EQ(ask(viewer, c.message), c.reply);
        EXPECT_EQ(viewer.end(), TestViewer::End::endOfStream) << "every answer here ends the connection";
    }
}

// An unknown ID, a token of the wrong length, a wrong token and a field of the wrong type all get
// the same "revoked" error. The viewer cannot tell from the answer whether the ID or the token was
// at fault.
TEST_F(Protocol, TheDeviceCheckRefusesEveryFailureAlike) {
    start();
    struct Case {
        const char* name;
        // Held as JSON rather than text so that a row can send a number where text belongs.
        Json id;
        Json token;
    };
    // The short token is the right one less its last character, so it would pass a check that
    // compared just the shared part. The wrong token has the right length and differs in content.
    const std::vector<Case> cases = {
        {"unknownDevice", "PHONE-2", token},
        {"shortToken", deviceID, std::string(63, 'c')},
        {"wrongToken", deviceID, std::string(64, 'd')},
        {"tokenNotText", deviceID, 5},
        {"idNotText", 1, token},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask({{"type", "connect"}, {"version", 1}, {"id", c.id}, {"token", c.token}}), error(revoked, "revoked"))
            << "no connection details for a viewer that proved nothing";
    }
}

// An agent stopped between storing a pairing and the phone taking its token leaves a device that can
// never connect; the list says so until the device proves its token.
TEST_F(Protocol, APairedDeviceIsNotedAsNeverConnectedUntilItProvesItsToken) {
    RegisteredDevice phone(deviceID, "Phone", Host::digest(token));
    phone.neverConnected = true;
    start(phone);
    const auto file = h.files().file(RegisteredDevice::fileName);
    // Reads the file anew on each call. The test compares it with the published list because the
    // note has to change in both: a change in memory alone would be lost at the next start.
    auto stored = [&] { return RegisteredDevice::decodeList(h.files().read(file)); };
    ASSERT_TRUE(h.host->published().devices->front().neverConnected);

    EXPECT_EQ(ask(connectMessage({{"token", std::string(64, 'd')}})), error(revoked, "revoked"));
    EXPECT_TRUE(h.host->published().devices->front().neverConnected) << "a wrong token proves nothing";
    EXPECT_TRUE(stored().front().neverConnected);

    allowResume();
    // The answer is still "pending", so the user has decided nothing yet, and the note is already
    // gone. It is the proof of the token that clears it, not the approval of a share.
    EXPECT_EQ(ask(connectMessage()), pending);
    EXPECT_FALSE(h.host->published().devices->front().neverConnected);
    EXPECT_FALSE(stored().front().neverConnected);

    h.presentApproval(Approval::Pair{}, "Tablet");
    h.host->decide({.allow = true});
    // A new device is added behind the existing ones, so front() is still the phone and back() is
    // the tablet just allowed.
    auto list = stored();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list.front().neverConnected);
    EXPECT_TRUE(list.back().neverConnected) << "stored before its token leaves";
}

TEST_F(Protocol, StatusTellsLockedThenBusyThenOnline) {
    start();
    // at() is called on the answer directly, so this lambda is for requests that are answered. The
    // status request proves the device but raises no prompt and can be repeated.
    auto state = [&] { return ask({{"type", "status"}, {"version", 1}, {"id", deviceID}, {"token", token}})->at("state"); };
    EXPECT_EQ(state(), "online");
    h.presentApproval(Approval::Pair{});
    EXPECT_EQ(state(), "busy");
    h.computer.session->lockScreen();
    h.queue.runUntilIdle();
    // The prompt is put up again after the lock so that both conditions hold at once. The answer
    // "locked" then shows which of the two is told first.
    h.presentApproval(Approval::Pair{});
    EXPECT_EQ(state(), "locked");
}

TEST_F(Protocol, ConnectFieldsFollowTheirReadingRules) {
    start();
    // Without this the rows that resume would stop at the refusal for a restarted agent, code
    // "ended", and not reach the "approval" refusal they are about.
    allowResume();
    struct Case {
        const char* name;
        Json fields;
        std::optional<Json> reply;
    };
    const auto workspace = registeredError(badPanel, "workspace");
    // A panel number must be a whole number of at least 1 that fits: 1.0 is panel 1, while 1.5,
    // "1" and 2147483648 (one above the largest signed 32-bit value) are refused. Here true is no
    // number, although it counts as 1 in "version". For "resume" the number 1 does mean true, and
    // text is read as no resume.
    const std::vector<Case> cases = {
        {"display0", {{"display", 0}}, workspace},
        {"displayNegative", {{"display", -1}}, workspace},
        {"displayTrue", {{"display", true}}, workspace},
        {"displayFraction", {{"display", 1.5}}, workspace},
        {"displayTooLarge", {{"display", 2147483648LL}}, workspace},
        {"displayText", {{"display", "1"}}, workspace},
        {"display1.0IsTheFirstPanel", {{"display", 1.0}}, pending},
        {"wideModeOnTheFirstPanel",
         {{"workspaceWideMode", "2560x1080"}},
         registeredError("지원하지 않는 와이드 화면 요청입니다.", "source")},
        {"createDisplayOnTheFirstPanel",
         {{"workspaceCreateDisplay", true}},
         registeredError("지원하지 않는 가상 화면 요청입니다.", "source")},
        {"resumeOneIsAResume", {{"resume", 1}}, registeredError("다시 연결하려면 컴퓨터에서 승인하세요.", "approval")},
        {"resumeTrue", {{"resume", true}}, registeredError("다시 연결하려면 컴퓨터에서 승인하세요.", "approval")},
        {"resumeFalse", {{"resume", false}}, pending},
        {"resumeText", {{"resume", "yes"}}, pending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& viewer = connect();
        EXPECT_EQ(ask(viewer, connectMessage(c.fields)), c.reply);
        // A row answered with "pending" leaves a prompt up. Unless its viewer goes first, the next
        // row would be told "busy" instead of its own answer.
        viewer.close();
        h.queue.runUntilIdle();
        EXPECT_FALSE(host->published().approval->has_value()) << "a prompt goes with its viewer";
    }
}

TEST_F(Protocol, ASecondPanelWithoutAFirstIsSentToTheFirstPanel) {
    start();
    // "display" takes any number whose value is a panel: 2.0 asks for panel 2, which rides on a first
    // panel that does not exist.
    const auto first = registeredError("먼저 휴대폰에서 첫 화면에 연결하세요.", "workspace");
    EXPECT_EQ(ask(connectMessage({{"display", 2.0}})), first);
    // Naming a workspace does not help when there is none to join: the answer is the same as
    // without the name.
    EXPECT_EQ(ask(connectMessage({{"display", 2.0}, {"workspace", "ANY"}})), first);
}

TEST_F(Protocol, AViewerThatListensBySelfTakesTheSound) {
    start();
    struct Case {
        const char* name;
        Json fields;
        bool appAudio, autoListen, handoff, systemAudio;
    };
    // Automatic listening brings sound with it even when "appAudio" is sent as false. The number 1
    // does not switch these fields on, unlike "resume". System sound needs the panel fields beside
    // it: asked for with "appAudio" alone it stays off.
    const std::vector<Case> cases = {
        {"autoListenImpliesSound", {{"appAudioAutoListen", true}, {"appAudio", false}, {"appAudioHandoff", true}}, true, true, true, false},
        {"plainSound", {{"appAudio", true}, {"appAudioHandoff", true}}, true, false, true, false},
        {"numbersAreNotBooleans", {{"appAudio", 1}, {"appAudioAutoListen", 1}}, false, false, false, false},
        {"noAutoListenOnAResume", {{"resume", true}, {"appAudioAutoListen", false}, {"appAudio", true}}, false, false, false, false},
        {"systemSoundNeedsIndependentPanels",
         {{"appAudio", true}, {"appAudioPanels", true}, {"independentPanelAudio", true}, {"workspaceSystemAudio", true}},
         true, false, false, true},
        {"systemSoundWithoutIndependentPanels", {{"appAudio", true}, {"workspaceSystemAudio", true}}, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& viewer = connect();
        // Taken before the message is sent, while this is the one connection. Holding the pointer
        // keeps the peer readable afterwards, whatever the agent does with the connection in
        // response.
        auto peer = lastPeer();
        ASSERT_TRUE(peer);
        viewer.send(connectMessage(c.fields));
        h.queue.runUntilIdle();
        EXPECT_EQ(peer->abilities().appAudio, c.appAudio);
        EXPECT_EQ(peer->abilities().appAudioAutoListen, c.autoListen);
        EXPECT_EQ(peer->abilities().appAudioHandoff, c.handoff);
        EXPECT_EQ(peer->abilities().workspaceSystemAudio, c.systemAudio);
        viewer.close();
        // Gives the agent time to drop the closed connection. lastPeer() returns null while more
        // than one is listed, which would fail the next row.
        h.queue.advance(1);
    }
}

TEST_F(Protocol, ADesktopViewersVideoProfileIsRecordedOnItsConnectionAndItsSession) {
    start();
    auto& viewer = connect();
    auto peer = lastPeer();
    // The "video" object is what makes this a desktop viewer; connectMessage() without it yields
    // the mobile profile, as the test of an allowed share shows.
    viewer.send(connectMessage({{"video", {{"height", 1440}, {"fps", 60}, {"bitrate", 20'000'000}, {"codec", "hevc"}}}}));
    h.queue.runUntilIdle();
    EXPECT_TRUE(peer->abilities().videoProfile.desktop);
    EXPECT_EQ(peer->abilities().videoProfile.maxHeight, 1440);
    EXPECT_TRUE(peer->abilities().videoProfile.hevc);
    selectMainDisplay();
    host->decide({.allow = true});
    ASSERT_TRUE(host->session());
    // The profile is compared as a whole, so a field lost on the way from the connection to the
    // session would show here even if it has no check of its own above.
    EXPECT_EQ(host->session()->requestedProfile(), peer->abilities().videoProfile);
    EXPECT_FALSE(host->session()->workspace().identifier()) << "a desktop viewer has a single panel";
}

TEST_F(Protocol, APromptWaitsFiftyFiveSecondsForTheUser) {
    start();
    auto& viewer = connect();
    EXPECT_EQ(ask(viewer, connectMessage()), pending);
    ASSERT_TRUE(host->published().approval->has_value());
    EXPECT_EQ((*host->published().approval)->name, "Phone");
    // The two steps enclose the limit: at 54.9 seconds the connection is still open, and another
    // 0.1 brings it to 55, where it ends and the prompt goes with it.
    h.queue.advance(54.9);
    EXPECT_EQ(viewer.end(), TestViewer::End::open);
    h.queue.advance(0.1);
    EXPECT_EQ(viewer.end(), TestViewer::End::endOfStream);
    EXPECT_FALSE(host->published().approval->has_value());
    EXPECT_EQ(ask(connectMessage()), pending) << "the next request is not busy";
}

TEST_F(Protocol, AWaitingViewerThatSpeaksIsClosed) {
    start();
    auto& viewer = connect();
    ask(viewer, connectMessage());
    // The first ask() took "pending", so one packet is already counted and nullopt means that no
    // second one came. The waiting viewer is closed without a reason, and its prompt is withdrawn.
    EXPECT_EQ(ask(viewer, {{"type", "status"}, {"version", 1}}), std::nullopt);
    EXPECT_EQ(viewer.end(), TestViewer::End::endOfStream);
    EXPECT_FALSE(host->published().approval->has_value());
}

TEST_F(Protocol, ASecondRequestWhileOneWaitsIsBusy) {
    start();
    ask(connectMessage());
    // The second request comes from the same registered device, yet it neither replaces nor joins
    // the first. It has proved its token, so the refusal carries the connection details.
    EXPECT_EQ(ask(connectMessage()), registeredError("컴퓨터에서 다른 연결을 처리 중입니다.", "busy"));
    EXPECT_TRUE(host->published().approval->has_value()) << "the first request still waits";
}

TEST_F(Protocol, TheAccessCheckRefusesWithTheBlocksCodeAndMessage) {
    start();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        Json fields;
        Json reply;
    };
    // The rows share one agent and their order matters. The first needs the mark of the restart
    // still in place. The last arranges nothing: it expects the block left behind by the locked
    // rows before it, which outlasts the unlocking and still refuses a resume.
    const std::vector<Case> cases = {
        {"restartedResume", [] {}, [] {}, {{"resume", true}},
         registeredError("컴퓨터 Agent가 다시 시작됐습니다. 뷰어에서 새로 연결하세요.", "ended")},
        {"restartedButFresh", [] {}, [] {}, Json::object(), pending},
        {"endedResume", [&] { h.host->sessionResume().explicitlyStopped(deviceID); }, [] {}, {{"resume", true}},
         registeredError("컴퓨터에서 화면 공유를 종료했습니다. 다시 연결하려면 새 연결을 시작하세요.", "ended")},
        {"noScreenRecording", [&] { h.computer.permissions->setScreenRecording(false); },
         [&] { h.computer.permissions->setScreenRecording(true); }, Json::object(),
         registeredError("컴퓨터의 화면 기록 권한을 허용하세요.", "permission")},
        {"noAccessibility", [&] { h.computer.permissions->setAccessibility(false); },
         [&] { h.computer.permissions->setAccessibility(true); }, Json::object(),
         registeredError("컴퓨터의 손쉬운 사용 권한을 허용하세요.", "permission")},
        {"lockedFresh", [&] { h.computer.session->lockScreen(); }, [&] { h.computer.session->unlockScreen(); },
         Json::object(), registeredError("컴퓨터가 잠겨 있습니다. 잠금을 해제한 뒤 연결하세요.", "locked")},
        {"lockedResume", [&] { h.computer.session->lockScreen(); }, [&] { h.computer.session->unlockScreen(); },
         {{"resume", true}}, registeredError("컴퓨터가 잠겨 이전 연결을 종료했습니다. 다시 연결하세요.", "locked")},
        {"lockBlockOnResume", [] {}, [] {}, {{"resume", true}},
         registeredError("컴퓨터가 잠겨 이전 연결을 종료했습니다. 다시 연결하세요.", "locked")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The lock or the changed permission must have reached the agent before the request does,
        // or the row would test the state before it.
        h.queue.runUntilIdle();
        EXPECT_EQ(ask(connectMessage(c.fields)), c.reply);
        // Destroying the viewer ends its connection, so that a prompt raised by the "pending" row
        // does not make the next one busy. The undo and two seconds of virtual time then return
        // the computer to its usual state.
        viewers.clear();
        c.undo();
        h.queue.advance(2);
    }
}

TEST_F(Protocol, AllowingTheShareMakesTheSessionAndStartsItsCapture) {
    start();
    auto& viewer = connect();
    ask(viewer, connectMessage());
    selectMainDisplay();
    std::vector<bool> sharing;
    // Records each call with its value. Comparing the list with {true} checks that sharing was
    // announced once, and not switched off and on again along the way.
    host->sharingChanged = [&](bool on) { sharing.push_back(on); };
    host->decide({.allow = true});
    // No queue has been run since decide(), so the session and the published state are set within
    // that call. Capture and the "ready" message come later, once the queue runs.
    ASSERT_TRUE(host->session());
    EXPECT_EQ(host->session()->device().id(), deviceID);
    EXPECT_EQ(host->session()->input()->source().displayID(), main);
    EXPECT_EQ(*host->published().sharingName, "Phone");
    EXPECT_EQ(h.host->panelInput().inputPeer(), host->session()->peer()->id());
    EXPECT_EQ(sharing, std::vector<bool>{true});
    EXPECT_EQ(host->published().sharedPanels->size(), 1u);
    EXPECT_EQ(host->session()->requestedProfile(), VideoProfile::mobile) << "what the LAN viewer asked for";
    EXPECT_EQ(host->session()->workspace().panelCount(), 4);

    h.queue.runUntilIdle();
    ASSERT_TRUE(host->session());
    EXPECT_TRUE(host->session()->readiness().publishing());
    // ask() has already taken "pending", so the next message read is the first one sent after the
    // user's decision.
    auto ready = viewer.nextMessage();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->at("type"), "ready");
}

TEST_F(Protocol, TheUsersAnswerDecidesTheShare) {
    start();
    struct Case {
        const char* name;
        bool selectSource;
        std::function<void()> answer;
        std::optional<Json> reply;
    };
    // An allow without a chosen source is refused with code "source", while a deny wins over
    // whatever else the decision carries. All three rows end the request: no session is made and
    // the prompt is gone.
    const std::vector<Case> cases = {
        {"deny", true, [&] { host->decide({.allow = false}); }, registeredError("컴퓨터에서 요청을 거절했습니다.", "denied")},
        // A deny that carries sound choices still denies.
        {"denyWithSound", true, [&] { host->decide({.allow = false, .sound = Host::Decision::Sound::system, .rememberAudio = true}); },
         registeredError("컴퓨터에서 요청을 거절했습니다.", "denied")},
        {"noSource", false, [&] { host->decide({.allow = true}); }, registeredError("컴퓨터에서 공유 대상을 확인하세요.", "source")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& viewer = connect();
        ask(viewer, connectMessage());
        // The selection belongs to the agent and outlasts a row. The two deny rows leave the
        // display selected, so the row without a source has to clear it explicitly.
        if (c.selectSource) selectMainDisplay();
        else h.host->sources().select(std::nullopt);
        c.answer();
        h.queue.runUntilIdle();
        EXPECT_EQ(viewer.nextMessage(), c.reply);
        EXPECT_FALSE(host->session());
        EXPECT_FALSE(host->published().approval->has_value());
    }
}

TEST_F(Protocol, SoundThatCannotBeHadKeepsThePromptUp) {
    start();
    auto& viewer = connect();
    ask(viewer, connectMessage());  // a viewer that takes no sound
    selectMainDisplay();
    // Three allows that cannot be carried out follow one another on the same prompt. Each replaces
    // the notice with its own reason and sends no refusal, so the user can correct the choice
    // without the viewer having to ask again.
    host->decide({.allow = true, .sound = Host::Decision::Sound::application});
    EXPECT_EQ(*host->published().notice, "소리를 공유할 앱 창을 다시 선택하세요.");
    host->decide({.allow = true, .sound = Host::Decision::Sound::system});
    EXPECT_EQ(*host->published().notice, "컴퓨터 소리를 공유할 화면을 다시 선택하세요.");
    host->decide({.allow = true, .rememberAudio = true});
    EXPECT_EQ(*host->published().notice, "이 연결의 소리 승인을 저장할 수 없습니다.");
    EXPECT_TRUE(host->published().approval->has_value());
    host->decide({.allow = true});
    EXPECT_TRUE(host->session()) << "an allow without sound then starts the share";
}

TEST_F(Protocol, AnAnswerForAViewerThatLeftSendsNothing) {
    start();
    selectMainDisplay();
    auto peer = h.presentApproval(Approval::Share{RegisteredDevice(deviceID, "Phone", Host::digest(token))});
    // Closed before the user answers, so the allow meets a viewer that is gone. Having a source
    // selected rules out the missing source as the reason why no session is made.
    peer->close(true);
    host->decide({.allow = true});
    EXPECT_FALSE(host->published().approval->has_value());
    EXPECT_FALSE(peer->finished);
    EXPECT_FALSE(host->session());
}

// ---- Starts without a prompt ------------------------------------------------------------------------

TEST_F(Protocol, AnAutomaticDeviceSharesTheMainDisplayAfterListing) {
    start(RegisteredDevice(deviceID, "Phone", Host::digest(token), std::nullopt, true));
    allowResume();
    sim::SimCaptureKit::Listing slow;
    // Three seconds of delay hold the start open. Running the queue until idle stops in the middle
    // of it, where startingShare() is set and nothing has been sent yet.
    slow.delay = 3;
    h.computer.captureKit->setListing(slow);
    auto& viewer = connect();
    viewer.send(connectMessage({{"resume", true}}));
    h.queue.runUntilIdle();
    EXPECT_TRUE(viewer.packets().empty()) << "no prompt, no pending";
    ASSERT_TRUE(h.host->startingShare());
    // Made while the start is under way, so that the check at the end shows the beginning of the
    // share taking the ticket away.
    host->localNetwork().createTicket();
    ASSERT_TRUE(host->published().ticket->has_value());
    std::shared_ptr<Host::Session> begun;
    host->sharingChanged = [&](bool on) {
        // Takes the session at the moment sharing is announced. The shared pointer keeps it
        // readable for the checks below, even if the agent lets go of it during the rest of the
        // advance.
        if (on) begun = host->session();
    };
    h.queue.advance(3);
    EXPECT_FALSE(h.host->startingShare());
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->input()->source().displayID(), main);
    EXPECT_TRUE(begun->resume());
    EXPECT_EQ(begun->displays().initialWorkspaceDisplayIDs(), std::set<platform::DisplayID>{main});
    EXPECT_FALSE(host->published().ticket->has_value()) << "a share withdraws the pairing offer";
}

TEST_F(Protocol, EveryWaitForTheViewerHasItsDeadline) {
    start(RegisteredDevice(deviceID, "Phone", Host::digest(token), std::nullopt, true));
    h.computer.captureKit->setListing(stalled());
    auto automatic = std::make_shared<RecordingPeer>();
    host->requestShare(automatic, host->published().devices->front(), false);
    // An automatic start waits for a listing and gets 15 seconds; a request that needs the user
    // gets 55. The recording peer notes the limits it is given, so no time has to pass here.
    EXPECT_EQ(automatic->deadlines, std::vector<double>{15});
    // The stalled listing would keep the first start occupied. It is cleared by hand so that the
    // second request is not turned away as busy.
    h.host->setStartingShare(std::nullopt);

    auto prompted = std::make_shared<RecordingPeer>();
    host->requestShare(prompted, HostHarness::device(deviceID), false);
    EXPECT_EQ(prompted->deadlines, std::vector<double>{55});
}

TEST_F(Protocol, AStartWhoseListingCannotBeHadIsRefused) {
    start(RegisteredDevice(deviceID, "Phone", Host::digest(token), std::nullopt, true));
    h.computer.captureKit->setListing(stalled());
    auto& viewer = connect();
    viewer.send(connectMessage());
    h.queue.runUntilIdle();
    // Five seconds is less than the 15 the viewer is given for an automatic start. The listing
    // gives up first, so the viewer hears the reason instead of just losing its connection.
    h.queue.advance(5);  // the listing's own time limit
    EXPECT_EQ(viewer.nextMessage(),
              registeredError("공유 대상을 확인할 수 없습니다. 컴퓨터에서 다시 확인하세요.", "source"));
    EXPECT_FALSE(h.host->startingShare());
}

TEST_F(Protocol, AViewerThatLeavesDuringTheListingHearsNothingAndFreesTheStart) {
    start(RegisteredDevice(deviceID, "Phone", Host::digest(token), std::nullopt, true));
    sim::SimCaptureKit::Listing slow;
    slow.delay = 3;
    h.computer.captureKit->setListing(slow);
    auto& viewer = connect();
    viewer.send(connectMessage());
    h.queue.runUntilIdle();
    ASSERT_TRUE(h.host->startingShare());
    viewer.close();
    h.queue.runUntilIdle();
    EXPECT_FALSE(h.host->startingShare());
    std::vector<bool> sharing;
    host->sharingChanged = [&](bool on) { sharing.push_back(on); };
    // The first listing is still out when this second start begins. Its late answer must not begin
    // a share for the viewer that left, which is why exactly one `true` is expected after the
    // three seconds.
    auto& next = connect();
    next.send(connectMessage());
    h.queue.runUntilIdle();
    EXPECT_TRUE(h.host->startingShare()) << "the next request is not busy";
    h.queue.advance(3);
    EXPECT_EQ(sharing, (std::vector<bool>{true})) << "one share: the second viewer's";
    EXPECT_TRUE(viewer.packets().empty());
}

TEST_F(Protocol, AnApprovalWithdrawnDuringTheListingIsRevoked) {
    start(RegisteredDevice(deviceID, "Phone", Host::digest(token), std::nullopt, true));
    h.computer.captureKit->setListing(stalled());
    auto& viewer = connect();
    viewer.send(connectMessage());
    h.queue.runUntilIdle();
    auto devices = *host->published().devices;
    // The list is copied, changed and persisted while the listing is out. The device was allowed
    // when it asked, so the refusal shows that its approval is looked at again once the listing
    // has answered.
    devices[0].allowsAutomaticPrimary = false;
    host->persist(devices);
    h.computer.captureKit->answerPendingListings();
    h.queue.runUntilIdle();
    EXPECT_EQ(viewer.nextMessage(), registeredError("컴퓨터에서 사전 승인을 해제했습니다.", "revoked"));
    EXPECT_FALSE(host->session());
    EXPECT_FALSE(h.host->startingShare());
}

TEST_F(Protocol, AnAutomaticDeviceWithoutAShareableDisplayIsToldSo) {
    start(RegisteredDevice(deviceID, "Phone", Host::digest(token), std::nullopt, true));
    // The display is taken out of both the system's displays and the content that capture can
    // list, so that neither source still offers it.
    h.computer.displays->unplug(main);
    h.computer.content->removeDisplay(main);
    EXPECT_EQ(ask(connectMessage()), registeredError("현재 공유 가능한 화면이 없습니다.", "noShareableDisplay"));
}

TEST_F(Protocol, AFirstPanelPreapprovalStartsWithoutAPromptWhileItsDisplayIsTheSame) {
    start();
    allowResume();
    // Read from the display as it is now, so the pre-approval matches when the viewer connects.
    // The mapping is what a later start is compared against, not just the display's ID.
    auto mapping = RemoteInput::DisplayMapping::read(main, *h.computer.displays, host->ownedMirror());
    ASSERT_TRUE(mapping);
    WorkspacePreapproval preapproval{Uuid::random(), deviceID, WorkspacePanel::primary, "Main", main, *mapping, std::nullopt};
    // Set through the probe, directly in the published state, so the test needs no earlier share
    // in which the user granted it.
    h.probe().published().workspacePreapprovals = {preapproval};
    std::vector<bool> sharing;
    host->sharingChanged = [&](bool on) { sharing.push_back(on); };
    auto& viewer = connect();
    viewer.send(connectMessage({{"resume", true}}));
    h.queue.runUntilIdle();
    EXPECT_EQ(sharing, (std::vector<bool>{true})) << "begun without a prompt";
    auto ready = viewer.nextMessage();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->at("type"), "ready");
    EXPECT_FALSE(h.host->startingShare());
    // Starting from a pre-approval does not use it up: it is still there for the next time, unlike
    // a pairing code.
    EXPECT_EQ(host->published().workspacePreapprovals->size(), 1u);

    // A display that changed since it was pre-approved loses the pre-approval.
    host->stop();
    h.queue.runUntilIdle();
    // One pixel of width is enough to count as a changed display, though its ID is the same. The
    // request is refused with "approval" and the entry is removed, so it cannot apply again later.
    preapproval.mapping.pixelWidth += 1;
    h.probe().published().workspacePreapprovals = {preapproval};
    EXPECT_EQ(ask(connectMessage({{"resume", true}})),
              registeredError("사전 승인한 화면이 바뀌었습니다. 컴퓨터에서 다시 승인하세요.", "approval"));
    EXPECT_TRUE(host->published().workspacePreapprovals->empty());
}

// ---- Pairing ----------------------------------------------------------------------------------------

TEST_F(Protocol, PairingIsAcceptedOnlyWithTheCurrentCodeAndRoom) {
    start();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<Json(const std::string& code)> message;
        bool accepted;
    };
    auto pair = [](const std::string& code) { return Json{{"type", "pair"}, {"version", 1}, {"code", code}, {"name", "Tab"}}; };
    // persist() replaces the whole list. The limit is 32 devices: with 31 registered the next one
    // still fits, with 32 the pairing is refused even though the code is right.
    auto withDevices = [&](std::size_t count) {
        std::vector<RegisteredDevice> devices;
        for (std::size_t i = 0; i < count; ++i) devices.push_back(HostHarness::device("D" + std::to_string(i)));
        host->persist(devices);
    };
    const std::vector<Case> cases = {
        {"rightCode", [] {}, pair, true},
        {"wrongCode", [] {}, [&](const std::string&) { return pair(std::string(32, '0')); }, false},
        {"noName", [] {}, [&](const std::string& code) { return Json{{"type", "pair"}, {"version", 1}, {"code", code}}; }, false},
        {"thirtyOneDevices", [&] { withDevices(31); }, pair, true},
        {"thirtyTwoDevices", [&] { withDevices(32); }, pair, false},
        {"atTheExpiry",
         [&] {
             // Changes a copy of the ticket and puts it back through the probe. With `expires`
             // equal to the present moment the code is refused, so a ticket is good only before
             // its expiry and not at it.
             auto ticket = **h.host->published().ticket;
             ticket.expires = h.queue.now();
             h.probe().published().ticket = ticket;
         },
         pair, false},
        {"noTicket", [&] { host->localNetwork().clearTicket(); }, pair, false},
        {"screenLocked", [&] { h.computer.session->lockScreen(); }, pair, false},
        {"approvalPending", [&] { h.presentApproval(Approval::Pair{}); }, pair, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what an earlier row may have left: the lock, a prompt, a full device list or a
        // missing ticket. Otherwise a row could be refused for the previous row's reason and still
        // seem to pass.
        h.computer.session->unlockScreen();
        h.probe().published().approval = std::nullopt;
        h.queue.runUntilIdle();
        withDevices(1);
        host->localNetwork().createTicket();
        ASSERT_TRUE(host->published().ticket->has_value());
        auto code = (*host->published().ticket)->code;
        // Runs after the code has been read, so a row can clear or expire the very ticket whose
        // code it is about to send.
        c.arrange();
        h.queue.runUntilIdle();
        auto reply = ask(c.message(code));
        if (c.accepted) {
            EXPECT_EQ(reply, pending);
            EXPECT_FALSE(host->published().ticket->has_value()) << "a code pairs at most one device";
            ASSERT_TRUE(host->published().approval->has_value());
            EXPECT_TRUE((*host->published().approval)->isPairing());
        } else {
            EXPECT_EQ(reply, error(pairingRefused, "denied"));
        }
        viewers.clear();
        h.queue.runUntilIdle();
    }
}

TEST_F(Protocol, ThePairedNameIsCutToFortyEightCharactersThenTrimmed) {
    start();
    struct Case {
        const char* name;
        std::string sent;
        std::string kept;
    };
    // One visible character made of several code points, 18 bytes long. Fifty of them are cut to
    // 48, which is 864 bytes, so the limit counts neither bytes nor code points and does not split
    // a character.
    std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    std::string families, fortyEight;
    for (int i = 0; i < 50; ++i) families += family;
    for (int i = 0; i < 48; ++i) fortyEight += family;
    // The first row shows the order. " Phone" and 42 spaces make 48 characters, so the cut removes
    // the letters and trimming leaves "Phone". Trimming first would leave 47 characters before the
    // letters, and the "a" would be kept. A name with nothing left becomes "Android".
    const std::vector<Case> cases = {
        {"spacesAtTheCut", " Phone" + std::string(42, ' ') + "abcdefghijkl", "Phone"},
        {"onlySpaces", "   \n\t ", "Android"},
        {"empty", "", "Android"},
        {"emojiCountAsOne", families, fortyEight},
        {"korean", "  갤럭시 탭  ", "갤럭시 탭"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A prompt left from the row before would have this pairing refused, since a code is not
        // accepted while another approval waits.
        h.probe().published().approval = std::nullopt;
        EXPECT_EQ(ask(pairWithNewTicket(c.sent)), pending);
        ASSERT_TRUE(host->published().approval->has_value());
        EXPECT_EQ((*host->published().approval)->name, c.kept);
        viewers.clear();
        h.queue.runUntilIdle();
        // The address's unproven places are few: the next connection takes the oldest one's once that
        // one had its chance to prove itself.
        h.queue.advance(lanLimits::provingChance);
    }
}

TEST_F(Protocol, AnAllowedPairingRegistersTheDeviceByTheDigestOfItsToken) {
    start();
    struct Case {
        const char* name;
        bool automaticPrimary;
    };
    for (const auto& c : std::vector<Case>{{"plain", false}, {"automaticFirstPanel", true}}) {
        SCOPED_TRACE(c.name);
        auto& viewer = connect();
        ask(viewer, pairWithNewTicket("Tab"));
        // Taken in each round because the devices add up: one before the first pairing, two before
        // the second.
        std::size_t before = host->published().devices->size();
        host->decide({.allow = true, .automaticPrimary = c.automaticPrimary});
        auto paired = viewer.nextMessage();
        ASSERT_TRUE(paired);
        EXPECT_EQ(paired->at("type"), "paired");
        EXPECT_EQ(paired->at("name"), "Simulated Computer") << "the computer's name, not the device's";
        EXPECT_EQ(paired->at("remoteVersion"), 1);
        // The token leaves the agent in this message. The file has just its digest, so what is
        // read here is the sole means of checking that the stored digest belongs to it.
        std::string newToken = paired->at("token");
        EXPECT_TRUE(std::regex_match(newToken, std::regex("[0-9a-f]{64}")));
        EXPECT_EQ(viewer.waitForEnd(), TestViewer::End::endOfStream);

        auto stored = RegisteredDevice::decodeList(LocalFiles::read(h.files().file(RegisteredDevice::fileName)));
        ASSERT_EQ(stored.size(), before + 1);
        const auto& device = stored.back();
        EXPECT_EQ(device.id(), paired->at("id"));
        // Parsing the ID and writing it out again must give the same text, so it is stored in the
        // form that Uuid itself writes.
        EXPECT_EQ(Uuid::parse(device.id())->uuidString(), device.id());
        EXPECT_EQ(device.name(), "Tab");
        EXPECT_EQ(device.tokenDigest(), Host::digest(newToken));
        EXPECT_EQ(device.allowsAutomaticPrimary, c.automaticPrimary ? std::optional<bool>(true) : std::nullopt);
        // Looks at the raw JSON because the rule is about the key itself: it is there when the
        // user allowed automatic starts and left out otherwise.
        auto file = parseJson(LocalFiles::read(h.files().file(RegisteredDevice::fileName)));
        EXPECT_EQ(file.back().contains("allowsAutomaticPrimary"), c.automaticPrimary) << "never stored as false";
        EXPECT_EQ(*host->published().notice, "Tab 등록 완료");
        EXPECT_EQ(ask({{"type", "status"}, {"version", 1}, {"id", device.id()}, {"token", newToken}})->at("state"), "online")
            << "the new token proves the device";
    }
    // Index 0 is the phone from start(); 1 and 2 are the two devices paired above. Both were named
    // "Tab", so the ID is what tells them apart.
    EXPECT_NE(host->published().devices->at(1).id(), host->published().devices->at(2).id());
}

TEST_F(Protocol, ADeniedPairingAddsNoDevice) {
    start();
    auto& viewer = connect();
    ask(viewer, pairWithNewTicket("Tab"));
    host->decide({.allow = false});
    // The plain error without connection details: a viewer that is pairing has no registered
    // device to prove. The count of 1 below is the phone from start().
    EXPECT_EQ(viewer.nextMessage(), error("컴퓨터에서 요청을 거절했습니다.", "denied"));
    EXPECT_EQ(host->published().devices->size(), 1u);
}

TEST_F(Protocol, APairingViewerThatLeavesTakesItsPromptWithIt) {
    start();
    auto& viewer = connect();
    ask(viewer, pairWithNewTicket("Tab"));
    ASSERT_TRUE(host->published().approval->has_value());
    // No one has decided yet. The closing of the connection alone has to withdraw the prompt, or
    // later requests would be told that the computer is busy.
    viewer.close();
    h.queue.runUntilIdle();
    EXPECT_FALSE(host->published().approval->has_value());
    EXPECT_TRUE(h.host->localNetwork().connections().empty());
}

// ---- Small rules ------------------------------------------------------------------------------------

TEST(HostSecrets, AreComparedByEveryByte) {
    struct Case {
        const char* name;
        std::string a, b;
        bool same;
    };
    // The strings are compared as bytes, with no folding of case and no Unicode normalization: the
    // last row shows one visible character as three bytes and as two. Lengths must match too, so a
    // prefix is not equal, while two empty strings are.
    const std::vector<Case> cases = {
        {"equal", "0123abcd", "0123abcd", true},
        {"bothEmpty", "", "", true},
        {"lastByte", "0123abcd", "0123abce", false},
        {"firstByte", "1123abcd", "0123abcd", false},
        {"prefix", "0123", "0123abcd", false},
        {"oneEmpty", "", "a", false},
        {"case", "ABCD", "abcd", false},
        {"sameCharactersOtherBytes", "e\xCC\x81", "\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Host::sameSecret(c.a, c.b), c.same) << c.name;
    // The well-known SHA-256 value of "abc", in lowercase hex. Registered devices are stored with
    // this digest, so another algorithm or another spelling would leave existing tokens unmatched.
    EXPECT_EQ(Host::digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quendrift
