// The LAN road end to end: listener, admission and Peer, over real TLS on 127.0.0.1 (sockets on a
// network thread, logic on the manual queue with its virtual clock) and over in-memory connections.

#include "transport/LAN.hpp"
#include "transport/LanPacket.hpp"
#include "transport/Peer.hpp"
#include "transport/limits.hpp"

#include "platform/net/NetworkThread.hpp"
#include "platform/net/SystemNetwork.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/MemoryListener.hpp"
#include "platform/sim/RecordingAdvertiser.hpp"
#include "platform/sim/ScriptedInterfaces.hpp"
#include "support/EncodedFrames.hpp"
#include "support/OpensslClient.hpp"
#include "support/TestViewer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <numeric>
#include <thread>

namespace quendrift {
namespace {

using testing::TestViewer;
using platform::Listener;

// Stands in for the coordinator's side of the LAN road until it exists: follows the listener, admits
// each connection with LAN::admits before reading from it, wraps it in a Peer and records what the
// peers deliver. Like the coordinator, it drops a peer from its table when the peer closes.
class AcceptanceRecorder {
public:
    // Both handlers capture this, so the recorder must be built before the listener starts and
    // must outlive its callbacks. The two fixtures meet the first condition by calling start after
    // all their members exist.
    AcceptanceRecorder(MainQueue& queue, const platform::Interfaces& interfaces, std::shared_ptr<Listener> listener)
        : queue_(queue), interfaces_(interfaces), listener_(std::move(listener)) {
        listener_->setStateHandler([this](Listener::State state, const auto& error) {
            states.push_back(state);
            // A state without an error leaves the previous text in place, so the reason for a
            // failure survives later state changes.
            if (error) lastError = error->description;
        });
        listener_->setNewConnectionHandler([this](std::shared_ptr<platform::Connection> connection) {
            // The count is the number of peers in the table at this moment: with 20 entries the
            // next connection is refused, and once one closes there is room again. Deciding before
            // Peer::make means a refused connection gets no reader.
            if (!LAN::admits(peers.size(), connection->remoteEndpoint(), interfaces_)) {
                connection->cancel();
                // Held strongly, so that a test can still ask the cancelled connection how it
                // ended and whether anything was read from it.
                refused.push_back(connection);
                return;
            }
            auto peer = Peer::make(
                queue_, connection,
                [this](const std::shared_ptr<Peer>& peer, const Json& message) {
                    messages.push_back(message);
                    // Pushed together with the message, so one index serves both vectors.
                    turnOfMessage.push_back(turn);
                    // The increment is posted instead of made here, so messages delivered within
                    // one queue turn record the same number. If eight arrive in the first turn,
                    // all eight record 0, and a message delivered after the posted steps have run
                    // records a higher number.
                    queue_.post([this] { ++turn; });
                    // Runs after the message is recorded, so an answer that leads to the peer
                    // being closed doesn't lose the message that caused it.
                    if (answer) answer(*peer, message);
                },
                [this](const std::shared_ptr<Peer>& peer) {
                    // Erasing gives up the table's reference and lowers the count that the next
                    // admission sees.
                    peers.erase(peer->id());
                    ++closes;
                });
            // Entered before start, so that a close reported from within start would find its
            // entry. Entered afterwards, the closed peer would stay in the table and use up one of
            // the places.
            peers[peer->id()] = peer;
            admitted.push_back(connection);
            peer->start();
        });
    }

    // Null with no peer and also with several, so a test that checks the result for null checks at
    // the same time that exactly one peer is in the table.
    std::shared_ptr<Peer> onlyPeer() const { return peers.size() == 1 ? peers.begin()->second : nullptr; }

