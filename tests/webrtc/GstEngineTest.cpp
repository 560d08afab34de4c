// The GStreamer engine against a viewer of its own kind (a second webrtcbin) on 127.0.0.1: ICE, DTLS,
// data channel messages and H.264 video that FFmpeg's decoder decodes; the refusal of a viewer whose
// certificate is not the one its offer named; the order of the engine's reports; and the engine's
// pure rules (gathering addresses, fingerprints, codec choice, candidates in the answer).

#include "WebrtcbinViewer.hpp"

#include "platform/FileDescriptor.hpp"
#include "platform/NalUnits.hpp"
#include "platform/sim/TestPicture.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "platform/webrtc/gst/GstEngine.hpp"
#include "platform/webrtc/gst/GstEngineRules.hpp"
#include "support/LogRecorder.hpp"
#include "support/NetworkNamespaces.hpp"
#include "support/TestCertificates.hpp"
#include "support/VideoDecoder.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace quendrift {
namespace {

namespace rtc = platform::webrtc;
namespace gst = platform::webrtc::gst;
using namespace std::chrono_literals;

// What the engine reported, in order, with the threads it reported on.
class Recorder final : public rtc::PeerConnectionObserver,
                       public rtc::DataChannelObserver,
                       public std::enable_shared_from_this<Recorder> {
public:
    void onSelectedCandidatePairChanged(rtc::PeerConnection&, const rtc::IceCandidate& local,
                                        const rtc::IceCandidate& remote) override {
        record("pair", [&] { pair = {local.sdp, remote.sdp}; });
    }
    void onIceConnectionStateChange(rtc::PeerConnection&, rtc::IceConnectionState state) override {
        record("ice:" + std::to_string(int(state)));
    }
    void onIceGatheringStateChange(rtc::PeerConnection&, rtc::IceGatheringState state) override {
        record("gathering:" + std::to_string(int(state)));
    }
    void onIceCandidate(rtc::PeerConnection&, const rtc::IceCandidate& candidate) override {
        record("candidate", [&] { candidates.push_back(candidate.sdp); });
    }
    void onDataChannel(rtc::PeerConnection&, std::shared_ptr<rtc::DataChannel> channel) override {
        channel->setObserver(weak_from_this());
        record("channel:" + channel->label(), [&] { channels.push_back(channel); });
    }
    void onStateChange(rtc::DataChannel& channel) override {
        record("state:" + channel.label() + ":" + std::to_string(int(channel.readyState())));
    }
    void onBufferedAmountChange(rtc::DataChannel& channel, std::uint64_t) override {
        record("buffered:" + channel.label());
    }
    void onMessage(rtc::DataChannel& channel, const rtc::DataBuffer& buffer) override {
        record("message:" + channel.label(),
               [&] { messages.push_back(std::string(buffer.data.begin(), buffer.data.end())); });
    }

    // Waits (really) until the condition, evaluated under the recorder's lock, holds.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, condition);
    }
    bool saw(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::ptrdiff_t indexOf(const std::string& event) const {
        auto found = std::find(events.begin(), events.end(), event);
        return found == events.end() ? -1 : found - events.begin();
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    std::pair<std::string, std::string> pair;
    std::vector<std::string> candidates;
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
    std::vector<std::string> messages;

private:
    void record(std::string event, const std::function<void()>& also = {}) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        threads.push_back(std::this_thread::get_id());
        if (also) also();
        changed.notify_all();
    }
};

template <typename T>
T awaited(std::future<T> future) {
    if (future.wait_for(15s) != std::future_status::ready) throw std::runtime_error("the engine did not complete");
    return future.get();
}

// The agent's end, driven as the host peer drives it.
struct Answerer {
    explicit Answerer(const std::string& address = "127.0.0.1", rtc::FactoryOptions options = {},
                      rtc::Configuration configuration = {})
        : configuration(std::move(configuration)),
          engine(gst::GstEngine::make({std::vector<std::string>{address}})),
          factory(engine->makeFactory(options)) {}
    // Closed here, as the host peer closes it before letting it go: a connection released unclosed is
    // closed by whichever thread drops the last reference, perhaps the engine's own while it reports,
    // and the test could end while its pipeline still stops.
    ~Answerer() { connection->close(); }

    rtc::Configuration configuration;
    std::shared_ptr<gst::GstEngine> engine;
    std::shared_ptr<rtc::PeerConnectionFactory> factory;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<rtc::VideoSource> source = factory->makeScreenCastVideoSource();
    std::shared_ptr<rtc::PeerConnection> connection = factory->makePeerConnection(configuration, recorder);
    std::shared_ptr<rtc::RtpSender> sender;

    std::optional<std::string> setRemote(const std::string& offer) {
        std::promise<std::optional<std::string>> done;
        connection->setRemoteDescription({rtc::SdpType::offer, offer},
                                         [&](std::optional<std::string> error) { done.set_value(error); });
        return awaited(done.get_future());
    }

    // The answer with the candidates gathered, as the host peer sends it.
    std::string answer(const std::string& offer) {
        sender = connection->addTrack(factory->makeVideoTrack(source, "screen"), {"quendrift"});
        if (!sender) throw std::runtime_error("no sender");
        if (auto error = setRemote(offer)) throw std::runtime_error("remote description refused: " + *error);
        for (const auto& transceiver : connection->transceivers()) {
            if (auto error = transceiver->setCodecPreferences(factory->senderCapabilities(rtc::MediaKind::video)))
                throw std::runtime_error(*error);
        }
        std::promise<std::optional<rtc::SessionDescription>> made;
        connection->createAnswer([&](std::optional<rtc::SessionDescription> answer, std::string) { made.set_value(answer); });
        auto answer = awaited(made.get_future());
        if (!answer) throw std::runtime_error("no answer");
        std::promise<std::optional<std::string>> set;
        connection->setLocalDescription(*answer, [&](std::optional<std::string> error) { set.set_value(error); });
        if (auto error = awaited(set.get_future())) throw std::runtime_error(*error);
        if (!recorder->waitFor([&] { return recorder->saw("gathering:2"); })) throw std::runtime_error("no gathering");
        return connection->localDescription()->sdp;
    }

