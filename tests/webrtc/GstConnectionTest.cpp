// A connection of the GStreamer engine against a viewer of its own kind (a second webrtcbin) on
// 127.0.0.1: ICE, DTLS, data channel messages, H.264 video that FFmpeg's decoder decodes and the
// sender's statistics; the refusal of a viewer whose certificate is not the one its offer named; the
// order of the connection's reports; and the descriptions it refuses.

#include "GstEngineFixture.hpp"
#include "WebrtcbinViewer.hpp"

#include "platform/sim/TestPicture.hpp"
#include "support/VideoDecoder.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace quendrift {
namespace {

using namespace gsttests;

class GstConnectionTest : public GstEngineFixture {};

std::string section(const std::string& sdp, const std::string& kind) {
    auto start = sdp.find("m=" + kind);
    if (start == std::string::npos) return {};
    auto end = sdp.find("\r\nm=", start);
    return sdp.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(GstConnectionTest, CarriesChannelMessagesAndDecodableVideoToTheViewer) {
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

TEST_F(GstConnectionTest, ReportsInTheOrderOfTheConnectionsLifeOnTheEnginesThread) {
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

TEST_F(GstConnectionTest, AViewerWhoseCertificateIsNotTheOffersNeverGetsAChannelOrVideo) {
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

TEST_F(GstConnectionTest, RefusesDescriptionsItCannotAnswer) {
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

}  // namespace
}  // namespace quendrift