    std::map<Uuid, std::shared_ptr<Peer>> peers;
    std::function<void(Peer&, const Json&)> answer;  // what the coordinator sends back, per test
    std::vector<std::shared_ptr<platform::Connection>> refused;
    // Weak, so that recording a connection doesn't prolong its life. A test has to lock the entry
    // and check the result.
    std::vector<std::weak_ptr<platform::Connection>> admitted;
    std::vector<Json> messages;
    std::vector<int> turnOfMessage;
    // Grows by one for each message, not for each queue turn, so the recorded numbers can be
    // compared for equality and order but don't count turns.
    int turn = 0;
    int closes = 0;
    std::vector<Listener::State> states;
    std::optional<std::string> lastError;

private:
    // The queue and the interfaces are borrowed. Both fixtures declare them before the recorder,
    // so they are destroyed after it.
    MainQueue& queue_;
    const platform::Interfaces& interfaces_;
    std::shared_ptr<Listener> listener_;
};

// Sockets work on the network thread while the test body drives the queue, so what the agent's
// side receives becomes visible once the queue runs. That is why the tests wait for a condition
// before they check the recorder. Members refer to ones declared above them, so their order
// matters for construction and destruction alike.
class LanRoadTls : public ::testing::Test {
protected:
    void SetUp() override {
        listener->start();
        // The port is empty until the listener is ready. As the listener was asked for port 0, the
        // real number is known only from here on, and connect needs it.
        ASSERT_TRUE(queue.runUntil([&] { return listener->port().has_value(); }));
        port = *listener->port();
    }

    std::unique_ptr<TestViewer> connect() { return connect(TestViewer::TlsOptions{}); }
    std::unique_ptr<TestViewer> connect(TestViewer::TlsOptions options) {
        // A test that names no fingerprint pins the real one. One that is given is kept, which
        // lets a test try a pin that doesn't match.
        if (!options.fingerprint) options.fingerprint = identity.fingerprint;
        return TestViewer::connect(queue, net.context(), port, options);
    }

    // Runs the queue until `done`, for work that finishes on the network thread.
    bool runUntil(const std::function<bool()>& done) { return queue.runUntil(done, 10); }

