/*
 * Places a host peer among scripted surroundings and lets a test decide when things happen.
 * relayPeer hands the peer the rig's queue, the recording factory, the held teardown queue and the
 * scripted interfaces. The peer's answer goes through the signaling server, where reply reads it
 * as the viewer would. Queue work goes forward when a test calls run, catchUp or reply, while
 * teardown jobs wait for runOnItsThread or the fixture's destructor.
 */
#pragma once

// What the host peer's tests share: a relay peer over the in-process engine and the fake signaling
// server, on the virtual clock, with a teardown queue the test runs and the screen source's formats
// recorded.

#include "support/SignalRig.hpp"

#include "platform/sim/InProcessEngine.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "transport/Mailbox.hpp"
#include "transport/SignalHTTP.hpp"
#include "webrtc/EngineHostPeer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>

namespace quendrift::hostpeertests {

using namespace platform::webrtc;
using testing::FakeSignalServer;
using testing::SignalRig;

inline const std::string hostCandidate = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0";
// The two reflexive candidates have different public addresses and ports but one base address, so
// a test can see what a second one does after the first.
inline const std::string reflexive = "candidate:2 1 udp 1686052607 198.51.99.20 50000 typ srflx raddr 192.168.1.20 rport 50000 generation 0";
inline const std::string secondReflexive = "candidate:4 1 udp 1686052606 198.51.99.21 50001 typ srflx raddr 192.168.1.20 rport 50001 generation 0";
inline const std::string relayCandidate = "candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay raddr 198.51.99.20 rport 50000 generation 0";
inline const std::string viewerHost = "candidate:1 1 udp 2122260223 192.168.1.30 54400 typ host generation 0";

// A serial queue whose jobs wait until the test runs them, on a thread of their own.
class HeldTeardown final : public SerialQueue {
public:
    // Jobs are stored and never run inline, so a test can look at the state between the request
    // and the teardown.
    void async(std::function<void()> fn) override { jobs.push_back(std::move(fn)); }
    const std::string& label() const override { return label_; }
    // Until the first run, runner is the default id, which belongs to no running thread, so the
    // answer is false everywhere.
    bool isCurrent() const override { return std::this_thread::get_id() == runner; }
    void runOnItsThread() {
        std::thread thread([this] {
            runner = std::this_thread::get_id();
            // The deque is looked at again after each job, so work queued by a job runs in the
            // same pass. The job is moved out and popped before it is called because it may change
            // the deque. The join below keeps the caller waiting until the deque is empty.
            while (!jobs.empty()) {
                auto job = std::move(jobs.front());
                jobs.pop_front();
                job();
            }
        });
        thread.join();
    }
    std::deque<std::function<void()>> jobs;
    std::thread::id runner;

private:
    std::string label_ = "dev.quendrift.rtc-teardown";
};

// Records the output formats asked of the screen source, and hands the real one to the engine.
class FormatRecorder final : public PeerConnectionFactory {
public:
    struct Source final : VideoSource {
        explicit Source(std::shared_ptr<VideoSource> inner) : inner(std::move(inner)) {}
        void adaptOutputFormat(int w, int h, int fps) override {
            formats.push_back({w, h, fps});
            inner->adaptOutputFormat(w, h, fps);
        }
        void capture(VideoFrame frame) override {
            ++captured;
            inner->capture(std::move(frame));
        }
        std::shared_ptr<VideoSource> inner;
        std::vector<std::array<int, 3>> formats;
        // Atomic, so a test can read the count while another thread captures.
        std::atomic<int> captured{0};
    };
    explicit FormatRecorder(std::shared_ptr<PeerConnectionFactory> inner) : inner(std::move(inner)) {}
    std::shared_ptr<VideoSource> makeScreenCastVideoSource() override {
        // Holds the wrapper made last and stays null until a video source is asked for, which is
        // how the probe test shows that no video was made.
        source = std::make_shared<Source>(inner->makeScreenCastVideoSource());
        return source;
    }
    std::shared_ptr<VideoTrack> makeVideoTrack(std::shared_ptr<VideoSource> made, std::string id) override {
        // The engine has to get the source it made itself, so the wrapper is taken off here; a
        // source that is not the recorded one passes unchanged.
        return inner->makeVideoTrack(made == source ? source->inner : made, std::move(id));
    }
    std::shared_ptr<PeerConnection> makePeerConnection(const Configuration& c,
                                                       std::weak_ptr<PeerConnectionObserver> o) override {
        return inner->makePeerConnection(c, std::move(o));
    }
    std::vector<CodecCapability> senderCapabilities(MediaKind kind) const override {
        return inner->senderCapabilities(kind);
    }
    std::shared_ptr<PeerConnectionFactory> inner;
    std::shared_ptr<Source> source;
};

// The empty object leaves the fields at the parser's defaults, and a test then sets the ones it
// needs on its own copy.
inline RTCWorkspaceOffer workspace() { return *RTCWorkspaceOffer::parse(Json::object(), true); }

struct HostPeerTest : ::testing::Test {
    SignalRig rig;
    // The order of these members matters: the engine takes the rig's queue and the factory is made
    // from the engine, so each must already be built.
    std::shared_ptr<sim::InProcessEngine> engine = sim::InProcessEngine::make(rig.queue);
    std::shared_ptr<FormatRecorder> factory = std::make_shared<FormatRecorder>(engine->makeFactory({}));
    std::shared_ptr<SignalHTTP> http = std::make_shared<SignalHTTP>(rig.profile(), rig.memory);
    std::shared_ptr<HeldTeardown> teardown = std::make_shared<HeldTeardown>();
    std::shared_ptr<sim::ScriptedInterfaces> interfaces = [] {
        auto made = std::make_shared<sim::ScriptedInterfaces>();
        made->set({sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.20", "255.255.255.0"),
                   sim::ScriptedInterfaces::entry("tun0", platform::InterfaceKind::tunnel, "10.8.0.2", "255.255.255.0")});
        return made;
    }();
    std::string digest = Mailbox::tokenDigest("the-viewer's-device-token");
    double start = rig.queue.now();
    int closes = 0;