    void sendPicture(std::uint32_t frame, int width = 320, int height = 240) {
        auto pixels = std::make_shared<platform::PixelBuffer>(width, height);
        sim::TestPicture::render(*pixels, 7, frame);
        rtc::VideoFrame video;
        video.pixels = pixels;
        video.timestampNs = std::int64_t(frame) * 33'333'334;
        source->capture(std::move(video));
    }

    rtc::StatisticsReport statistics() {
        std::promise<rtc::StatisticsReport> report;
        connection->statisticsForSender(sender, [&](rtc::StatisticsReport r) { report.set_value(std::move(r)); });
        return awaited(report.get_future());
    }
};

class GstEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = gst::GstEngine::missingElement())
            GTEST_SKIP() << "GStreamer lacks " << *missing << " (scripts/setup installs it)";
    }
};

std::string section(const std::string& sdp, const std::string& kind) {
    auto start = sdp.find("m=" + kind);
    if (start == std::string::npos) return {};
    auto end = sdp.find("\r\nm=", start);
    return sdp.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(GstEngineTest, CarriesChannelMessagesAndDecodableVideoToTheViewer) {
    testing::WebrtcbinViewer::Options options;
    options.channels.push_back({"quendrift-audio", false, 300});
    testing::WebrtcbinViewer viewer(options);
    Answerer agent;
    ASSERT_TRUE(agent.connection);
    const auto answer = agent.answer(viewer.offer());

    // No trickling: the answer carries its candidates, as literal addresses, and says it is done.
    // Video goes out on the offer's video section with H.264 ahead of the viewer's first choice.
    EXPECT_NE(answer.find("a=candidate:"), std::string::npos) << answer;
    EXPECT_NE(answer.find("127.0.0.1"), std::string::npos);
    EXPECT_NE(answer.find("a=end-of-candidates"), std::string::npos);
    EXPECT_EQ(answer.find(".local"), std::string::npos);
    const auto video = section(answer, "video");
    EXPECT_EQ(video.rfind("m=video 9 UDP/TLS/RTP/SAVPF 102", 0), 0u) << video;
    EXPECT_NE(video.find("a=sendonly"), std::string::npos);
    EXPECT_NE(video.find("packetization-mode=1"), std::string::npos);
    EXPECT_NE(video.find("profile-level-id=42e01f"), std::string::npos) << video;

    ASSERT_FALSE(viewer.setAnswer(answer));
    auto& recorder = *agent.recorder;
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.channels.size() == 2; }));
    std::shared_ptr<rtc::DataChannel> channel, audio;
    {
        std::lock_guard lock(recorder.mutex);
        for (const auto& made : recorder.channels) (made->label() == "quendrift-control" ? channel : audio) = made;
    }
    ASSERT_TRUE(channel && audio);
    // The viewer's options, as it opened the channels.
    EXPECT_TRUE(channel->ordered());
    EXPECT_FALSE(channel->maxPacketLifeTime());
    EXPECT_FALSE(audio->ordered());
    EXPECT_EQ(audio->maxPacketLifeTime(), 300);
    EXPECT_FALSE(audio->maxRetransmits());
    EXPECT_FALSE(audio->negotiated());
    ASSERT_TRUE(viewer.waitUntil([&] { return viewer.channelOpen("quendrift-control"); }, 15s));
    ASSERT_TRUE(recorder.waitFor([&] { return channel->readyState() == rtc::DataChannelState::open; }));

    viewer.send("quendrift-control", "ping");
    ASSERT_TRUE(recorder.waitFor([&] { return !recorder.messages.empty(); }));
    EXPECT_EQ(recorder.messages.front(), "ping");
    const std::string pong = "pong";
    EXPECT_TRUE(channel->send({Bytes(pong.begin(), pong.end()), false}));
    ASSERT_TRUE(viewer.waitUntil([&] { return !viewer.received("quendrift-control").empty(); }, 15s));
    EXPECT_EQ(viewer.received("quendrift-control").front(), "pong");
    // Binary messages; the buffered amount is reported as it rises and when it drained.
    const Bytes block(48'000, 'x');
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(channel->send({block, true}));
    ASSERT_TRUE(viewer.waitUntil([&] { return viewer.received("quendrift-control").size() == 5; }, 15s));
    EXPECT_EQ(viewer.received("quendrift-control").back(), std::string(block.begin(), block.end()));
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.saw("buffered:quendrift-control") && channel->bufferedAmount() == 0; }));

    // The capture's pictures reach the viewer as H.264 that FFmpeg decodes to the same pictures.
    agent.source->adaptOutputFormat(320, 240, 30);
    std::uint32_t frame = 0;
    while (viewer.accessUnits().size() < 20 && frame < 600) {
        agent.sendPicture(frame++);
        const auto have = viewer.accessUnits().size();
        viewer.waitUntil([&] { return viewer.accessUnits().size() > have; }, 40ms);
    }
    const auto units = viewer.accessUnits();
    ASSERT_GE(units.size(), 20u);
    testing::VideoDecoder decoder(platform::VideoCodec::h264);
    std::optional<std::uint32_t> previous;
    for (const auto& unit : units) {
        auto pictures = decoder.decode(unit);
        ASSERT_EQ(pictures.size(), 1u);
        const auto& p = pictures[0];
        ASSERT_EQ(p.width, 320);
        ASSERT_EQ(p.height, 240);
        auto seen = sim::TestPicture::read(p.luma.data(), p.stride, p.width, p.height);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->source, 7u);
        if (previous) {
            EXPECT_GT(seen->frame, *previous);
        }
        previous = seen->frame;
        EXPECT_LT(sim::TestPicture::lumaDifference(p.luma.data(), p.stride, p.width, p.height, 7, seen->frame), 4.0);
    }

    // The sender's statistics in the keys the host peer reads.
    const auto report = agent.statistics();
    const rtc::Statistics* outbound = nullptr;
    for (const auto& [id, entry] : report)
        if (entry.type == "outbound-rtp") outbound = &entry;
    ASSERT_TRUE(outbound);
    EXPECT_EQ(std::get<std::int64_t>(outbound->values.at("frameWidth")), 320);
    EXPECT_GT(std::get<std::int64_t>(outbound->values.at("framesEncoded")), 0);
    EXPECT_TRUE(outbound->values.count("packetsSent"));
    EXPECT_FALSE(outbound->values.count("totalPacketSendDelay"));

    // The selected pair, both ends as SDP text, on the test's address.
    {
        std::lock_guard lock(recorder.mutex);
        EXPECT_EQ(recorder.pair.first.rfind("candidate:", 0), 0u) << recorder.pair.first;
        EXPECT_NE(recorder.pair.first.find("127.0.0.1"), std::string::npos);
        EXPECT_EQ(recorder.pair.second.rfind("candidate:", 0), 0u) << recorder.pair.second;
        EXPECT_NE(recorder.pair.second.find("127.0.0.1"), std::string::npos);
    }

    // Closing: the connection reports nothing further, its channel reports closed.
    std::size_t reportedBeforeClose = 0;
    {
        std::lock_guard lock(recorder.mutex);
        reportedBeforeClose = recorder.events.size();
    }
    agent.connection->close();
    EXPECT_TRUE(recorder.waitFor([&] { return channel->readyState() == rtc::DataChannelState::closed; }));
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.saw("state:quendrift-control:3"); }));
    std::lock_guard lock(recorder.mutex);
    for (std::size_t i = reportedBeforeClose; i < recorder.events.size(); ++i)
        EXPECT_TRUE(recorder.events[i].rfind("state:", 0) == 0 || recorder.events[i].rfind("buffered:", 0) == 0)
            << recorder.events[i];
    EXPECT_FALSE(channel->send({Bytes(pong.begin(), pong.end()), false}));
}

