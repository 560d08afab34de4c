/*
 * Drives an in-process WebRTC engine through offer, answer, gathering, connection, messages and
 * video, and checks what it reports. An offerer plays the viewer, and negotiate() answers it as
 * the host and hands back the objects a test goes on to use. Gathering waits for queue.advance(),
 * while reports come on the engine's own thread, so the tests call engine->settle() before they
 * read them. Recorder is shared by those two threads and therefore locks. Tests that carry traffic
 * negotiate first, then move the clock, then connect the offerer.
 */
#include "platform/sim/InProcessEngine.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/TestPicture.hpp"
#include "support/VideoDecoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>

namespace quendrift {
namespace {

using namespace platform::webrtc;
using sim::InProcessDataChannel;
using sim::InProcessEngine;

// Records every engine report with the thread it came on.
class Recorder final : public PeerConnectionObserver, public DataChannelObserver {
public:
    void onSelectedCandidatePairChanged(PeerConnection&, const IceCandidate& local, const IceCandidate& remote) override {
        // Each event is one string that starts with its kind, so that saw() can look for it by
        // prefix.
        record("pair " + local.sdp + " | " + remote.sdp);
    }
    void onIceConnectionStateChange(PeerConnection&, IceConnectionState state) override {
        // States are recorded as their enum's number, so checks such as "ice 2" and "gathering 2"
        // depend on the order of the enumerators.
        record("ice " + std::to_string(int(state)));
    }
    void onIceGatheringStateChange(PeerConnection&, IceGatheringState state) override {
        record("gathering " + std::to_string(int(state)));
    }
    void onIceCandidate(PeerConnection&, const IceCandidate& candidate) override { record("candidate " + candidate.sdp); }
    void onDataChannel(PeerConnection&, std::shared_ptr<DataChannel> channel) override {
        {
            // The lock ends with this block because record() takes the same mutex, which is not
            // recursive; holding it on would deadlock. The stored pointer keeps the channel for
            // the test to use.
            std::lock_guard lock(mutex);
            channels.push_back(channel);
        }
        record("channel " + channel->label());
    }
    void onStateChange(DataChannel& channel) override {
        record("state " + channel.label() + " " + std::to_string(int(channel.readyState())));
    }
    void onBufferedAmountChange(DataChannel& channel, std::uint64_t previous) override {
        // The right-hand amount is read from the channel while the report is handled; only the
        // left-hand one comes with the report.
        record("buffered " + std::to_string(previous) + "->" + std::to_string(channel.bufferedAmount()));
    }
    void onMessage(DataChannel&, const DataBuffer& buffer) override {
        record(std::string(buffer.binary ? "binary " : "text ") + toString(buffer.data));
    }

    // Event and thread are added under one lock, so equal positions in the two vectors belong to
    // the same report.
    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        threads.push_back(std::this_thread::get_id());
    }
    // Searching backwards from position 0 can match only at the start, which makes rfind a prefix
    // test. Checks may leave off the end of an event: "candidate " matches any candidate.
    bool saw(const std::string& prefix) const {
        std::lock_guard lock(mutex);
        for (const auto& event : events)
            if (event.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex);
        return events;
    }

    // Mutable because the const readers lock it too.
    mutable std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    std::vector<std::shared_ptr<DataChannel>> channels;
};

template <typename T>
T await(std::future<T> future) {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
}

// Turns a call that reports through a completion into one that blocks and returns its error;
// nullopt means success. The promise is shared with the completion, so it stays alive until both
// threads are done with it.
std::optional<std::string> awaitCompletion(const std::function<void(Completion)>& call) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    call([promise](std::optional<std::string> error) { promise->set_value(std::move(error)); });
    return await(promise->get_future());
}

