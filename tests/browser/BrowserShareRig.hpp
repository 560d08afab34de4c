#pragma once

// A browser share against the fake signaling server over real TLS with the server's pin, on the
// virtual clock, with a fake of the guest's peer. Every request the share makes is recorded with the
// virtual time it left at, and the rig waits for each reply before the clock moves on.

#include "browser/BrowserShare.hpp"

#include "support/SignalRig.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quendrift::testing {

// The guest's peer as the share drives it: it records what it is given and is opened, closed and
// broken by the test.
class FakeGuestPeer final : public RTCHostPeer {
public:
    const RTCWorkspaceOffer& workspaceOffer() const override { return offer_; }
    bool directOnly() const override { return true; }
    DirectRouteAvailability directRouteAvailability() const override { return route; }
    bool supportsAppAudio() const override { return false; }
    bool canYieldPendingPrimary(const RTCHostPeer&) const override { return false; }
    bool bindWorkspacePrimary(const RTCHostPeer&) override { return false; }
    bool workspaceAwaitingViewer() const override { return false; }
    VideoSink prepare(int width, int height, bool windowPosition, std::function<void()> opened) override {
        prepared = {width, height};
        EXPECT_FALSE(windowPosition);
        this->opened = std::move(opened);
        return [this](const platform::PixelBufferRef&, std::int64_t time, std::optional<std::uint64_t>) {
            frames.push_back(time);
        };
    }
    void adaptVideoSize(int, int) override {}
    // As the real peer: nothing goes while closed, off a proven route or with the channel shut.
    bool enqueueControl(const Json& message) override {
        if (closed_ || !hasVerifiedDirectRoute() || !channelOpen) return false;
        sent.push_back(message);
        return true;
    }
    // A message from the guest, as the peer hands it over.
    void receive(const Json& message) {
        if (auto told = onControlMessage) told(*this, message);
    }
    bool providesWindowPosition() const override { return false; }
    bool appAudioWritable() const override { return false; }
    bool sendAppAudio(ByteView, const Uuid&, std::uint64_t) override { return false; }
    bool appAudioChannelOpen() const override { return false; }
    void closeAppAudioChannel() override {}
    bool confirmWorkspaceViewerHeartbeat() override { return false; }
    bool enqueueWorkspaceReady(const Json&) override { return false; }
    bool adaptVideo(const Json&, bool) override { return false; }
    const Uuid& id() const override { return id_; }
    bool closed() const override { return closed_; }
    void deadline(double) override {}
    void json(const Json&) override {}
    void finish(const Json&) override {}
    // As the real peer: once, then onClose.
    void close(bool immediately) override {
        if (closed_) return;
        closed_ = true;
        closedImmediately = immediately;
        if (auto told = onClose) told(*this);
    }

    DirectRouteAvailability route = DirectRouteAvailability::verified;
    std::pair<int, int> prepared{0, 0};
    std::function<void()> opened;
    bool closedImmediately = false;
    bool channelOpen = true;
    std::vector<Json> sent;             // messages that went to the guest
    std::vector<std::int64_t> frames;   // times of the pictures that reached the video track

private:
    RTCWorkspaceOffer offer_;
    Uuid id_ = Uuid::random();
    bool closed_ = false;
};

class FakeGuestPeers final : public BrowserShare::GuestPeers {
public:
    std::shared_ptr<RTCHostPeer> makeGuestPeer(std::string offer, std::vector<SignalHTTP::IceServer> ice,
                                               Answer answer) override {
        offers.push_back(std::move(offer));
        this->ice = std::move(ice);
        this->answer = std::move(answer);
        peer = std::make_shared<FakeGuestPeer>();
        return peer;
    }
    std::vector<std::string> offers;
    std::vector<SignalHTTP::IceServer> ice;
    Answer answer;
    std::shared_ptr<FakeGuestPeer> peer;
};

// The agent's HTTPS clients, counting requests in flight and recording each with its virtual time.
class RecordingClients final : public platform::HttpsClients {
public:
    struct Sent {
        double at;
        platform::HttpsRequest request;
    };
    RecordingClients(std::shared_ptr<platform::HttpsClients> inner, MainQueue& queue)
        : inner_(std::move(inner)), queue_(queue) {}