// A screen-sized picture leaves the encoder in several slices. Its parameter sets go once, before its
// first slice: a receiver that starts a new picture at every parameter set (as the viewer's depacketizer
// does) must still get each key picture whole, and it decodes to the picture sent. The sender's cap
// holds whatever lower bound the bandwidth estimate sets.
TEST_F(GstEngineTest, KeyPicturesInManySlicesArriveWholeAndTheSendersCapHolds) {
    testing::WebrtcbinViewer viewer({});
    Answerer agent;
    ASSERT_TRUE(agent.connection);
    ASSERT_FALSE(viewer.setAnswer(agent.answer(viewer.offer())));
    ASSERT_TRUE(viewer.waitUntil([&] { return viewer.channelOpen("quendrift-control"); }, 15s));

    constexpr int width = 1920, height = 1080;
    agent.source->adaptOutputFormat(width, height, 30);
    std::uint32_t frame = 0;
    while (viewer.accessUnits().size() < 8 && frame < 300) {
        agent.sendPicture(frame++, width, height);
        const auto have = viewer.accessUnits().size();
        viewer.waitUntil([&] { return viewer.accessUnits().size() > have; }, 60ms);
    }
    const auto units = viewer.accessUnits();
    ASSERT_GE(units.size(), 8u);
    testing::VideoDecoder decoder(platform::VideoCodec::h264);
    int keyPictures = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE("access unit " + std::to_string(i));
        int parameterSets = 0, slices = 0;
        bool setAfterSlice = false, startsAtTop = false;
        for (ByteView nal : platform::nal::splitAnnexB(units[i])) {
            if (nal.size() < 2) continue;
            int type = platform::nal::unitType(platform::VideoCodec::h264, nal);
            if (type == 7) {
                ++parameterSets;
                setAfterSlice = setAfterSlice || slices > 0;
            }
            if (type == 1 || type == 5) {
                if (slices++ == 0) startsAtTop = (nal[1] & 0x80) != 0;  // first_mb_in_slice is 0
                if (type == 5 && slices == 1) ++keyPictures;
            }
        }
        EXPECT_LE(parameterSets, 1);
        EXPECT_FALSE(setAfterSlice);
        EXPECT_TRUE(startsAtTop) << "a picture cut apart";
        auto pictures = decoder.decode(units[i]);
        ASSERT_EQ(pictures.size(), 1u);
        const auto& p = pictures[0];
        ASSERT_EQ(p.width, width);
        ASSERT_EQ(p.height, height);
        auto seen = sim::TestPicture::read(p.luma.data(), p.stride, p.width, p.height);
        ASSERT_TRUE(seen);
        EXPECT_LT(sim::TestPicture::lumaDifference(p.luma.data(), p.stride, p.width, p.height, 7, seen->frame), 4.0);
    }
    EXPECT_GE(keyPictures, 1);

    // A floor far above the cap: the encoder's target stays at the cap.
    auto parameters = agent.sender->parameters();
    ASSERT_FALSE(parameters.encodings.empty());
    parameters.encodings.front().maxBitrateBps = 120'000;
    ASSERT_TRUE(agent.sender->setParameters(parameters));
    ASSERT_TRUE(agent.connection->setBitrate(20'000'000, 20'000'000, std::nullopt));
    auto target = [&]() -> std::optional<double> {
        for (const auto& [id, entry] : agent.statistics())
            if (entry.type == "outbound-rtp" && entry.values.count("targetBitrate"))
                return std::get<double>(entry.values.at("targetBitrate"));
        return std::nullopt;
    };
    EXPECT_EQ(target(), 120'000.0);
    ASSERT_TRUE(agent.connection->setBitrate(30'000, std::nullopt, 90'000));
    EXPECT_EQ(target(), 90'000.0) << "the estimate's upper bound below the cap";
}

// An encoder that keeps every picture until the test lets one out, as a slow encoder does.
class HeldEncoders final : public rtc::FrameEncoderFactory {
public:
    std::vector<rtc::CodecInfo> supportedCodecs() const override { return {rtc::H264FrameEncoderFactory::h264()}; }
    std::unique_ptr<rtc::FrameEncoder> createEncoder(const rtc::CodecInfo&) override {
        return std::make_unique<Encoder>(state);
    }
    // Lets the oldest held picture out as an access unit.
    void finishOne() {
        rtc::FrameEncoder::Callback callback;
        rtc::EncodedImage image;
        {
            std::lock_guard lock(state->mutex);
            callback = state->callback;
            image.rtpTimestamp = state->held.at(state->finished++);
        }
        image.data = {0, 0, 0, 1, 0x09, 0xf0};  // an access unit delimiter stands for the picture
        image.width = 320;
        image.height = 240;
        callback(image);
    }
    std::vector<std::uint32_t> held() const {
        std::lock_guard lock(state->mutex);
        return state->held;
    }
    bool waitForHeld(std::size_t count) {
        std::unique_lock lock(state->mutex);
        return state->changed.wait_for(lock, 15s, [&] { return state->held.size() >= count; });
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        rtc::FrameEncoder::Callback callback;
        std::vector<std::uint32_t> held;  // RTP timestamps, in the order the pictures came
        std::size_t finished = 0;
    };
    struct Encoder final : rtc::FrameEncoder {
        explicit Encoder(std::shared_ptr<State> s) : state(std::move(s)) {}
        void setCallback(Callback callback) override {
            std::lock_guard lock(state->mutex);
            state->callback = std::move(callback);
        }
        int startEncode(const rtc::FrameEncoderSettings&, int) override { return 0; }
        int release() override { return 0; }
        int encode(const rtc::VideoFrame& frame, bool) override {
            std::lock_guard lock(state->mutex);
            state->held.push_back(frame.rtpTimestamp);
            state->changed.notify_all();
            return 0;
        }
        int setRates(std::int64_t, double) override { return 0; }
        std::string implementationName() const override { return "held"; }
        std::shared_ptr<State> state;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

TEST_F(GstEngineTest, AnEncoderThatFallsBehindLosesPicturesInsteadOfQueueingThem) {
    testing::WebrtcbinViewer viewer({});
    auto encoders = std::make_shared<HeldEncoders>();
    rtc::FactoryOptions options;
    options.encoderFactory = encoders;
    Answerer agent("127.0.0.1", options);
    ASSERT_FALSE(viewer.setAnswer(agent.answer(viewer.offer())));
    ASSERT_TRUE(viewer.waitUntil([&] { return viewer.channelOpen("quendrift-control"); }, 15s));
    agent.source->adaptOutputFormat(320, 240, 30);

    // One picture in the encoder and one waiting: the ten after them are left out.
    for (std::uint32_t frame = 0; frame < 12; ++frame) agent.sendPicture(frame);
    ASSERT_TRUE(encoders->waitForHeld(2));
    const auto first = encoders->held();
    EXPECT_EQ(first[0], rtc::rtpTimestamp(0));
    EXPECT_EQ(first[1], rtc::rtpTimestamp(33'333'334));

    // Once a picture is out, the next picture taken is the newest, not one of those left out.
    encoders->finishOne();
    agent.sendPicture(12);
    ASSERT_TRUE(encoders->waitForHeld(3));
    const auto after = encoders->held();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2], rtc::rtpTimestamp(std::int64_t(12) * 33'333'334));

    // A picture sent while two are held is left out again.
    agent.sendPicture(13);
    encoders->finishOne();
    encoders->finishOne();
    agent.sendPicture(14);
    ASSERT_TRUE(encoders->waitForHeld(4));
    EXPECT_EQ(encoders->held().back(), rtc::rtpTimestamp(std::int64_t(14) * 33'333'334));
}

TEST_F(GstEngineTest, ReportsInTheOrderOfTheConnectionsLifeOnTheEnginesThread) {
    testing::WebrtcbinViewer viewer({});
    Answerer agent;
    ASSERT_FALSE(viewer.setAnswer(agent.answer(viewer.offer())));
    auto& recorder = *agent.recorder;
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.channels.size() == 1 && recorder.saw("pair"); }));

    std::lock_guard lock(recorder.mutex);
    const auto gathering = recorder.indexOf("gathering:1");
    const auto complete = recorder.indexOf("gathering:2");
    const auto firstCandidate = recorder.indexOf("candidate");
    ASSERT_GE(gathering, 0);
    EXPECT_LT(gathering, firstCandidate);
    EXPECT_LT(firstCandidate, complete);
    for (std::size_t i = std::size_t(complete); i < recorder.events.size(); ++i)
        EXPECT_NE(recorder.events[i], "candidate") << "a candidate after gathering completed";
    const auto checking = recorder.indexOf("ice:1");
    // Connected, or straight to completed when the checks finished at once.
    const auto connected = recorder.saw("ice:2") ? recorder.indexOf("ice:2") : recorder.indexOf("ice:3");
    ASSERT_GE(checking, 0);
    EXPECT_LT(checking, connected);
    EXPECT_LT(connected, recorder.indexOf("channel:quendrift-control"));
    // Every report on one thread of the engine, never the caller's.
    for (const auto& thread : recorder.threads) {
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(thread, recorder.threads.front());
    }
    // Every candidate the observer saw is in the answer.
    const auto answer = agent.connection->localDescription()->sdp;
    for (const auto& candidate : recorder.candidates) EXPECT_NE(answer.find("a=" + candidate + "\r\n"), std::string::npos);
}