    ~HostPeerTest() override {
        // Held jobs run while the engine still exists, and the engine then settles what they
        // caused. The members are destroyed after this body.
        teardown->runOnItsThread();
        engine->settle();
    }

    EngineHostPeer::Dependencies dependencies() { return {&rig.queue, factory, teardown, interfaces}; }

    std::shared_ptr<EngineHostPeer> relayPeer(const std::string& offer, RTCWorkspaceOffer offerFields = workspace(),
                                              bool probe = false, std::optional<double> offerTime = 1.7e9) {
        // The digest and "request-1" together name the mailbox that reply reads, so they must be
        // changed in both places.
        auto peer = EngineHostPeer::relay(dependencies(), http, rig.profile(), digest, "request-1", offer, true,
                                          std::move(offerFields), offerTime, probe, Uuid::random());
        peer->onClose = [this](RTCHostPeer&) { ++closes; };
        return peer;
    }

    // Moves the virtual clock in small steps, letting the engine's threads and the queue catch up.
    void run(double seconds) {
        const double end = rig.queue.now() + seconds;
        // Steps of at most 0.05 s let threads and timers catch up in between: run(0.2) takes four.
        // The body comes first so that run(0) still settles work, and the 1e-9 keeps rounding from
        // adding a step.
        do {
            catchUp();
            rig.queue.advance(std::min(0.05, end - rig.queue.now()));
            catchUp();
        } while (rig.queue.now() < end - 1e-9);
    }
    void catchUp() {
        // Engine and queue can each make work for the other, so one idle pass is not enough; a
        // second settle must also bring nothing. The 50 rounds bound an exchange that does not
        // end, after which the call returns without notice.
        for (int i = 0; i < 50; ++i) {
            engine->settle();
            if (rig.queue.runUntilIdle() == 0) {
                engine->settle();
                if (rig.queue.runUntilIdle() == 0) return;
            }
        }
    }
    // The sealed reply the viewer finds in its answer mailbox, if any.
    std::optional<Json> reply() {
        SignalHTTP viewer(rig.profile(), rig.memory);
        // Reading takes the message out of the mailbox. Tests rely on this when they call reply
        // again to show that no second answer came.
        return rig.await(viewer.receive(digest, "answer/request-1"));
    }
    sim::InProcessPeerConnection& connection() {
        // The connection made last is returned, so a test with several prepared peers has to fetch
        // an earlier one from the engine.
        auto all = engine->connections();
        if (all.empty()) throw std::logic_error("no connection was made");
        return *all.back();
    }
};

}  // namespace quendrift::hostpeertests