    sim::ManualQueue queue;
    platform::NetworkThread net;
    std::shared_ptr<sim::RecordingAdvertiser> advertiser = std::make_shared<sim::RecordingAdvertiser>();
    platform::SystemNetwork network{net.context(), queue, advertiser};
    sim::ScriptedInterfaces interfaces;  // no LAN: only 127.0.0.1 is admitted
    HostIdentity identity = HostIdentity::ephemeral();
    // With port 0 the system picks a free port, so test processes running side by side don't
    // collide.
    std::shared_ptr<Listener> listener = LAN::listener(identity, network, {127, 0, 0, 1}, 0);
    // Comes after the listener because its constructor installs the handlers there, ahead of the
    // start in SetUp.
    AcceptanceRecorder recorder{queue, interfaces, listener};
    std::uint16_t port = 0;
};

TEST_F(LanRoadTls, FramedPacketsTravelBothWays) {
    auto viewer = connect();
    ASSERT_TRUE(viewer->connected()) << viewer->failure().value_or("");
    EXPECT_EQ(viewer->protocolVersion(), "TLSv1.3");

    viewer->send({{"type", "status"}, {"id", "device"}});
    ASSERT_TRUE(runUntil([&] { return recorder.messages.size() == 1; }));
    EXPECT_EQ(recorder.messages[0], (Json{{"type", "status"}, {"id", "device"}}));

    auto peer = recorder.onlyPeer();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->remoteEndpoint().address, (Bytes{127, 0, 0, 1}));
    // The JSON message and the video packet are sent back to back and read in the same order
    // below, so the test also covers the order between the two kinds.
    peer->json({{"type", "status"}, {"remoteVersion", 1}});
    int sent = 0;
    // 100,000 bytes don't fit in one TLS record, which carries at most 16,384, so the packet
    // arrives whole only if the viewer joins several records.
    peer->video(7, testing::encodedFrame(Bytes(100'000, 0x42), 8, true), [&] { ++sent; });
    EXPECT_EQ(viewer->nextMessage(), (Json{{"type", "status"}, {"remoteVersion", 1}}));
    auto video = viewer->nextPacket();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->type, 2);
    // Each video body has 13 bytes in front of the frame's data.
    EXPECT_EQ(video->body.size(), 13u + 100'000u);
    // The viewer may hold the packet before the completion has come back to the queue, so the
    // count needs its own wait.
    ASSERT_TRUE(runUntil([&] { return sent == 1; }));

    // The final message must come out before the end, and the end must be an orderly one, not a
    // reset.
    peer->finish({{"type", "ended"}});
    EXPECT_EQ(viewer->nextMessage(), (Json{{"type", "ended"}}));
    EXPECT_EQ(viewer->waitForEnd(), TestViewer::End::endOfStream);
}

// Sends made in one main-queue turn cross to the socket together and leave in one gathered write;
// their completions come back together. Nothing of that may show: every packet arrives whole and in
// order, every completion runs once and in order, a close made in the same turn still lets the sends
// before it out, and a send after the close fails.
TEST_F(LanRoadTls, SendsOfOneTurnLeaveInOrderAndCompleteInOrder) {
    auto viewer = connect();
    ASSERT_TRUE(viewer->connected());
    auto peer = recorder.onlyPeer();
    auto connection = recorder.admitted.at(0).lock();
    ASSERT_TRUE(peer && connection);

    // The sizes lie on both sides of a TLS record's 16,384 bytes. With 4 bytes of length, 1 of
    // type and 13 in front of the data, the 16,000-byte frame makes a packet of 16,018 bytes,
    // which fits in one record, while the 16,384-byte frame makes 16,402, which doesn't.
    const std::size_t sizes[] = {1, 17, 16'000, 16'384, 100'000, 3, 250'000};
    auto frameOf = [](std::uint32_t sequence, std::size_t size) {
        // The data is filled with the sequence number, so bytes that strayed from one packet into
        // another would show. The numbers end at 80 and fit in a byte.
        return testing::encodedFrame(Bytes(size, std::uint8_t(sequence)), sequence, sequence == 1);
    };
    std::vector<std::uint32_t> completed;
    for (int burst = 0; burst < 2; ++burst) {
        // The first burst's completions are awaited; the second is closed in its own turn.
        for (std::uint32_t i = 0; i < 40; ++i) {
            // Runs from 1 to 40 in the first burst and from 41 to 80 in the second. The size is
            // picked by remainder: sequence 1 takes 17 bytes, sequence 7 wraps round to 1 byte.
            const std::uint32_t sequence = std::uint32_t(burst) * 40 + i + 1;
            peer->video(sequence, frameOf(sequence, sizes[sequence % std::size(sizes)]),
                        [&completed, sequence] { completed.push_back(sequence); });
        }
        if (burst == 0) {
            // The queue runs here and not inside the loop above, which is what keeps the 40 sends
            // of a burst in a single turn.
            ASSERT_TRUE(runUntil([&] { return completed.size() == 40; }));
        }
    }
    // No queue run lies between the second burst and this close, so its 40 sends are still on
    // their way when the close is asked for.
    peer->close(false);
    std::optional<platform::NetworkError> late;
    bool lateCompleted = false;
    // Goes to the connection directly, past the closed peer. The separate flag is needed because
    // an empty error could mean either success or a completion that hasn't run yet.
    connection->send(Bytes{0, 0, 0, 1, 1}, false, [&](const auto& error) {
        late = error;
        lateCompleted = true;
    });

    for (std::uint32_t sequence = 1; sequence <= 80; ++sequence) {
        SCOPED_TRACE(sequence);
        auto packet = viewer->nextPacket();
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->type, 2);
        const std::size_t size = sizes[sequence % std::size(sizes)];
        ASSERT_EQ(packet->body.size(), 13u + size);
        EXPECT_EQ(LanPacket::readLength(packet->body), sequence);  // the sequence leads the body
        EXPECT_TRUE(std::all_of(packet->body.begin() + 13, packet->body.end(),
                                [&](std::uint8_t b) { return b == std::uint8_t(sequence); }));
    }
    // An orderly end after packet 80 shows that the close waited for the sends before it; a reset
    // could have thrown away bytes still in transit.
    EXPECT_EQ(viewer->waitForEnd(), TestViewer::End::endOfStream);
    // The packets can reach the viewer before their completions reach the queue, so the list is
    // compared only after all 80 are back.
    ASSERT_TRUE(runUntil([&] { return completed.size() == 80 && lateCompleted; }));
    std::vector<std::uint32_t> expected(80);
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(completed, expected);
    EXPECT_TRUE(late.has_value());
}

TEST_F(LanRoadTls, RoundTripComesFromTheKernel) {
    auto viewer = connect();
    ASSERT_TRUE(viewer->connected());
    auto connection = recorder.admitted.at(0).lock();
    ASSERT_NE(connection, nullptr);
    // The outer optional tells whether the callback has run, the inner one whether it was given a
    // measurement. With a single optional, a missing sample would look like an endless wait.
    std::optional<std::optional<double>> sample;
    connection->smoothedRoundTrip([&](std::optional<double> seconds) { sample = seconds; });
    ASSERT_TRUE(runUntil([&] { return sample.has_value(); }));
    ASSERT_TRUE(sample->has_value());
    // The value is in seconds. The range is wide because only its plausibility on loopback can be
    // tested, not an exact time.
    EXPECT_GE(**sample, 0.0);
    EXPECT_LT(**sample, 1.0);
}

TEST_F(LanRoadTls, BoundaryPacketsAreDeliveredOrAbortTheConnection) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool delivered;
    };
    // The length field counts the type byte as well as the body. The JSON around the filler takes
    // 8 characters, so the body here has 16,375 + 8 = 16,383 bytes and the length is 16,384, the
    // largest accepted. One more filler character gives 16,385.
    std::string largest = "{\"p\":\"" + std::string(16'383 - 8, 'x') + "\"}";
    std::string tooLarge = "{\"p\":\"" + std::string(16'384 - 8, 'x') + "\"}";
    // All cases share one listener and recorder, each on a connection of its own. The length 2
    // case sends just the four length bytes, so the refusal has to come from the length alone,
    // without waiting for a body.
    for (auto& [name, bytes, delivered] : std::vector<Case>{
             {"length 3", TestViewer::frame(1, asBytes("{}")), true},
             {"length 16,384", TestViewer::frame(1, asBytes(largest)), true},
             {"length 2", Bytes{0, 0, 0, 2}, false},
             {"length 16,385", TestViewer::frame(1, asBytes(tooLarge)), false},
             {"type 2 from the viewer", TestViewer::frame(2, asBytes("{}")), false},
             {"JSON array", TestViewer::frame(1, asBytes("[]")), false},
         }) {
        SCOPED_TRACE(name);
        auto viewer = connect();
        ASSERT_TRUE(viewer->connected());
        // The recorder keeps counting across the cases, so each one compares with the counts from
        // its own start.
        std::size_t before = recorder.messages.size();
        int closesBefore = recorder.closes;
        viewer->sendRaw(bytes);
        if (delivered) {
            ASSERT_TRUE(runUntil([&] { return recorder.messages.size() == before + 1; }));
            EXPECT_TRUE(viewer->connected());
            viewer->close();
        } else {
            // A broken packet ends the connection with a reset, unlike the orderly end after a
            // normal close, and nothing of it may reach the message handler.
            EXPECT_EQ(viewer->waitForEnd(), TestViewer::End::reset);
            EXPECT_EQ(recorder.messages.size(), before);
            EXPECT_EQ(recorder.closes, closesBefore + 1);
        }
        // Waits for the close to reach the table, so that it can't be counted in the next case.
        ASSERT_TRUE(runUntil([&] { return recorder.peers.empty(); }));
    }
}

TEST_F(LanRoadTls, NineMessagesInOneReadAreDeliveredEightThenOne) {
    auto viewer = connect();
    ASSERT_TRUE(viewer->connected());
    Bytes nine;
    for (int i = 0; i < 9; ++i) {
        Bytes packet = TestViewer::frame({{"n", i}});
        nine.insert(nine.end(), packet.begin(), packet.end());
    }
    viewer->sendRaw(nine);  // one TLS record: the agent reads all nine at once
    ASSERT_TRUE(runUntil([&] { return recorder.messages.size() == 9; }));
    const auto& turns = recorder.turnOfMessage;
    // The first eight must carry the same turn number and the ninth a higher one: a long batch
    // gives other work on the queue a chance to run before the rest is delivered.
    EXPECT_TRUE(std::all_of(turns.begin(), turns.begin() + 8, [&](int t) { return t == turns[0]; }));
    EXPECT_GT(turns[8], turns[7]);
}

TEST_F(LanRoadTls, SilentViewerIsClosedAfterEightSecondsOfVirtualTime) {
    auto viewer = connect();
    ASSERT_TRUE(viewer->connected());
    // The agent's side finishes its handshake a moment after the viewer's; a message it reads shows
    // that it did (and, unanswered, re-arms nothing).
    viewer->send({{"type", "status"}});
    ASSERT_TRUE(runUntil([&] { return recorder.messages.size() == 1; }));
    // Stops just short of the limit, so a deadline that fires too early is caught as well as one
    // that doesn't fire.
    queue.advance(7.9);
    EXPECT_EQ(recorder.peers.size(), 1u);
    EXPECT_TRUE(viewer->connected());
    queue.advance(0.1);
    EXPECT_TRUE(recorder.peers.empty());
    // Silence ends in an orderly close, while a handshake that isn't finished in time ends in a
    // reset.
    EXPECT_EQ(viewer->waitForEnd(), TestViewer::End::endOfStream);
}

// A send goes straight to the socket while the socket takes it, and waits behind the earlier ones once
// the socket's buffers are full. Across both changes (straight sends, then queued ones behind a viewer
// that stopped reading, then straight ones again) every packet arrives whole and in order and every
// completion runs once, in order, and only when its bytes were taken.
TEST_F(LanRoadTls, SendsStayInOrderWhileTheSocketFillsAndDrains) {
    auto viewer = connect();
    ASSERT_TRUE(viewer->connected());
    auto peer = recorder.onlyPeer();
    ASSERT_TRUE(peer);

    std::vector<std::uint32_t> completed;
    std::vector<std::size_t> sizes;
    auto send = [&](std::size_t size) {
        // Taken before the size is stored, so numbering starts at 1 and the size of a packet is
        // found at sizes[sequence - 1].
        const auto sequence = std::uint32_t(sizes.size() + 1);
        sizes.push_back(size);
        peer->video(sequence, testing::encodedFrame(Bytes(size, std::uint8_t(sequence)), sequence, sequence == 1),
                    [&completed, sequence] { completed.push_back(sequence); });
        // Gives each send a queue turn of its own, in contrast to the bursts that share one turn.
        queue.runUntilIdle();
    };
    for (int i = 0; i < 20; ++i) send(i % 2 ? 1'000 : 30'000);
    // With nothing outstanding, the loop below can take the first missing completion as the sign
    // that the socket is full.
    ASSERT_TRUE(runUntil([&] { return completed.size() == sizes.size(); }));

    // Until the kernel's buffers are full and a send waits in the agent (well below the agent's bound,
    // which counts only what waits there).
    viewer->stopReading();
    std::size_t queuedBytes = 0;
    // Each round adds a large and a small packet until a completion stays out. The limit on
    // queuedBytes turns a socket that keeps taking data into a failed assertion instead of an
    // endless loop.
    while (completed.size() == sizes.size() && queuedBytes < 8 * lanLimits::maxSendBacklog) {
        send(200'000);
        send(1'000);
        queuedBytes += 201'000;
    }
    ASSERT_LT(completed.size(), sizes.size()) << "the socket took " << queuedBytes << " bytes without a reader";
    for (int i = 0; i < 4; ++i) send(i % 2 ? 3 : 60'000);  // behind the ones that wait
    // And while the socket drains: the socket has room again before the agent's queue is empty.
    viewer->resumeReading();
    for (int i = 0; i < 200; ++i) send(i % 2 ? 700 : 20'000);
    // Emptying the queue first means that the last ten sends find nothing waiting in front of
    // them.
    ASSERT_TRUE(runUntil([&] { return completed.size() == sizes.size(); }));
    for (int i = 0; i < 10; ++i) send(i % 2 ? 5'000 : 17);

    for (std::uint32_t sequence = 1; sequence <= sizes.size(); ++sequence) {
        SCOPED_TRACE(sequence);
        auto packet = viewer->nextPacket();
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->type, 2);
        ASSERT_EQ(packet->body.size(), 13u + sizes[sequence - 1]);
        EXPECT_EQ(LanPacket::readLength(packet->body), sequence);
        // More than 255 packets may be sent, so the filler wraps: sequence 300 is filled with 44.
        // The comparison narrows the number in the same way, and the full sequence is checked on
        // the line before.
        EXPECT_TRUE(std::all_of(packet->body.begin() + 13, packet->body.end(),
                                [&](std::uint8_t b) { return b == std::uint8_t(sequence); }));
    }
    ASSERT_TRUE(runUntil([&] { return completed.size() == sizes.size(); }));
    std::vector<std::uint32_t> expected(sizes.size());
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(completed, expected);
    // Neither the backlog nor a deadline may have closed the peer along the way.
    EXPECT_EQ(recorder.closes, 0);
}

TEST_F(LanRoadTls, ViewerThatStopsReadingIsResetOnceItsBacklogPassesTheBound) {
    const std::string padding(1 << 20, 'x');
    // Each ping is answered with a little over 1 MiB, so the number of pings measures the backlog
    // in MiB.
    recorder.answer = [&](Peer& peer, const Json&) { peer.json({{"type", "pong"}, {"padding", padding}}); };
    auto viewer = connect();
    ASSERT_TRUE(viewer->connected());
    viewer->stopReading();
    // The bound, plus whatever the kernel buffers on both ends of loopback.
    const std::size_t most = lanLimits::maxSendBacklog / padding.size() + 112;
    for (std::size_t i = 0; i < most && recorder.closes == 0; ++i) {
        viewer->send({{"type", "ping"}});
        // One ping at a time: the next is sent when the last was delivered or the peer has closed,
        // since a closed peer would deliver no more.
        ASSERT_TRUE(runUntil([&] { return recorder.messages.size() == i + 1 || recorder.closes > 0; })) << i;
    }
    EXPECT_EQ(recorder.closes, 1);
    EXPECT_TRUE(recorder.peers.empty());
    // Guards the other side of the bound: a peer cut off before that many answers were asked for
    // was closed too early.
    EXPECT_GE(recorder.messages.size(), lanLimits::maxSendBacklog / padding.size());
}

TEST_F(LanRoadTls, ConnectionThatNeverFinishesItsHandshakeIsResetAfterFourSeconds) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket idle(io);
    idle.connect({asio::ip::address_v4::loopback(), port});  // and sends nothing
    // The peer exists as soon as the TCP connection is accepted, before any TLS, so an unfinished
    // handshake also takes up a place in the table.
    ASSERT_TRUE(runUntil([&] { return recorder.peers.size() == 1; }));
    auto viewer = connect();  // finishes its handshake at once
    ASSERT_TRUE(viewer->connected());
    viewer->send({{"type", "status"}});  // read only once the agent's side is ready too
    ASSERT_TRUE(runUntil([&] { return recorder.messages.size() == 1; }));
    ASSERT_EQ(recorder.peers.size(), 2u);

    // Both steps add up to exactly the deadline. The idle connection must survive the first and be
    // gone after the second, while the ready viewer stays.
    queue.advance(lanLimits::handshakeDeadline - 0.01);
    EXPECT_EQ(recorder.peers.size(), 2u);
    queue.advance(0.01);
    EXPECT_EQ(recorder.peers.size(), 1u);
    EXPECT_TRUE(viewer->connected()) << "a ready viewer keeps its own deadline";

    char byte;
    boost::system::error_code error;
    timeval timeout{10, 0};
    setsockopt(idle.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // An orderly close would give end of file here, so connection_reset shows that the connection
    // was aborted.
    idle.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::connection_reset) << error.message();
}

TEST_F(LanRoadTls, Tls12IsRefused) {
    auto viewer = connect({.tls12Only = true});
    // The pin is the right one, filled in by connect, so the protocol version is what makes this
    // handshake fail.
    EXPECT_FALSE(viewer->connected());
    EXPECT_TRUE(viewer->failure());
    ASSERT_TRUE(runUntil([&] { return recorder.closes == 1; }));  // the agent's side failed its handshake
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(LanRoadTls, PlainTcpIsRefused) {
    std::atomic<bool> finished = false;
    std::string received;
    // The client blocks in its reads, and the agent's side needs the queue to run meanwhile, so
    // the client gets a thread of its own.
    std::thread client([&] {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::address_v4::loopback(), port});
        timeval timeout{10, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        Bytes packet = TestViewer::frame({{"type", "status"}});
        asio::write(socket, asio::buffer(packet));
        boost::system::error_code error;
        char buffer[4096];
        // Reads up to the end of the stream or an error, so that received holds everything the
        // agent sent back.
        while (!error) {
            std::size_t n = socket.read_some(asio::buffer(buffer), error);
            received.append(buffer, n);
        }
        finished = true;
        queue.post([] {});  // wakes the waiting queue
    });
    bool done = runUntil([&] { return finished.load(); });
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process. The join also makes received ready to be
    // read here.
    client.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(recorder.messages.empty());
    // The agent may answer with bytes of the TLS protocol, but it must not echo or send a message
    // in the clear.
    EXPECT_EQ(received.find("type"), std::string::npos);
    ASSERT_TRUE(runUntil([&] { return recorder.closes == 1; }));
}

TEST_F(LanRoadTls, TwentyFirstConnectionIsDroppedUntilOneCloses) {
    std::vector<std::unique_ptr<TestViewer>> viewers;
    for (int i = 0; i < 20; ++i) {
        viewers.push_back(connect());
        ASSERT_TRUE(viewers.back()->connected()) << i;
    }
    // Twenty peers are in the table, so admission refuses this connection before its handshake and
    // the viewer can't become connected.
    auto extra = connect();
    EXPECT_FALSE(extra->connected());
    EXPECT_EQ(recorder.refused.size(), 1u);
    EXPECT_EQ(recorder.peers.size(), 20u);

    viewers.front()->close();
    // The close travels through the network thread, and the place is free only once the peer has
    // left the table.
    ASSERT_TRUE(runUntil([&] { return recorder.peers.size() == 19; }));
    auto next = connect();
    EXPECT_TRUE(next->connected());
    EXPECT_EQ(recorder.peers.size(), 20u);
}

TEST_F(LanRoadTls, FingerprintIsTheOneOpensslSees) {
    // Three sources have to agree: what the openssl client reads from the server, what the viewer
    // sees in its handshake and what the identity states about itself.
    std::string openssl = testing::opensslFingerprint(queue, port);
    auto viewer = connect({.fingerprint = identity.fingerprint});
    ASSERT_TRUE(viewer->connected());
    EXPECT_EQ(openssl.size(), 64u);
    EXPECT_EQ(viewer->serverFingerprint(), openssl);
    EXPECT_EQ(identity.fingerprint, openssl);

    // Shows that the viewer really compares the pin; otherwise the successful connection above
    // would prove little.
    auto pinnedElsewhere = connect({.fingerprint = std::string(64, '0')});
    EXPECT_FALSE(pinnedElsewhere->connected());
}

TEST_F(LanRoadTls, ListenerOnABusyPortFails) {
    // Takes the port that the fixture's listener already holds, so binding it has to fail.
    auto second = LAN::listener(identity, network, {127, 0, 0, 1}, port);
    std::optional<std::string> error;
    second->setStateHandler([&](Listener::State state, const auto& failure) {
        // A failure without a description becomes an empty string. That ends the wait and is then
        // caught by the check below.
        if (state == Listener::State::failed) error = failure ? failure->description : "";
    });
    second->setService(LAN::discoveryService());
    second->start();
    ASSERT_TRUE(runUntil([&] { return error.has_value(); }));
    EXPECT_FALSE(error->empty());
    EXPECT_EQ(second->state(), Listener::State::failed);
    // The advertiser is shared, but the fixture's listener has no service set, so an event here
    // could only come from the second listener, which was never ready.
    EXPECT_TRUE(advertiser->events.empty());
}

// Connections in memory and the listener share one manual queue, so runUntilIdle settles
// everything and no test has to wait for a thread.
class LanRoadMemory : public ::testing::Test {
protected:
    LanRoadMemory() {
        interfaces.set({sim::ScriptedInterfaces::entry("eth0", platform::InterfaceKind::lan, "192.168.1.5",
                                                       "255.255.255.0")});
        // The recorder member is already built when the constructor's body runs, so its handlers
        // are in place before the listener starts.
        listener->start();
        queue.runUntilIdle();
    }

    sim::ManualQueue queue;
    sim::ScriptedInterfaces interfaces;
    std::shared_ptr<sim::RecordingAdvertiser> advertiser = std::make_shared<sim::RecordingAdvertiser>();
    std::shared_ptr<sim::MemoryListener> listener =
        sim::MemoryListener::make(queue, platform::Endpoint::v4({0, 0, 0, 0}, LAN::servicePort), advertiser);
    AcceptanceRecorder recorder{queue, interfaces, listener};
};

TEST_F(LanRoadMemory, RefusedAddressIsClosedBeforeAnythingIsRead) {
    auto stranger = listener->connect({*platform::parseIpAddress("192.168.2.20"), 50000});
    auto neighbour = listener->connect({*platform::parseIpAddress("::ffff:192.168.1.20"), 50001});
    TestViewer strangerView(queue, stranger);
    queue.runUntilIdle();

    ASSERT_EQ(recorder.refused.size(), 1u);
    auto refused = std::dynamic_pointer_cast<sim::MemoryConnection>(recorder.refused[0]);
    // The connection was cancelled without being started and without a single receive, so no byte
    // from the stranger was asked for.
    EXPECT_FALSE(refused->started());
    EXPECT_EQ(refused->receivesIssued(), 0u);
    EXPECT_EQ(refused->ending(), sim::MemoryConnection::Ending::graceful);
    EXPECT_EQ(strangerView.end(), TestViewer::End::endOfStream);
    EXPECT_EQ(recorder.peers.size(), 1u);
}

TEST_F(LanRoadMemory, AdvertisementFollowsTheListener) {
    using Kind = sim::RecordingAdvertiser::Event::Kind;
    // Shares the advertiser with the fixture's listener. That one has no service, so each event
    // seen here belongs to this listener.
    auto fresh = sim::MemoryListener::make(queue, platform::Endpoint::v4({0, 0, 0, 0}, LAN::servicePort), advertiser);
    auto first = LAN::discoveryService();
    fresh->setService(first);
    EXPECT_TRUE(advertiser->events.empty());  // not ready yet
    fresh->start();
    queue.runUntilIdle();
    ASSERT_EQ(advertiser->current, first);
    EXPECT_EQ(advertiser->currentPort, LAN::servicePort);
    EXPECT_TRUE(LAN::discoveryAllowed(fresh->port(), fresh->requiredLocalEndpoint()));

    fresh->setService(std::nullopt);
    // Withdrawing takes effect at once; the queue isn't run in between.
    EXPECT_FALSE(advertiser->current);
    // The new record has another name, so the comparison below can't be met by the old one.
    auto second = LAN::discoveryService();
    fresh->setService(second);
    EXPECT_EQ(advertiser->current, second);

    // The failure is reported through the queue, so the advertisement goes once the queue has run.
    fresh->reportLater(Listener::State::failed, platform::NetworkError{"gone"});
    queue.runUntilIdle();
    EXPECT_FALSE(advertiser->current);
    EXPECT_EQ(fresh->state(), Listener::State::failed);
    fresh->setService(LAN::discoveryService());
    EXPECT_FALSE(advertiser->current);  // a failed listener advertises nothing
    EXPECT_EQ(advertiser->events.back().kind, Kind::withdraw);
}

}  // namespace
}  // namespace quendrift