TEST_F(GstEngineTest, AViewerWhoseCertificateIsNotTheOffersNeverGetsAChannelOrVideo) {
    testing::WebrtcbinViewer viewer({});
    auto offer = viewer.offer();
    // Another certificate's fingerprint, in every section: one digit of the digest changed.
    const std::string prefix = "a=fingerprint:sha-256 ";
    ASSERT_NE(offer.find(prefix), std::string::npos);
    for (auto at = offer.find(prefix); at != std::string::npos; at = offer.find(prefix, at + 1)) {
        auto& digit = offer[at + prefix.size()];
        digit = digit == '0' ? '1' : '0';
    }

    Answerer agent;
    ASSERT_FALSE(viewer.setAnswer(agent.answer(offer)));
    auto& recorder = *agent.recorder;
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.saw("ice:4"); })) << "the refusal is reported as ICE failed";
    agent.source->adaptOutputFormat(320, 240, 30);
    for (std::uint32_t frame = 0; frame < 10; ++frame) agent.sendPicture(frame);
    EXPECT_FALSE(viewer.waitUntil([&] { return viewer.everOpened() || !viewer.accessUnits().empty(); }, 1500ms));
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.channels.empty());
}

// A TCP listener on an address of the far side of a namespace pair that counts the connections made to it.
class CountingListener {
public:
    CountingListener(const testing::NamespacePair& pair, const std::string& address) {
        pair.runInside(pair.viewerSide, [&] {
            socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in own{};
            own.sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &own.sin_addr);
            socklen_t length = sizeof own;
            if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 || ::listen(socket_.get(), 8) != 0 ||
                ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0)
                throw std::runtime_error("the listener cannot listen");
            port_ = ntohs(own.sin_port);
        });
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd fd{socket_.get(), POLLIN, 0};
                if (::poll(&fd, 1, 20) <= 0) continue;
                platform::FileDescriptor client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (client.valid()) ++connections_;
            }
        });
    }
    ~CountingListener() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    platform::FileDescriptor socket_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A home router's port-mapping service as UPnP finds it, on the far side of a namespace pair: it answers