// The codec names of the first video section's payload types, in m-line order.
std::vector<std::string> videoCodecOrder(const std::string& sdp) {
    std::istringstream in(sdp);
    std::string line;
    std::vector<std::string> order, found;
    std::map<std::string, std::string> rtpmap;
    bool inVideo = false;
    while (std::getline(in, line)) {
        // SDP lines end in CRLF and getline removes only the line feed; a leftover return would
        // stick to the last payload type.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            // The next m= line ends the video section, so later sections, even further video ones,
            // are not read.
            if (inVideo) break;
            inVideo = line.rfind("m=video ", 0) == 0;
            if (inVideo) {
                std::istringstream fields(line);
                std::string field;
                // In "m=video 9 UDP/TLS/RTP/SAVPF 96 97" fields 0 to 2 are the kind, port and
                // protocol; payload types start at field 3.
                for (int i = 0; fields >> field; ++i)
                    if (i >= 3) order.push_back(field);
            }
        } else if (inVideo && line.rfind("a=rtpmap:", 0) == 0) {
            // Nine characters are "a=rtpmap:", so "a=rtpmap:96 VP8/90000" maps 96 to VP8/90000.
            std::istringstream fields(line.substr(9));
            std::string pt, codec;
            fields >> pt >> codec;
            rtpmap[pt] = codec;
        }
    }
    // The order comes from the m-line, which ranks the codecs, and not from the rtpmap lines. Two
    // payload types of one codec give two entries, and one without an rtpmap line gives none.
    for (const auto& pt : order)
        if (rtpmap.count(pt)) found.push_back(rtpmap[pt]);
    return found;
}

// What a test needs after answering. source and sender stay null without video, and answer stays
// empty when none could be made.
struct Negotiated {
    std::shared_ptr<PeerConnection> connection;
    std::shared_ptr<sim::InProcessPeerConnection> inspect;
    std::shared_ptr<VideoSource> source;
    std::shared_ptr<RtpSender> sender;
    std::string answer;
};

class InProcessEngineTest : public ::testing::Test {
protected:
    // Answers the offer as the host peer does: the screen track, H.264 preferred when asked, answer set
    // locally. Gathering then runs on the virtual clock.
    Negotiated negotiate(const std::string& offer, bool preferH264, bool video = true) {
        Negotiated out;
        auto factory = engine->makeFactory({});
        Configuration configuration;
        configuration.disableLinkLocalNetworks = true;
        out.connection = factory->makePeerConnection(configuration, recorder);
        EXPECT_TRUE(out.connection);
        // Takes the newest of the engine's connections, so it must follow makePeerConnection
        // directly; another connection made in between would be picked up instead.
        out.inspect = engine->connections().back();
        // The track is added before the answer is created, so that the answer can offer to send
        // it.
        if (video) {
            out.source = factory->makeScreenCastVideoSource();
            out.sender = out.connection->addTrack(factory->makeVideoTrack(out.source, "screen"), {"quendrift"});
            EXPECT_TRUE(out.sender);
        }
        EXPECT_EQ(awaitCompletion([&](Completion done) {
                      out.connection->setRemoteDescription({SdpType::offer, offer}, std::move(done));
                  }),
                  std::nullopt);
        // Needs video to be true, because out.sender is dereferenced below.
        if (preferH264) {
            std::vector<CodecCapability> h264;
            for (const auto& codec : factory->senderCapabilities(MediaKind::video))
                if (codec.mimeType == "video/H264") h264.push_back(codec);
            EXPECT_FALSE(h264.empty());
            // setCodecPreferences returns an error or nothing, so `set` becomes true only when the
            // sender's transceiver was found and took the list.
            bool set = false;
            for (const auto& transceiver : out.connection->transceivers())
                if (transceiver->sender()->senderId() == out.sender->senderId())
                    set = !transceiver->setCodecPreferences(h264).has_value();
            EXPECT_TRUE(set);
        }
        auto promise = std::make_shared<std::promise<std::optional<SessionDescription>>>();
        // The error text is ignored; a missing answer is failure enough, and it is checked below.
        out.connection->createAnswer([promise](std::optional<SessionDescription> answer, std::string) {
            promise->set_value(std::move(answer));
        });
        auto answer = await(promise->get_future());
        EXPECT_TRUE(answer);
        // The failure is already recorded; returning here avoids dereferencing an empty answer.
        if (!answer) return out;
        out.answer = answer->sdp;
        EXPECT_EQ(awaitCompletion([&](Completion done) { out.connection->setLocalDescription(*answer, std::move(done)); }),
                  std::nullopt);
        return out;
    }

