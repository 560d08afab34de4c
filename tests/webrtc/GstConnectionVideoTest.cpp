// A connection's video: key pictures in many slices arrive whole and decodable, the sender's cap holds
// whatever the bandwidth estimate says, and an encoder that falls behind loses pictures instead of
// queueing them.

#include "GstEngineFixture.hpp"
#include "WebrtcbinViewer.hpp"

#include "platform/NalUnits.hpp"
#include "platform/sim/TestPicture.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "support/VideoDecoder.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace quendrift {
namespace {

using namespace gsttests;

class GstConnectionVideoTest : public GstEngineFixture {};

// A screen-sized picture leaves the encoder in several slices. Its parameter sets go once, before its
// first slice: a receiver that starts a new picture at every parameter set (as the viewer's depacketizer
// does) must still get each key picture whole, and it decodes to the picture sent. The sender's cap
// holds whatever lower bound the bandwidth estimate sets.
TEST_F(GstConnectionVideoTest, KeyPicturesInManySlicesArriveWholeAndTheSendersCapHolds) {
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

TEST_F(GstConnectionVideoTest, AnEncoderThatFallsBehindLosesPicturesInsteadOfQueueingThem) {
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

}  // namespace
}  // namespace quendrift
