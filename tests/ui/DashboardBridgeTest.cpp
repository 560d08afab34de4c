// The bridge on the GUI thread: it signals only what changed, keeps the value a prompt opened with, and
// takes the coordinator's snapshots across threads, coalesced, through the mailbox. The storm test runs
// in the ThreadSanitizer build as well.

#include "RecordingActions.hpp"

#include "core/Observable.hpp"
#include "platform/linux/asio/AsioMainQueue.hpp"
#include "ui/DashboardBridge.hpp"
#include "ui/SnapshotMailbox.hpp"
#include "ui/SnapshotPublisher.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quendrift::ui {
namespace {

// Tests DashboardBridge first by applying snapshots directly, then at the end of the whole path
// from another thread. On that path a change in Model reaches its announcer, SnapshotPublisher
// builds a snapshot on the coordinator's queue, SnapshotMailbox holds it, and the bridge applies
// it while the test's thread processes Qt events. Every test calls application() first, which
// builds one QCoreApplication on first use and shares it; its argc and argv are static because Qt
// keeps referring to them.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "ui_bridge_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Edits start from this fixed state, not from the snapshot applied last. A step that wants to keep
// an earlier change must make it again, as the repeated notice below does.
std::shared_ptr<const DashboardSnapshot> make(std::function<void(DashboardSnapshot&)> edit) {
    DashboardSnapshot s;
    s.captureAllowed = s.inputAllowed = s.listening = true;
    s.devices = {{"D1", "Phone A"}, {"D2", "Phone B"}};
    s.workspaceDisplays = {{"U1", "Pelmora V1"}, {"U2", "Pelmora V2"}};
    edit(s);
    return std::make_shared<const DashboardSnapshot>(std::move(s));
}

TEST(DashboardBridge, SignalsOnlyThePropertiesThatChanged) {
    application();
    RecordingActions actions;
    DashboardBridge bridge(actions);
    // Applied before the spies exist, so the counts leave out the signals of the first filling.
    bridge.apply(make([](auto&) {}));

    QSignalSpy notice(&bridge, &DashboardBridge::noticeChanged);
    QSignalSpy header(&bridge, &DashboardBridge::headerChanged);
    QSignalSpy cards(&bridge, &DashboardBridge::cardsChanged);
    QSignalSpy request(&bridge, &DashboardBridge::requestChanged);
    QSignalSpy sharing(&bridge, &DashboardBridge::sharingChanged);
    auto counts = [&] {
        // The counts add up over the whole test, so each expectation below is the previous one
        // plus the new signals.
        return std::vector<qsizetype>{notice.count(), header.count(), cards.count(), request.count(), sharing.count()};
    };

    bridge.apply(make([](auto&) {}));
    EXPECT_EQ(counts(), (std::vector<qsizetype>{0, 0, 0, 0, 0})) << "an equal snapshot changes nothing";

    bridge.apply(make([](auto& s) { s.notice = "알림"; }));
    EXPECT_EQ(counts(), (std::vector<qsizetype>{1, 0, 1, 0, 0})) << "the notice line joins the column";

    // The notice is the same as before, so just the header count moves, from 0 to 1.
    bridge.apply(make([](auto& s) {
        s.notice = "알림";
        s.listening = false;
    }));
    EXPECT_EQ(counts(), (std::vector<qsizetype>{1, 1, 1, 0, 0}));
    EXPECT_EQ(bridge.statusText(), "연결 불가");
    EXPECT_EQ(bridge.statusColourRole(), "orange");

    // Listening is true again because make() starts afresh, so the header changes along with the
    // request. The cards count rises too, from 1 to 2, while sharing stays at 0.
    bridge.apply(make([](auto& s) {
        s.notice = "알림";
        s.approval = DashboardSnapshot::Request{DashboardSnapshot::Request::Kind::pairing, "Phone C", ""};
    }));
    EXPECT_EQ(counts(), (std::vector<qsizetype>{1, 2, 2, 1, 0}));
    EXPECT_EQ(bridge.cards(), (QStringList{"noticeLine", "sourceCard", "activeSharing", "registrationCard",
                                           "workspaceCard", "settingsCard"}));
    EXPECT_EQ(bridge.requestTitle(), "휴대폰 등록 요청");
}

TEST(DashboardBridge, PromptsActOnceOnTheValueTheyOpenedWith) {
    application();
    RecordingActions actions;
    DashboardBridge bridge(actions);
    bridge.apply(make([](auto&) {}));

    bridge.askRemoveDevice("D1");
    ASSERT_TRUE(bridge.promptVisible());
    EXPECT_EQ(bridge.promptMessage(), "Phone A의 연결이 종료됩니다. 다시 쓰려면 페어링하세요.");
    // The device is renamed and another takes its place meanwhile: the prompt still acts on D1.
    bridge.apply(make([](auto& s) { s.devices = {{"D2", "Phone B"}}; }));
    bridge.confirmPrompt();
    bridge.confirmPrompt();  // a second press finds the prompt closed
    EXPECT_FALSE(bridge.promptVisible());

    // The dismissed prompt must leave no call, so D2 appears once in the list at the end although
    // it is asked about twice.
    bridge.askRememberSystemAudio("D2");
    bridge.dismissPrompt();
    bridge.askRememberSystemAudio("D2");
    bridge.confirmPrompt();

    bridge.apply(make([](auto&) {}));
    bridge.askRemoveDisplay("U2");
    EXPECT_EQ(bridge.promptConfirmText(), "Pelmora V2 제거");
    bridge.confirmPrompt();
    // Removing all displays is expected as one call that carries both identifiers, not one call
    // per display.
    bridge.askRemoveAllDisplays();
    bridge.confirmPrompt();
    bridge.askRemoveDevice("UNKNOWN");  // nothing to ask about
    EXPECT_FALSE(bridge.promptVisible());

    bridge.stopSharing();  // not sharing: no button, no call
    bridge.apply(make([](auto& s) { s.sharingName = "Phone A"; }));
    bridge.stopSharing();

    // Comparing the whole list in order also catches calls that should not happen: the second
    // confirm, the dismissed prompt, the unknown device and the stop before sharing began.
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"removeDevice D1", "rememberSystemAudio D2",
                                                        "removeWorkspaceDisplays U2",
                                                        "removeWorkspaceDisplays U1 U2", "stopSharing"}));
}