    // Declared before the engine because members are initialised in order and the engine is made
    // from this queue.
    sim::ManualQueue queue;
    std::shared_ptr<InProcessEngine> engine = InProcessEngine::make(queue);
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(InProcessEngineTest, VideoAndControlOfferIsAnsweredWithH264FirstGathersOnTheClockAndCarriesTextBothWays) {
    auto offerer = engine->makeOfferer();
    auto viewerChannel = offerer->createDataChannel("quendrift-control");
    auto viewerObserver = std::make_shared<Recorder>();
    viewerChannel->setObserver(viewerObserver);
    const auto offer = offerer->createOffer();
    // The default offer holds VP8 and two H.264 payload types. With H.264 preferred, the answer
    // keeps both of those and drops VP8.
    ASSERT_EQ(videoCodecOrder(offer), (std::vector<std::string>{"VP8/90000", "H264/90000", "H264/90000"}));
    ASSERT_NE(offer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);

    auto peer = negotiate(offer, /*preferH264=*/true);
    EXPECT_EQ(videoCodecOrder(peer.answer), (std::vector<std::string>{"H264/90000", "H264/90000"}));
    EXPECT_TRUE(peer.inspect->configuration().disableLinkLocalNetworks);

    // Nothing is gathered until the virtual clock moves.
    engine->settle();
    EXPECT_FALSE(recorder->saw("candidate "));
    EXPECT_EQ(peer.connection->localDescription()->sdp.find("a=candidate:"), std::string::npos);
    // Gathering is spread over time: at 0.25 s the second candidate has been reported but state 2
    // has not, and it follows by 0.35 s.
    queue.advance(0.25);
    engine->settle();
    EXPECT_TRUE(recorder->saw("candidate candidate:2 1 udp 1686052607 198.51.99.20 50000 typ srflx raddr 192.168.1.20"));
    EXPECT_FALSE(recorder->saw("gathering 2"));
    queue.advance(0.1);
    engine->settle();
    EXPECT_TRUE(recorder->saw("gathering 2"));
    // Read afresh, because the description now holds the gathered candidates. peer.answer was
    // taken before gathering, so the offerer is given this text instead.
    const auto local = peer.connection->localDescription()->sdp;
    EXPECT_NE(local.find("\r\na=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0\r\n"),
              std::string::npos);
    EXPECT_NE(local.find("typ srflx raddr 192.168.1.20 rport 50000"), std::string::npos);

    offerer->setAnswer(local);
    offerer->connect();
    engine->settle();
    // The local candidate comes first and the viewer's second.
    EXPECT_TRUE(recorder->saw("pair candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0 | "
                              "candidate:1 1 udp 2122260223 192.168.1.30 54400 typ host"));
    EXPECT_TRUE(recorder->saw("ice 2"));
    // channels is read here without its lock, so this has to stay behind settle().
    ASSERT_EQ(recorder->channels.size(), 1u);
    auto hostChannel = recorder->channels.front();
    EXPECT_EQ(hostChannel->label(), "quendrift-control");
    EXPECT_EQ(hostChannel->readyState(), DataChannelState::open);
    EXPECT_EQ(viewerChannel->readyState(), DataChannelState::open);
    // Messages are recorded only from here on, so the observer must be in place before anything is
    // sent.
    hostChannel->setObserver(recorder);

    EXPECT_TRUE(viewerChannel->send({toBytes(R"({"type":"ping"})"), false}));
    EXPECT_TRUE(hostChannel->send({toBytes(R"({"type":"pong"})"), false}));
    engine->settle();
    EXPECT_TRUE(recorder->saw(R"(text {"type":"ping"})"));
    EXPECT_TRUE(viewerObserver->saw(R"(text {"type":"pong"})"));

    // Every report came on the engine's thread, none on the test's.
    std::lock_guard lock(recorder->mutex);
    // The lock is held to the end of the test, so saw() and all() must not be called below: they
    // take the same mutex.
    ASSERT_FALSE(recorder->threads.empty());
    for (auto id : recorder->threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, recorder->threads.front());
    }
}

TEST_F(InProcessEngineTest, AnswerFollowsTheOffersCodecOrderWithoutPreferencesAndRejectsVideoItCannotSend) {
    // One offer and the answer expected for it. `codecs` pairs payload types with rtpmap names in
    // order of preference.
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> codecs;
        bool preferH264;
        std::vector<std::string> expected;
    };
    // Without a preference the answer is the offer's list, in its order, less what the engine
    // cannot send. A preference narrows it further: VP8 is dropped although it could be sent.
    const std::vector<Case> cases{
        {"offer order kept", {{96, "VP8/90000"}, {97, "H264/90000"}}, false, {"VP8/90000", "H264/90000"}},
        {"preference puts H.264 first and drops others", {{96, "VP8/90000"}, {97, "H264/90000"}}, true, {"H264/90000"}},
        {"unknown codecs left out", {{100, "AV1/90000"}, {97, "H264/90000"}}, false, {"H264/90000"}},
        {"nothing to send: section rejected", {{100, "AV1/90000"}}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessEngine::OffererOptions options;
        options.videoCodecs = c.codecs;
        auto offerer = engine->makeOfferer(options);
        auto peer = negotiate(offerer->createOffer(), c.preferH264);
        EXPECT_EQ(videoCodecOrder(peer.answer), c.expected);
        if (c.expected.empty()) {
            // In SDP a rejected section stays in its place with port 0. The codec list alone would
            // not prove that, since it is also empty for an answer with no video section.
            EXPECT_NE(peer.answer.find("m=video 0 "), std::string::npos);
        }
    }
}