// SSDP searches with the address of its description, and counts the searches and the connections to
// that address (where a client fetches the description before it asks for a mapping).
class FakeGateway {
public:
    explicit FakeGateway(const testing::NamespacePair& pair) : description_(pair, pair.viewerAddress) {
        location_ = "http://" + pair.viewerAddress + ":" + std::to_string(description_.port()) + "/gateway.xml";
        pair.runInside(pair.viewerSide, [&] {
            ssdp_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            int on = 1;
            ::setsockopt(ssdp_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(1900);
            if (::bind(ssdp_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
                throw std::runtime_error("the gateway cannot bind the SSDP port");
            ip_mreqn group{};
            ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
            ::inet_pton(AF_INET, pair.viewerAddress.c_str(), &group.imr_address);
            if (::setsockopt(ssdp_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
                throw std::runtime_error("the gateway cannot join the SSDP group");
        });
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeGateway() {
        stop_ = true;
        thread_.join();
    }

    int searches() const { return searches_; }
    int requests() const { return description_.connections(); }

private:
    void serve() {
        while (!stop_) {
            pollfd fd{ssdp_.get(), POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) continue;
            if (fd.revents & POLLIN) {
                char buffer[2048];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                auto got = ::recvfrom(ssdp_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got > 0 && std::string_view(buffer, std::size_t(got)).starts_with("M-SEARCH")) {
                    ++searches_;
                    const std::string reply =
                        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location_ +
                        "\r\nSERVER: Linux/6 UPnP/1.0 gateway/1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1"
                        "\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:device:"
                        "InternetGatewayDevice:1\r\n\r\n";
                    ::sendto(ssdp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
        }
    }

    platform::FileDescriptor ssdp_;
    CountingListener description_;
    std::string location_;
    std::atomic<bool> stop_{false};
    std::atomic<int> searches_{0};
    std::thread thread_;
};

TEST_F(GstEngineTest, AsksNoRouterOnTheLanToOpenAPortOrForItsPublicAddress) {
    std::string why;
    auto pair = testing::NamespacePair::make(why, {.defaultRoutes = true});
    if (!pair) GTEST_SKIP() << why;
    FakeGateway gateway(*pair);
    std::string answer;
    pair->runInside(pair->agentSide, [&] {
        testing::WebrtcbinViewer::Options options;
        options.address = pair->agentAddress;
        testing::WebrtcbinViewer viewer(options);
        Answerer agent(pair->agentAddress);
        answer = agent.answer(viewer.offer());
        ASSERT_FALSE(viewer.setAnswer(answer));
        // A search goes out while gathering runs; the gateway has had far longer than it takes to hear
        // one once the viewer's channel is open.
        EXPECT_TRUE(viewer.waitUntil([&] { return viewer.channelOpen("quendrift-control"); }, 15s));
        viewer.waitUntil([&] { return gateway.searches() > 0; }, 1s);
    });
    EXPECT_EQ(gateway.searches(), 0) << "an SSDP search for a gateway left the agent";
    EXPECT_EQ(gateway.requests(), 0) << "the agent asked the gateway for its description or a mapping";
    // Only the agent's own address: no router's public address.
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("a=candidate:")) { EXPECT_NE(line.find(" " + pair->agentAddress + " "), std::string::npos) << line; }
}

// A viewer's TCP candidates that the agent would have to connect to (passive, simultaneous open) name
// any host and port of the LAN: the agent opens no connection to them, and the viewer still gets its
// channel over UDP.
TEST_F(GstEngineTest, OpensNoTcpConnectionToAnAddressAndPortTheViewerNames) {
    std::string why;
    auto pair = testing::NamespacePair::make(why);
    if (!pair) GTEST_SKIP() << why;
    CountingListener passive(*pair, pair->viewerAddress);
    CountingListener simultaneous(*pair, pair->viewerAddress);
    pair->runInside(pair->agentSide, [&] {
        testing::WebrtcbinViewer::Options options;
        options.address = pair->agentAddress;
        testing::WebrtcbinViewer viewer(options);
        // In place of the viewer's own candidates, so that the agent checks these first, before any
        // check from the viewer arrives: the viewer is then found as a peer-reflexive candidate.
        auto offer = viewer.offer();
        const auto at = offer.find("a=candidate:");
        ASSERT_NE(at, std::string::npos) << offer;
        for (auto line = at; (line = offer.find("a=candidate:", line)) != std::string::npos;)
            offer.erase(line, offer.find("\r\n", line) + 2 - line);
        const std::string named = "a=candidate:92 1 TCP 2130706431 " + pair->viewerAddress + " " +
                                  std::to_string(passive.port()) + " typ host tcptype passive\r\n"
                                  "a=candidate:93 1 tcp 2130706431 " + pair->viewerAddress + " " +
                                  std::to_string(simultaneous.port()) + " typ host tcptype so\r\n";
        offer.insert(at, named);
        Answerer agent(pair->agentAddress);
        ASSERT_FALSE(viewer.setAnswer(agent.answer(offer)));
        EXPECT_TRUE(viewer.waitUntil([&] { return viewer.channelOpen("quendrift-control"); }, 15s));
        // The checks of those pairs come first and take milliseconds; this is far longer.
        viewer.waitUntil([&] { return passive.connections() + simultaneous.connections() > 0; }, 1500ms);
    });
    EXPECT_EQ(passive.connections(), 0) << "the agent connected to a passive candidate's port";
    EXPECT_EQ(simultaneous.connections(), 0) << "the agent connected to a simultaneous-open candidate's port";
}

// A STUN server on 127.0.0.1 that answers binding requests with the address they came from.
class StunResponder {
public:
    StunResponder() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof own;
        if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0)
            throw std::runtime_error("the STUN server cannot bind");
        port_ = ntohs(own.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StunResponder() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        constexpr std::uint32_t cookie = 0x2112A442;
        while (!stop_) {
            pollfd fd{socket_.get(), POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) continue;
            std::uint8_t request[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            auto got = ::recvfrom(socket_.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
            std::uint32_t magic = 0;
            if (got >= 20) std::memcpy(&magic, request + 4, 4);
            if (got < 20 || request[0] != 0x00 || request[1] != 0x01 || ntohl(magic) != cookie) continue;
            ++requests_;
            // Binding success: the header with the request's transaction, and the sender's address
            // XORed with the cookie.
            std::uint8_t reply[32] = {0x01, 0x01, 0x00, 12};
            std::memcpy(reply + 4, request + 4, 16);
            const std::uint8_t attribute[4] = {0x00, 0x20, 0x00, 8};
            std::memcpy(reply + 20, attribute, 4);
            reply[25] = 0x01;
            const std::uint16_t port = htons(std::uint16_t(ntohs(from.sin_port) ^ (cookie >> 16)));
            const std::uint32_t address = htonl(ntohl(from.sin_addr.s_addr) ^ cookie);
            std::memcpy(reply + 26, &port, 2);
            std::memcpy(reply + 28, &address, 4);
            ::sendto(socket_.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    platform::FileDescriptor socket_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(GstEngineTest, AsksTheStunServerWhateverTheCaseOfItsSchemeAndSaysOnceWhichItCannotAsk) {
    StunResponder stun;
    testing::LogRecorder log;
    rtc::Configuration configuration;
    configuration.iceServers.push_back(
        {{"STUNS:127.0.0.1:5349", "Stun:127.0.0.1:" + std::to_string(stun.port()), "stuns:127.0.0.2:5349"}, "", ""});
    testing::WebrtcbinViewer viewer({});
    Answerer agent("127.0.0.1", {}, configuration);
    agent.answer(viewer.offer());
    EXPECT_GT(stun.requests(), 0) << "the engine never asked the STUN server";
    int said = 0;
    for (const auto& line : log.lines())
        if (line.message.find("STUNS:127.0.0.1:5349") != std::string::npos) {
            ++said;
            EXPECT_NE(line.message.find("stuns:127.0.0.2:5349"), std::string::npos) << line.message;
        }
    EXPECT_EQ(said, 1) << "the servers the engine cannot ask are named in one line";
}

TEST_F(GstEngineTest, RefusesDescriptionsItCannotAnswer) {
    const std::string withoutFingerprint =
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=setup:actpass\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=sctp-port:5000\r\n";
    struct Case {
        const char* name;
        rtc::SdpType type;
        std::string sdp;
    };
    const Case cases[] = {
        {"no certificate fingerprint", rtc::SdpType::offer, withoutFingerprint},
        {"not a description", rtc::SdpType::offer, "a=fingerprint:sha-256 AB:CD\r\nhello"},
        {"an answer where an offer belongs", rtc::SdpType::answer, withoutFingerprint},
    };
    Answerer agent;
    for (const auto& c : cases) {
        std::promise<std::optional<std::string>> done;
        agent.connection->setRemoteDescription({c.type, c.sdp}, [&](std::optional<std::string> error) { done.set_value(error); });
        EXPECT_TRUE(awaited(done.get_future())) << c.name;
    }
}

// ---- the pure rules ----

TEST(GstEngineRules, GathersOnlyOnTheAdaptersTheRulesAllow) {
    const std::vector<gst::Adapter> adapters{
        {"lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK},
        {"eth0", "192.168.1.20", IFF_UP},
        {"eth0", "fe80::1", IFF_UP},
        {"eth1", "169.254.3.4", IFF_UP},
        {"wg0", "10.8.0.2", IFF_UP},
        {"ppp0", "10.64.0.9", IFF_UP | IFF_POINTOPOINT},
        {"eth2", "192.168.2.20", 0},
        {"eth0", "192.168.1.20", IFF_UP},
    };
    struct Case {
        gst::GatheringRules rules;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{true, true, false}, {"192.168.1.20", "169.254.3.4"}},
        {{true, true, true}, {"192.168.1.20"}},
        {{false, true, true}, {"127.0.0.1", "192.168.1.20"}},
        {{true, false, true}, {"192.168.1.20", "10.8.0.2", "10.64.0.9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(gst::gatheringAddresses(adapters, c.rules), c.expected);
}

TEST(GstEngineRules, IceServersBecomeTheElementsUrisWithTheirCredentialsEscaped) {
    struct Case {
        std::string url, username, credential;
        std::optional<std::string> stun, turn;
    };
    const Case cases[] = {
        {"stun:stun.example.net:3478", "", "", "stun://stun.example.net:3478", std::nullopt},
        {"turn:relay.example.net:3478?transport=udp", "1766000000:viewer", "a/b+c=@:", std::nullopt,
         "turn://1766000000%3Aviewer:a%2Fb%2Bc%3D%40%3A@relay.example.net:3478?transport=udp"},
        {"turns:relay.example.net:443?transport=tcp", "u", "p", std::nullopt, "turns://u:p@relay.example.net:443?transport=tcp"},
        {"STUN:stun.example.net:3478", "", "", "stun://stun.example.net:3478", std::nullopt},
        {"Turns:relay.example.net:443", "u", "p", std::nullopt, "turns://u:p@relay.example.net:443"},
        {"TURN:relay.example.net:3478", "u", "p", std::nullopt, "turn://u:p@relay.example.net:3478"},
        {"stuns:stun.example.net:5349", "", "", std::nullopt, std::nullopt},
        {"http://relay.example.net", "u", "p", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gst::stunUri(c.url), c.stun) << c.url;
        EXPECT_EQ(gst::turnUri(c.url, c.username, c.credential), c.turn) << c.url;
        EXPECT_EQ(gst::stunOverTls(c.url), c.url.starts_with("stuns:")) << c.url;
    }
}

TEST(GstEngineRules, ACertificateMatchesOnlyTheFingerprintOfItsOwnDigest) {
    const auto certificate = testing::makeTestCertificate();
    const auto other = testing::makeTestCertificate();
    auto colons = [](const std::string& hex) {
        std::string out;
        for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
        for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
        return out;
    };
    auto sdp = [&](const std::string& line) { return "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + line + "\r\n"; };
    const auto own = "a=fingerprint:sha-256 " + colons(certificate.pin());
    EXPECT_TRUE(gst::certificateMatches(certificate.certificatePem(), gst::fingerprints(sdp(own))));
    EXPECT_TRUE(gst::certificateMatches(certificate.certificatePem(),
                                        gst::fingerprints(sdp("a=fingerprint:sha-256 " + colons(other.pin()) + "\r\n" + own))));
    const std::string refused[] = {
        "a=fingerprint:sha-256 " + colons(other.pin()),
        "a=fingerprint:sha-512 " + colons(certificate.pin()),  // the right digest under another hash
        "a=fingerprint:md5 " + colons(certificate.pin().substr(0, 32)),
        "a=fingerprint:sha-256 " + colons(certificate.pin()).substr(3),  // truncated
        "a=fingerprint:sha-256 zz:" + colons(certificate.pin()).substr(3),
    };
    for (const auto& line : refused)
        EXPECT_FALSE(gst::certificateMatches(certificate.certificatePem(), gst::fingerprints(sdp(line)))) << line;
    EXPECT_FALSE(gst::certificateMatches("not a certificate", gst::fingerprints(sdp(own))));
}

TEST(GstEngineRules, ChoosesTheFirstPreferenceTheOfferHasInAFormOurPacketizerWrites) {
    const rtc::CodecCapability h264{"video/H264", 90000, {{"packetization-mode", "1"}}};
    const rtc::CodecCapability vp8{"video/VP8", 90000, {}};
    auto offer = [](std::string text) {
        return gst::offeredMedia("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\na=rtpmap:96 VP8/90000\r\n" + text)
            .at(0)
            .codecs;
    };
    struct Case {
        const char* name;
        std::string lines;
        std::vector<rtc::CodecCapability> preferences;
        std::optional<int> chosen;
    };
    const Case cases[] = {
        {"H.264 ahead of the viewer's own first choice",
         "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=42e01f\r\n", {h264}, 97},
        {"packetization mode 0 is never chosen",
         "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=0;profile-level-id=42e01f\r\n"
         "a=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f\r\n",
         {h264}, std::nullopt},
        {"constrained baseline over high profile",
         "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=640c1f\r\n"
         "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1;profile-level-id=42001f\r\n"
         "a=rtpmap:99 H264/90000\r\na=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
         {h264}, 99},
        {"the preferences' order decides", "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\n", {vp8, h264}, 96},
        {"nothing in common", "a=rtpmap:97 AV1/90000\r\n", {h264}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = gst::chooseVideoCodec(offer(c.lines), c.preferences);
        EXPECT_EQ(chosen ? std::optional<int>(chosen->payloadType) : std::nullopt, c.chosen) << c.name;
    }
}

TEST(GstEngineRules, WritesCandidatesAndTheOfferedFormatIntoTheAnswer) {
    const std::string sdp = "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=candidate:old 1 udp 1 1.2.3.4 1 typ host\r\n"
                            "m=application 9 Y z\r\na=mid:1\r\n";
    const std::vector<rtc::IceCandidate> candidates{{"candidate:1 1 UDP 2015363327 192.168.1.20 50000 typ host", "0", 0},
                                                    {"candidate:2 1 UDP 2015363327 192.168.1.20 50002 typ host", "1", 1}};
    EXPECT_EQ(gst::withCandidates(sdp, candidates, false),
              "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=" + candidates[0].sdp + "\r\nm=application 9 Y z\r\na=mid:1\r\na=" +
                  candidates[1].sdp + "\r\n");
    EXPECT_EQ(gst::withCandidates(sdp, {candidates[0]}, true),
              "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=" + candidates[0].sdp +
                  "\r\na=end-of-candidates\r\nm=application 9 Y z\r\na=mid:1\r\n");

    // The chosen codec's format parameters as the offer wrote them, once.
    const auto offered = gst::offeredMedia("v=0\r\nm=video 9 X 102\r\na=rtpmap:102 H264/90000\r\n"
                                           "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n")
                             .at(0)
                             .codecs.at(0);
    EXPECT_EQ(gst::withOfferedFormat("v=0\r\nm=video 9 X 102\r\na=rtpmap:102 H264/90000\r\n"
                                     "a=fmtp:102 packetization-mode=1;x=1;x=1\r\na=sendonly\r\n",
                                     offered),
              "v=0\r\nm=video 9 X 102\r\na=rtpmap:102 H264/90000\r\n"
              "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\na=sendonly\r\n");

    EXPECT_EQ(gst::candidateText("a=candidate:1 1 UDP 2015363327 192.168.1.20 50000 typ host\r\n"),
              "candidate:1 1 UDP 2015363327 192.168.1.20 50000 typ host");
    EXPECT_EQ(gst::candidateText("candidate:1 1 udp 2015363327 0c3f9a.local 50000 typ host"), "");
    EXPECT_EQ(gst::candidateText("a=fingerprint:sha-256 AB"), "");
}

TEST(GstEngineRules, UsesOnlyRemoteCandidatesOnAnotherComputersLiteralUnicastAddress) {
    const std::vector<std::string> own{"127.0.0.1", "192.168.1.5", "fe80::1", "2001:db8::5"};
    struct Case {
        std::string address;
        bool usable;
    };
    const Case cases[] = {
        {"192.168.1.20", true},
        {"10.0.0.7", true},
        {"203.0.113.9", true},  // a relay's or a reflexive address
        {"2001:db8::20", true},
        {"::ffff:192.168.1.20", true},
        // Forms that name loopback only to a resolver that accepts them, and other non-canonical forms.
        {"127.1", false},
        {"2130706433", false},
        {"0x7f000001", false},
        {"0177.0.0.1", false},
        {"192.168.001.020", false},
        {"192.168.1.20.", false},
        // Loopback, unspecified, multicast, reserved and broadcast.
        {"127.0.0.2", false},
        {"::1", false},
        {"::ffff:127.0.0.1", false},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"::", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"ff02::1", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"::192.168.1.20", false},
        // This computer, however it is written.
        {"192.168.1.5", false},
        {"::ffff:192.168.1.5", false},
        {"2001:DB8::5", false},
        {"2001:db8:0:0:0:0:0:5", false},
        // Names: never looked up.
        {"0c3f9a1e-1111-4222-8333-444455556666.local", false},
        {"printer.lan", false},
        {"localhost", false},
        {"", false},
        {"192.168.1.20%eth0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(gst::usableRemoteAddress(c.address, own), c.usable) << c.address;

    // Tests run their viewer on this computer, on the address they gave the engine.
    EXPECT_TRUE(gst::usableRemoteAddress("127.0.0.1", own, {"127.0.0.1"}));
    EXPECT_FALSE(gst::usableRemoteAddress("127.1", own, {"127.0.0.1"}));

    // In a description: unusable candidate lines and malformed ones go, every other line stays as it was.
    const std::string offer = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
                              "a=candidate:1 1 UDP 2122260223 127.1 50000 typ host\r\n"
                              "a=candidate:2 1 UDP 2122260223 192.168.1.20 50000 typ host\r\n"
                              "a=candidate:3 1 TCP 1518280447 0c3f9a.local 9 typ host tcptype active\r\n"
                              "a=candidate:4 1 UDP 1686052607 203.0.113.9 61000 typ srflx raddr 192.168.1.20 rport 50000\r\n"
                              "a=candidate:5 1 UDP 2122260223 192.168.1.21\r\n"
                              "a=candidate:6 1 UDP 2122260223 224.0.0.251 5353 typ host\r\n"
                              // TCP only where the viewer connects to us: never one we would connect to.
                              "a=candidate:7 1 TCP 1518280447 192.168.1.20 9 typ host tcptype active\r\n"
                              "a=candidate:8 1 TCP 1518280447 192.168.1.20 50001 typ host tcptype passive\r\n"
                              "a=candidate:9 1 tcp 1518280447 192.168.1.20 50002 typ host tcptype so\r\n"
                              "a=candidate:10 1 TCP 1518280447 192.168.1.20 50003 typ host\r\n"
                              "a=candidate:11 1 SCTP 1518280447 192.168.1.20 50004 typ host\r\n"
                              "a=end-of-candidates\r\n";
    EXPECT_EQ(gst::withUsableRemoteCandidates(offer, own),
              "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
              "a=candidate:2 1 UDP 2122260223 192.168.1.20 50000 typ host\r\n"
              "a=candidate:4 1 UDP 1686052607 203.0.113.9 61000 typ srflx raddr 192.168.1.20 rport 50000\r\n"
              "a=candidate:7 1 TCP 1518280447 192.168.1.20 9 typ host tcptype active\r\n"
              "a=end-of-candidates\r\n");
}

}  // namespace
}  // namespace quendrift