// A stand-in for the coordinator's published state: one announcer, two properties.
struct Model {
    // Must stay the first member: both observables are constructed with it, and members are
    // destroyed in reverse order, so it also outlives them.
    ChangeAnnouncer announcer;
    Observable<std::string> notice{announcer};
    Observable<bool> listening{announcer, true};
};

TEST(DashboardBridge, AStormOfChangesOnTheCoordinatorThreadReachesTheGuiCoalesced) {
    application();
    AsioMainQueue queue;
    SnapshotMailbox mailbox;
    std::thread coordinator([&] { queue.run(); });

    // The model and the publisher live on the coordinator's thread only.
    std::unique_ptr<Model> model;
    std::shared_ptr<SnapshotPublisher> publisher;
    std::promise<void> ready;
    // Building both inside a posted job puts them on the coordinator's thread from the start. The
    // test waits on the promise before going on.
    queue.post([&] {
        model = std::make_unique<Model>();
        publisher = SnapshotPublisher::make(
            queue,
            [&] {
                DashboardSnapshot s;
                s.notice = *model->notice;
                s.listening = *model->listening;
                s.captureAllowed = s.inputAllowed = true;
                return s;
            },
            [&](auto snapshot) { mailbox.offer(std::move(snapshot)); });
        // The lambda takes a raw pointer because the publisher keeps this observation itself; a
        // shared_ptr here would let it hold itself alive.
        publisher->keep(model->announcer.observe([p = publisher.get()] { p->changed(); }));
        publisher->publish();
        ready.set_value();
    });
    ready.get_future().wait();

    RecordingActions actions;
    DashboardBridge bridge(actions);
    int noticeSignals = 0, headerSignals = 0;
    // Connected before attach, so that signals from the very first snapshot are counted as well.
    QObject::connect(&bridge, &DashboardBridge::noticeChanged, [&] { ++noticeSignals; });
    QObject::connect(&bridge, &DashboardBridge::headerChanged, [&] { ++headerSignals; });
    bridge.attach(mailbox);

    // Each turn makes four changes and posts the next turn, so the publisher's job runs between turns:
    // a snapshot per turn races the GUI's reads.
    constexpr int turns = 3000, changesPerTurn = 4;
    std::atomic<int> turnsRun{0};
    // The posted jobs refer to this function object, so it has to live until the last turn has
    // run. The number is copied into each job because the parameter is gone by the time the job
    // starts.
    std::function<void(int)> turn = [&](int number) {
        for (int i = 0; i < changesPerTurn; ++i)
            model->notice = "turn " + std::to_string(number) + "." + std::to_string(i);
        ++turnsRun;
        if (number + 1 < turns)
            queue.post([&, number] { turn(number + 1); });
        else
            queue.post([&] { model->notice = "done"; });
    };
    queue.post([&] { turn(0); });

    QElapsedTimer timer;
    timer.start();
    // Wakes for events or after 50 ms to look at the notice again, and gives up after 60 seconds
    // instead of hanging.
    while (bridge.notice() != "done" && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Snapshots in between may be dropped, but the last state must arrive.
    ASSERT_EQ(bridge.notice(), "done");
    EXPECT_EQ(turnsRun.load(), turns);

    std::promise<std::uint64_t> publishedCount;
    // The count is read and both objects are destroyed on the thread that used them, before the
    // queue stops. The publisher goes first, since its snapshot function reads the model.
    queue.post([&] {
        publishedCount.set_value(publisher->published());
        publisher.reset();
        model.reset();
    });
    auto published = publishedCount.get_future().get();
    queue.stop();
    coordinator.join();

    // Each turn's four changes made at most one snapshot, and the mailbox handed the GUI only the newest.
    EXPECT_LE(published, static_cast<std::uint64_t>(turns + 2));
    EXPECT_EQ(mailbox.offered(), published);
    // What the mailbox handed out and what the bridge applied must agree, so no snapshot is lost
    // or applied twice between them.
    EXPECT_EQ(mailbox.taken(), bridge.applied());
    EXPECT_LE(bridge.applied(), published);
    // The lower limit of 1500 keeps the test meaningful: a publisher that folded the whole storm
    // into a few snapshots would pass the other checks.
    EXPECT_GT(published, static_cast<std::uint64_t>(turns / 2)) << "snapshots followed the turns";
    EXPECT_LE(noticeSignals, static_cast<int>(bridge.applied()));
    EXPECT_EQ(headerSignals, 1) << "the header never changed after the first snapshot";
    std::cout << published << " snapshots published for " << turns * changesPerTurn << " changes; the GUI applied "
              << bridge.applied() << "\n";
}

}  // namespace
}  // namespace quendrift::ui