TEST_F(InProcessEngineTest, BufferedAmountHoldsUntilDrainedAndCloseEndsBothEnds) {
    auto offerer = engine->makeOfferer();
    // The viewer sets unordered delivery and a packet lifetime of 60; the checks below read the
    // same settings at the host's end.
    auto viewerAudio = offerer->createDataChannel("quendrift-app-audio-v1", {false, false, -1, 60, std::nullopt});
    auto peer = negotiate(offerer->createOffer(), false, /*video=*/false);
    // One second is well past the end of gathering, as the test above shows it.
    queue.advance(1);
    engine->settle();
    offerer->connect();
    engine->settle();
    ASSERT_EQ(recorder->channels.size(), 1u);
    // The concrete type gives access to the settings and to holdOutgoing and drain. The cast is
    // unchecked and relies on the engine's channels all being of this type.
    auto channel = std::static_pointer_cast<InProcessDataChannel>(recorder->channels.front());
    EXPECT_FALSE(channel->ordered());
    EXPECT_FALSE(channel->negotiated());
    EXPECT_EQ(channel->maxPacketLifeTime(), 60);
    EXPECT_EQ(channel->maxRetransmits(), std::nullopt);
    channel->setObserver(recorder);

    // While held, send() still succeeds but the bytes stay counted: two messages of 3864 make
    // 7728, and the viewer has received nothing.
    channel->holdOutgoing(true);
    EXPECT_TRUE(channel->send({Bytes(3864, 1), true}));
    EXPECT_TRUE(channel->send({Bytes(3864, 2), true}));
    engine->settle();
    EXPECT_EQ(channel->bufferedAmount(), 2u * 3864);
    EXPECT_TRUE(viewerAudio->received().empty());
    channel->drain();
    engine->settle();
    EXPECT_EQ(channel->bufferedAmount(), 0u);
    ASSERT_EQ(viewerAudio->received().size(), 2u);
    EXPECT_TRUE(viewerAudio->received()[1].binary);
    // The messages were filled with 1 and 2, so a 2 in the second one shows that they arrived in
    // the order sent.
    EXPECT_EQ(viewerAudio->received()[1].data[0], 2);
    EXPECT_TRUE(recorder->saw("buffered 3864->"));  // the amount rose while held
    // The drain is reported message by message, from 7728 to 3864 and then to 0, rather than as
    // one drop.
    EXPECT_TRUE(recorder->saw("buffered 7728->"));
    EXPECT_TRUE(recorder->saw("buffered 3864->0"));

    // Marks where the reports stand, so that the loop at the end looks only at those made after
    // the close.
    const auto before = recorder->all().size();
    peer.connection->close();
    // A state change that comes after close() must not reach the observer any more; without the
    // close this would be recorded as an "ice" event.
    peer.inspect->scriptIceState(IceConnectionState::failed);
    engine->settle();
    EXPECT_EQ(channel->readyState(), DataChannelState::closed);
    EXPECT_EQ(viewerAudio->readyState(), DataChannelState::closed);
    EXPECT_FALSE(channel->send({Bytes(1, 0), true}));
    for (std::size_t i = before; i < recorder->all().size(); ++i)
        EXPECT_EQ(recorder->all()[i].rfind("ice", 0), std::string::npos) << recorder->all()[i];
}