    std::shared_ptr<platform::HttpsClient> make(platform::ServerTrust trust, platform::HttpsLimits limits) override {
        return std::make_shared<Client>(inner_->make(std::move(trust), limits), *this);
    }
    int inFlight = 0;
    std::vector<Sent> sent;

private:
    class Client final : public platform::HttpsClient {
    public:
        Client(std::shared_ptr<platform::HttpsClient> inner, RecordingClients& owner) : inner_(std::move(inner)), owner_(owner) {}
        std::shared_ptr<platform::HttpsTransfer> start(platform::HttpsRequest request,
                                                       std::function<void(platform::HttpsResult)> done) override {
            owner_.sent.push_back({owner_.queue_.now(), request});
            ++owner_.inFlight;
            return inner_->start(std::move(request), [&owner = owner_, done = std::move(done)](platform::HttpsResult r) {
                --owner.inFlight;
                done(std::move(r));
            });
        }
        void invalidate() override { inner_->invalidate(); }

    private:
        std::shared_ptr<platform::HttpsClient> inner_;
        RecordingClients& owner_;
    };
    std::shared_ptr<platform::HttpsClients> inner_;
    MainQueue& queue_;
};

struct BrowserShareRig {
    explicit BrowserShareRig(int width = 1280, int height = 720, std::optional<RelayProfile> profile = std::nullopt)
        : clients(std::make_shared<RecordingClients>(signal.https, signal.queue)),
          peers(std::make_shared<FakeGuestPeers>()),
          share(BrowserShare::make(signal.queue, clients, peers, profile.value_or(signal.profile()), width, height)) {
        share->onClosed = [this] { ++closedCalls; };
    }
    ~BrowserShareRig() {
        if (share) {
            share->onClosed = nullptr;
            share->stop();
        }
        server().releaseHeld();
        settle();
    }

    FakeSignalServer& server() { return signal.server; }
    sim::ManualQueue& queue() { return signal.queue; }
    const std::string& status() const { return *share->published().status; }

    // Runs everything that is due now, waiting for every reply of the requests that go out.
    void settle() {
        do {
            ASSERT_TRUE(queue().runUntil([&] { return clients->inFlight == 0; })) << "a request was not answered";
        } while (queue().runUntilIdle() > 0 || clients->inFlight > 0);
    }
    // Lets `seconds` of virtual time pass, timer by timer, with every reply in between.
    void pass(double seconds) {
        const double end = queue().now() + seconds;
        settle();
        while (queue().advanceToNextTimer(end - queue().now())) settle();
        queue().advance(std::max(0.0, end - queue().now()));
        settle();
    }

    // The room the share created, and its guest token as the server issued it.
    std::string room() {
        auto rooms = server().rooms();
        return rooms.empty() ? std::string() : rooms.back();
    }
    std::string guestToken() { return server().guestToken(room()).value_or(""); }

    // Requests the share sent whose target ends with `suffix` ("" for the room read: the target is the room).
    std::vector<RecordingClients::Sent> sentTo(const std::string& suffix) const {
        std::vector<RecordingClients::Sent> found;
        for (const auto& s : clients->sent)
            if (s.request.target.ends_with(suffix)) found.push_back(s);
        return found;
    }

    // From start to a live guest whose peer has answered and opened.
    void guestLive(const std::string& offer) {
        guestWaits(offer);
        share->approve();
        pass(0);
        ASSERT_TRUE(peers->peer);
        peers->peer->opened();
        ASSERT_TRUE(*share->published().live);
    }

    // From start to a guest waiting for approval.
    std::string guestWaits(const std::string& offer) {
        share->start();
        pass(0);
        auto attempt = server().guestJoin(room(), guestToken(), "손님", offer);
        EXPECT_TRUE(attempt);
        pass(0.4);
        return attempt.value_or("");
    }

    SignalRig signal;
    std::shared_ptr<RecordingClients> clients;
    std::shared_ptr<FakeGuestPeers> peers;
    std::shared_ptr<BrowserShare> share;
    int closedCalls = 0;
};

}  // namespace quendrift::testing