TEST_F(InProcessEngineTest, VideoPassesTheRealEncoderAndStatisticsCountItWithInjectedLoss) {
    auto offerer = engine->makeOfferer();
    offerer->createDataChannel("quendrift-control");
    std::mutex mutex;
    std::condition_variable arrived;
    offerer->onVideo([&](const EncodedImage&) { arrived.notify_all(); });
    auto peer = negotiate(offerer->createOffer(), true);
    queue.advance(1);
    engine->settle();
    offerer->setAnswer(peer.connection->localDescription()->sdp);

    // No route yet: pictures are dropped.
    auto picture = [](std::uint32_t frame) {
        auto image = std::make_shared<platform::PixelBuffer>(320, 180);
        sim::TestPicture::render(*image, 3, frame);
        return platform::PixelBufferRef(image);
    };
    // Picture 0 comes before the connection and must leave no trace: the first image to arrive is
    // checked below to be a key frame with picture 1's timestamp.
    peer.source->capture({picture(0), 0, 0, 0, false, std::nullopt});
    engine->settle();
    EXPECT_TRUE(offerer->videoReceived().empty());

    offerer->connect();
    engine->settle();
    // Halves the 320 by 180 pictures. The decoded size and the reported frameWidth both have to
    // show 160.
    peer.source->adaptOutputFormat(160, 90, 30);
    // Capture times are in nanoseconds, a thirtieth of a second apart, which fits the limit of 30
    // pictures a second, so all three are expected to arrive.
    for (std::uint32_t frame = 1; frame <= 3; ++frame)
        peer.source->capture({picture(frame), std::int64_t(frame) * 33'333'333, 0, 0, false, std::nullopt});
    {
        std::unique_lock lock(mutex);
        // Encoding runs on in real time on other threads, so this waits on the actual clock and
        // not on the virtual one.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return offerer->videoReceived().size() >= 3; }));
    }
    auto images = offerer->videoReceived();
    EXPECT_TRUE(images.front().keyFrame);
    EXPECT_EQ(images.front().rtpTimestamp, rtpTimestamp(33'333'333));
    ASSERT_GE(images.front().data.size(), 4u);
    // A start code and then 0x67, whose low five bits are 7, the H.264 type of a sequence
    // parameter set. The key frame therefore brings its parameter sets in front, and the fresh
    // decoder below can start from it.
    EXPECT_EQ(Bytes(images.front().data.begin(), images.front().data.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
    testing::VideoDecoder decoder(platform::VideoCodec::h264);
    auto pictures = decoder.decode(images.front().data);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 160);
    EXPECT_EQ(pictures[0].height, 90);

    // Half the packets lost, a round trip of 0.045 s and 1,500,000 bit/s available; the statistics
    // below have to repeat these figures.
    peer.inspect->scriptNetwork({0.5, 0.045, 1'500'000});
    // Adds 100 packets sent and 7 lost to the counts without any video behind them.
    peer.inspect->scriptTraffic(100, 7);
    auto promise = std::make_shared<std::promise<StatisticsReport>>();
    peer.connection->statisticsForSender(peer.sender, [promise](StatisticsReport report) { promise->set_value(report); });
    auto report = await(promise->get_future());
    std::map<std::string, Statistics> byType;
    // Entries are keyed by id in the report; this keeps one per type, the last where a type occurs
    // twice.
    for (const auto& [id, entry] : report) byType[entry.type] = entry;
    ASSERT_TRUE(byType.count("outbound-rtp"));
    ASSERT_TRUE(byType.count("remote-inbound-rtp"));
    ASSERT_TRUE(byType.count("candidate-pair"));
    // The reference stays valid while byType is indexed further down, because a std::map does not
    // move its elements.
    const auto& outbound = byType["outbound-rtp"].values;
    EXPECT_EQ(std::get<std::int64_t>(outbound.at("frameWidth")), 160);
    EXPECT_EQ(std::get<std::int64_t>(outbound.at("framesEncoded")), 3);
    const auto sent = std::get<std::int64_t>(outbound.at("packetsSent"));
    // The 100 scripted packets and at least one for each of the three pictures.
    EXPECT_GE(sent, 103);
    // The loss share applies to the real packets only, and the scripted losses are added on top.
    // With 103 sent, 3 / 2 rounds down to 1, and 1 + 7 gives 8.
    EXPECT_EQ(std::get<std::int64_t>(byType["remote-inbound-rtp"].values.at("packetsLost")), (sent - 100) / 2 + 7);
    EXPECT_DOUBLE_EQ(std::get<double>(byType["remote-inbound-rtp"].values.at("roundTripTime")), 0.045);
    EXPECT_DOUBLE_EQ(std::get<double>(byType["candidate-pair"].values.at("availableOutgoingBitrate")), 1'500'000);
    EXPECT_TRUE(peer.connection->setBitrate(300'000, 300'000, std::nullopt));
    EXPECT_EQ(peer.inspect->bitrateBounds()->minimum, 300'000);
    // Ends the video before `arrived` goes out of scope, since the offerer's handler holds a
    // reference to it.
    peer.connection->close();
    engine->settle();
}

}  // namespace
}  // namespace quendrift

namespace quendrift {
namespace {

TEST_F(InProcessEngineTest, GathersOnlyWhatTheOptionsAndConfigurationAllow) {
    // The foundation, the number after "candidate:", names each one in the results. Candidate 3 is
    // loopback, 6 and 7 are link-local, and 4, 5 and 8 count as VPN. Candidate 5 has a public
    // address, but its raddr is the VPN address of 4, and that is enough to have it left out.
    const std::vector<std::string> all{
        "candidate:1 1 udp 1 192.168.1.20 1 typ host",
        "candidate:2 1 tcp 1 192.168.1.20 9 typ host tcptype active",
        "candidate:3 1 udp 1 127.0.0.1 1 typ host",
        "candidate:4 1 udp 1 100.101.1.2 1 typ host",
        "candidate:5 1 udp 1 198.51.99.7 1 typ srflx raddr 100.101.1.2 rport 1",
        "candidate:6 1 udp 1 169.254.3.4 1 typ host",
        "candidate:7 1 udp 1 fe80::1%eth0 1 typ host",
        "candidate:8 1 udp 1 fd7a:115c:a1e0::2 1 typ host",
    };
    struct Case {
        const char* name;
        FactoryOptions options;
        Configuration configuration;
        std::vector<int> gathered;  // foundations
    };
    FactoryOptions everything;
    // Both flags are on by default, as the cases with empty options show, so they are cleared here
    // to let every candidate through.
    everything.ignoreLoopbackNetworks = everything.ignoreVpnNetworks = false;
    Configuration browser;
    browser.disableTcpCandidates = true;
    Configuration readyViewer;
    readyViewer.disableLinkLocalNetworks = true;
    // The last two cases keep the default options, so their limits come on top: of 1, 2, 6 and 7,
    // disabling TCP removes 2 and disabling link-local networks removes 6 and 7.
    const std::vector<Case> cases{
        {"nothing ignored", everything, {}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"loopback and VPN adapters ignored", {}, {}, {1, 2, 6, 7}},
        {"TCP candidates disabled", {}, browser, {1, 6, 7}},
        {"link-local networks disabled", {}, readyViewer, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessEngine::Gathering gathering;
        // All candidates are due at 0.1 s and the end at 0.2 s, so the single advance of 0.3 s
        // below passes both.
        for (const auto& candidate : all) gathering.candidates.push_back({0.1, candidate});
        gathering.completeAt = 0.2;
        // The script is for the next gathering, so it has to be set again in each round, before
        // the local description starts one.
        engine->scriptNextGathering(gathering);
        auto offerer = engine->makeOfferer();
        offerer->createDataChannel("quendrift-control");
        // The options belong to the factory and the configuration to the connection, so each case
        // needs a new one of both.
        auto connection = engine->makeFactory(c.options)->makePeerConnection(c.configuration, recorder);
        auto inspect = engine->connections().back();
        awaitCompletion([&](Completion done) {
            connection->setRemoteDescription({SdpType::offer, offerer->createOffer()}, std::move(done));
        });
        auto promise = std::make_shared<std::promise<std::optional<SessionDescription>>>();
        connection->createAnswer([promise](std::optional<SessionDescription> a, std::string) { promise->set_value(a); });
        auto answer = await(promise->get_future());
        ASSERT_TRUE(answer);
        awaitCompletion([&](Completion done) { connection->setLocalDescription(*answer, std::move(done)); });
        queue.advance(0.3);
        engine->settle();
        std::vector<int> foundations;
        // stoi stops at the first character that is not a digit, so "5 1 udp ..." gives 5.
        for (const auto& candidate : inspect->localCandidates())
            foundations.push_back(std::stoi(candidate.substr(std::string("candidate:").size())));
        // The vectors are compared in order, so the candidates that are kept must also stay in the
        // scripted order.
        EXPECT_EQ(foundations, c.gathered);
        // Closed in each round because the recorder and engine are shared by all the cases.
        connection->close();
    }
}

}  // namespace
}  // namespace quendrift
