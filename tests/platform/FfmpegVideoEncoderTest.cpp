/*
 * Encodes real pictures as H.264 and HEVC through the FFmpeg-backed encoder and checks the result
 * mostly by decoding it again. A Session configures one encoder; its encode() submits a picture
 * and runs a manual queue until the handler's result has been posted there. Handlers run on the
 * encoder's thread, so they reach the outputs through that queue alone. annexB() turns a
 * length-prefixed sample into the start-code stream that VideoDecoder reads, and one decoder has
 * to see a stream's pictures in order. The last two tests work without a Session and cover what
 * the factory and the encoder refuse.
 */
#include "platform/NalUnits.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/TestPicture.hpp"
#include "support/VideoDecoder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <tuple>

#include <numeric>
#include <random>

namespace quendrift {
namespace {

using platform::PixelBuffer;
using platform::PixelBufferRef;
using platform::VideoCodec;
using platform::VideoEncoder;
using testing::VideoDecoder;

// Both sizes are even, so the chroma planes are exactly 320 by 180 samples with nothing rounded.
constexpr int width = 640;
constexpr int height = 360;

// The 7 goes to expectTestPicture again together with the frame number, so a change here has to be
// made in the checks as well.
PixelBufferRef testPicture(std::uint32_t frame) {
    auto image = std::make_shared<PixelBuffer>(width, height);
    sim::TestPicture::render(*image, 7, frame);
    return image;
}

// Faint noise: no encoder compresses it well, so the bit rate shows in the frame sizes.
PixelBufferRef noise(std::uint32_t seed) {
    auto image = std::make_shared<PixelBuffer>(width, height);
    // A fixed generator and seed give the same picture on every run, which keeps the measured
    // sizes repeatable.
    std::mt19937 random(seed);
    // random() % 32 is 0 to 31, so luma stays between 112 and 143.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image->luma()[y * image->lumaStride() + x] = std::uint8_t(112 + random() % 32);
    // Flat chroma costs next to nothing, which leaves the luma noise to fill the frame. The stride
    // covers both interleaved components, so one fill sets them both.
    std::fill_n(image->chroma(), image->chromaStride() * image->chromaHeight(), 128);
    return image;
}

// The sample as a viewer receives it: parameter sets first on key frames, start codes everywhere.
Bytes annexB(const VideoEncoder::EncodedSample& sample) {
    Bytes out;
    auto startCode = [&] { out.insert(out.end(), {0, 0, 0, 1}); };
    // An absent notSync counts as false, which makes the sample a key frame; Output::key() reads
    // it the same way.
    if (!sample.notSync.value_or(false))
        for (auto& set : sample.format->parameterSets) {
            startCode();
            out.insert(out.end(), set.begin(), set.end());
        }
    // The sample must be in the length-prefixed form. A session created with a headroom leaves
    // data empty and fills annexB instead.
    const Bytes& data = *sample.data;
    for (std::size_t at = 0; at + 4 <= data.size();) {
        // Each unit follows a four-byte big-endian length: 00 00 01 02 means 258 bytes, after
        // which `at` moves on by 262. The first byte is widened before the shift because, as an
        // int, a value of 128 or more shifted by 24 would run into the sign bit.
        std::size_t n = std::size_t(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
        startCode();
        out.insert(out.end(), data.begin() + at + 4, data.begin() + at + 4 + n);
        at += 4 + n;
    }
    return out;
}

// One encoder session driven from the test's main queue; outputs arrive on the encoder's thread and
// are handed back to the queue.
class Session {
public:
    // What one handler call reported. The pts is the submitted one, kept by the handler, so that a
    // dropped picture, which has no timestamp of its own in the result, can still be told apart.
    struct Output {
        int status = 0;
        bool dropped = false;
        std::optional<VideoEncoder::EncodedSample> sample;
        std::uint64_t pts = 0;
        // A result without a sample is not a key frame, so a dropped picture answers false.
        bool key() const { return sample && !sample->notSync.value_or(false); }
    };

    // `desktop`: a high-throughput session, as a desktop stream's (true) or the WebRTC engine's with
    // low-latency rate control (false).
    Session(VideoCodec codec, std::int64_t bitrate = 2'000'000, std::optional<std::size_t> annexBHeadroom = {},
            std::optional<bool> desktop = {}) {
        platform::FfmpegVideoEncoderFactory factory;
        // One optional sets two flags: unset gives false and false, true gives false and true,
        // false gives true and true. The && also keeps an empty optional from being dereferenced.
        encoder = factory.makeEncoder(
            {width, height, codec, desktop && !*desktop, desktop.has_value(), annexBHeadroom});
        // These are EXPECT checks because gtest's ASSERT macros return from the function, which a
        // constructor does not allow. The settings come before prepareToEncodeFrames, since some,
        // such as the reference buffer count, are refused after it.
        EXPECT_EQ(encoder->setRealTime(true), 0);
        // encode() waits for each picture's result before the next is submitted. An encoder that
        // reordered could hold a picture back for later ones, and the wait would run out.
        EXPECT_EQ(encoder->setAllowFrameReordering(false), 0);
        EXPECT_EQ(encoder->setProfileLevel(codec == VideoCodec::hevc ? VideoEncoder::ProfileLevel::hevcMainAuto
                                                                     : VideoEncoder::ProfileLevel::h264BaselineAuto),
                  0);
        EXPECT_EQ(encoder->setExpectedFrameRate(30), 0);
        EXPECT_EQ(encoder->setMaxKeyFrameIntervalDuration(2), 0);
        EXPECT_EQ(encoder->setAverageBitRate(bitrate), 0);
        EXPECT_EQ(encoder->prepareToEncodeFrames(), 0);
    }

    // Submits one picture and blocks until its result is in `outputs`. The size taken beforehand
    // is the index of the new result, so this relies on no other picture being under way.
    Output encode(PixelBufferRef image, std::uint64_t pts, bool forceKey = false) {
        std::size_t before = outputs.size();
        int status = encoder->encodeFrame(std::move(image), pts, forceKey,
                                          [this, pts](int s, bool dropped, std::optional<VideoEncoder::EncodedSample> sample) {
                                              // Everything is captured by value because the task
                                              // runs later, on the test's thread, when the
                                              // handler's arguments are gone.
                                              queue.post([=, this] { outputs.push_back({s, dropped, sample, pts}); });
                                          });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(queue.runUntil([&] { return outputs.size() > before; }, 30));
        // If the wait ran out, at() throws instead of reading past the end.
        return outputs.at(before);
    }

    // Declared before the encoder, so it is destroyed after the Session's reference to the encoder
    // is released; handlers post to it.
    sim::ManualQueue queue;
    std::shared_ptr<VideoEncoder> encoder;
    std::vector<Output> outputs;
};

class FfmpegVideoEncoderTest : public ::testing::TestWithParam<VideoCodec> {};

TEST_P(FfmpegVideoEncoderTest, EncodesDecodablePicturesWithParameterSetsOnKeyFramesOnly) {
    const VideoCodec codec = GetParam();
    Session session(codec);
    VideoDecoder decoder(codec);
    for (std::uint32_t frame = 0; frame < 8; ++frame) {
        SCOPED_TRACE(frame);
        // The eight pictures span about 0.23 s, well inside the two-second key frame interval, so
        // frame 5 can be a key frame only because it is forced.
        const bool forced = frame == 5;
        auto out = session.encode(testPicture(frame), 1'000'000 + frame * 33'333, forced);
        ASSERT_EQ(out.status, 0);
        ASSERT_FALSE(out.dropped);
        ASSERT_TRUE(out.sample && out.sample->data && out.sample->format);
        EXPECT_EQ(out.key(), frame == 0 || forced);
        // HEVC has a video, a sequence and a picture parameter set; H.264 has no video parameter
        // set.
        EXPECT_EQ(out.sample->format->parameterSets.size(), codec == VideoCodec::hevc ? 3u : 2u);
        EXPECT_EQ(out.sample->format->nalUnitHeaderLength, 4);

        Bytes unit = annexB(*out.sample);
        bool hasIdr = false;
        // The sample's flag and the stream itself must agree: a random access point is looked for
        // among the units and compared with key().
        for (ByteView nal : platform::nal::splitAnnexB(unit)) hasIdr |= platform::nal::isRandomAccessPoint(codec, nal);
        EXPECT_EQ(hasIdr, out.key());

        // The decoder lives across the loop because pictures that are not key frames are predicted
        // from earlier ones.
        testing::expectTestPicture(decoder, unit, width, height, 7, frame);
    }
}

// The two chroma components keep their place and their values through the encoder's input (HEVC
// takes planar pictures, split from the capture's interleaved ones): left half blue-ish, right red-ish.
TEST_P(FfmpegVideoEncoderTest, ChromaKeepsItsComponentsAndItsPlace) {
    const VideoCodec codec = GetParam();
    Session session(codec);
    VideoDecoder decoder(codec);
    auto image = std::make_shared<PixelBuffer>(width, height);
    std::fill_n(image->luma(), image->lumaStride() * height, 120);
    for (int y = 0; y < image->chromaHeight(); ++y)
        for (int x = 0; x < image->chromaWidth(); ++x) {
            const bool left = x < image->chromaWidth() / 2;
            // Each chroma position takes two bytes, Cb at the even offset and Cr at the odd one.
            // With 320 positions in a row, the halves meet at 160.
            image->chroma()[y * image->chromaStride() + 2 * x] = left ? 90 : 170;
            image->chroma()[y * image->chromaStride() + 2 * x + 1] = left ? 170 : 90;
        }
    auto out = session.encode(image, 1'000'000);
    ASSERT_TRUE(out.sample && out.sample->data);
    auto pictures = decoder.decode(annexB(*out.sample));
    ASSERT_EQ(pictures.size(), 1u);
    const auto& p = pictures[0];
    ASSERT_FALSE(p.cb.empty());
    const int cw = (width + 1) / 2;
    // Rows 0, 90 and 179 are read at columns 4 and 315, far from the border at 160 where
    // compression mixes the colours. Swapped components would be off by 80, far beyond the
    // tolerance of 6.
    for (int y : {0, height / 4, height / 2 - 1})
        for (auto [x, cb, cr] : {std::tuple{4, 90, 170}, std::tuple{cw - 5, 170, 90}}) {
            EXPECT_NEAR(p.cb[std::size_t(y) * cw + x], cb, 6) << y << "," << x;
            EXPECT_NEAR(p.cr[std::size_t(y) * cw + x], cr, 6) << y << "," << x;
        }
}

// Asked for Annex-B behind a headroom, the session writes the very stream a viewer would otherwise get
// by converting the length-prefixed form: the packet's bytes are copied once, into their final place.
TEST_P(FfmpegVideoEncoderTest, WritesAnnexBBehindTheHeadroomWhenAsked) {
    const VideoCodec codec = GetParam();
    constexpr std::size_t headroom = 18;
    // Two separate encoders get the same pictures and settings, so the comparison also relies on
    // encoding being repeatable. The first has no headroom and gives the length-prefixed form.
    Session prefixed(codec), written(codec, 2'000'000, headroom);
    for (std::uint32_t frame = 0; frame < 5; ++frame) {
        SCOPED_TRACE(frame);
        const std::uint64_t pts = 1'000'000 + frame * 33'333;
        // The forced key frame at 3 brings parameter sets into the middle of the stream, so their
        // place is compared there too.
        auto a = prefixed.encode(testPicture(frame), pts, frame == 3);
        auto b = written.encode(testPicture(frame), pts, frame == 3);
        ASSERT_TRUE(a.sample && a.sample->data && !a.sample->annexB);
        ASSERT_TRUE(b.sample && b.sample->annexB && !b.sample->data && b.sample->format);
        EXPECT_EQ(b.key(), a.key());
        const Bytes expected = annexB(*a.sample);
        const Bytes& got = *b.sample->annexB;
        // The 18 bytes in front count towards the size, but their content is not looked at; the
        // comparison starts behind them.
        ASSERT_EQ(got.size(), headroom + expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + headroom));
    }
}

TEST_P(FfmpegVideoEncoderTest, KeyFramesComeEveryTwoSecondsOfPresentationTime) {
    Session session(GetParam());
    std::vector<std::uint64_t> keys;
    // Four pictures a second for 4.5 s: key frames at 0, 2 and 4 s whatever the picture count.
    for (std::uint32_t i = 0; i < 19; ++i) {
        // Starting at 5 s shows that the interval runs from the first picture. Key frames fall on
        // pictures 0, 8 and 16. Counting 60 pictures at the expected rate of 30 would give only
        // the first of them in this run.
        std::uint64_t pts = 5'000'000 + i * 250'000;
        if (session.encode(testPicture(i), pts).key()) keys.push_back(pts - 5'000'000);
    }
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 2'000'000, 4'000'000}));
}

TEST_P(FfmpegVideoEncoderTest, AverageBitRateChangesWhileEncoding) {
    const VideoCodec codec = GetParam();
    Session session(codec, 4'000'000);
    // The picture number runs on from call to call (0, 12, 16) while base stays 0, so timestamps
    // keep rising through the one session.
    auto averageSize = [&](std::uint32_t from, std::uint32_t count, std::uint64_t base) {
        std::size_t total = 0;
        for (std::uint32_t i = from; i < from + count; ++i) {
            auto out = session.encode(noise(i), base + i * 33'333);
            EXPECT_TRUE(out.sample);
            if (out.sample) total += out.sample->data->size();
        }
        return total / count;
    };
    const std::size_t high = averageSize(0, 12, 0);
    ASSERT_EQ(session.encoder->setAverageBitRate(1'000'000), 0);
    averageSize(12, 4, 0);  // rate control settles
    const std::size_t low = averageSize(16, 8, 0);
    // At 30 pictures a second, 4 Mbit/s allows about 16,700 bytes a picture and 1 Mbit/s about
    // 4,200. The ratio is near 4, and asking for more than 3 leaves room for rate control to miss
    // its aim.
    EXPECT_LT(low * 3, high) << "high " << high << " low " << low;
}

TEST_P(FfmpegVideoEncoderTest, InvalidatedSessionRefusesPictures) {
    Session session(GetParam());
    session.encode(testPicture(0), 0);
    session.encoder->invalidate();
    // The refusal is the returned status; the handler must not be called as well.
    EXPECT_NE(session.encoder->encodeFrame(testPicture(1), 40'000, false, [](int, bool, auto) { FAIL(); }), 0);
    session.encoder->invalidate();  // idempotent
}

// A handler that lets go of the last reference to its session, as a capture that ends on hearing of
// a frame does: the session ends on its own thread without waiting for itself.
TEST_P(FfmpegVideoEncoderTest, HandlerMayReleaseTheSession) {
    Session session(GetParam());
    std::promise<void> done;
    auto handled = done.get_future();
    // Emptying the session's member leaves this local as the reference that the handler lets go.
    auto encoder = std::exchange(session.encoder, nullptr);
    // The call goes through the raw pointer because the handler may reset `encoder` on its own
    // thread while encodeFrame is still returning here.
    auto* raw = encoder.get();
    ASSERT_EQ(raw->encodeFrame(testPicture(0), 0, false,
                               [&encoder, &done](int, bool, auto) {
                                   // The reset has to come before set_value: the promise is what
                                   // makes it visible to the test's thread, which reads `encoder`
                                   // after the wait.
                                   encoder.reset();
                                   done.set_value();
                               }),
              0);
    handled.wait();
    EXPECT_EQ(encoder, nullptr);
}

// Pictures that arrive while a desktop stream's encoder is busy do not queue behind it: the newest is
// encoded next, the older ones are reported dropped, and a key frame asked of a dropped one is the
// newest's. Other streams' pictures (low-latency rate control, as the WebRTC engine's encoder asks for
// with high throughput) are all encoded, in turn.
TEST_P(FfmpegVideoEncoderTest, PicturesThatQueueWhileADesktopEncoderIsBusyGiveWayToTheNewest) {
    for (const bool desktop : {true, false}) {
        SCOPED_TRACE(desktop ? "desktop" : "interactive");
        Session session(GetParam(), 2'000'000, std::nullopt, desktop);
        // Gets the opening key frame out of the way, so that picture 1 can be checked not to be
        // one.
        session.encode(testPicture(0), 0);
        // Picture 1's handler holds the encoder's thread until the others are submitted behind it.
        std::promise<void> holding, submitted;
        auto held = submitted.get_future().share();
        // The handler refers to this round's promises and session, so the round must not end
        // before all five results have arrived.
        auto submit = [&](std::uint32_t frame, bool key, bool hold) {
            const std::uint64_t pts = frame * 33'333;
            ASSERT_EQ(session.encoder->encodeFrame(testPicture(frame), pts, key,
                                                   [&, pts, hold](int s, bool dropped, auto sample) {
                                                       if (hold) {
                                                           holding.set_value();
                                                           held.wait();
                                                       }
                                                       session.queue.post([=, &session] {
                                                           session.outputs.push_back({s, dropped, sample, pts});
                                                       });
                                                   }),
                      0);
        };
        submit(1, false, true);
        // From here the encoder's thread is known to be inside picture 1's handler, so the next
        // three pictures really do pile up.
        holding.get_future().wait();
        submit(2, false, false);
        submit(3, true, false);
        submit(4, false, false);
        submitted.set_value();
        ASSERT_TRUE(session.queue.runUntil([&] { return session.outputs.size() == 5; }, 30));

        std::vector<std::pair<std::uint64_t, bool>> dropped;
        for (const auto& out : session.outputs) {
            EXPECT_EQ(out.status, 0);
            dropped.push_back({out.pts / 33'333, out.dropped});
        }
        // Results come in order of submission, dropped ones included, and a drop is not an error:
        // its status is 0.
        EXPECT_EQ(dropped, (std::vector<std::pair<std::uint64_t, bool>>{
                               {0, false}, {1, false}, {2, desktop}, {3, desktop}, {4, false}}));
        EXPECT_FALSE(session.outputs[1].key());
        EXPECT_EQ(session.outputs[3].key(), !desktop);
        EXPECT_EQ(session.outputs[4].key(), desktop) << "the key frame asked of picture 3";
        VideoDecoder decoder(GetParam());
        // For a desktop the decoder gets pictures 0 and 1 and then key frame 4; otherwise it needs
        // 2 and 3 as well, since 4 is predicted from what came before.
        for (int i = 0; i < 4; ++i)
            if (!session.outputs[i].dropped) decoder.decode(annexB(*session.outputs[i].sample));
        testing::expectTestPicture(decoder, annexB(*session.outputs[4].sample), width, height, 7, 4);
    }
}

// gtest puts these names into the test names, where only letters, digits and underscores are
// allowed.
INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegVideoEncoderTest, ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) { return info.param == VideoCodec::hevc ? "HEVC" : "H264"; });

TEST(FfmpegVideoEncoderFactory, RefusesSizesTheCodecsCannotTake) {
    platform::FfmpegVideoEncoderFactory factory;
    // An odd width, a height of only 8, no area at all and a width of 20000. Creation reports
    // failure by throwing, whereas the encoder's own methods return a status.
    for (auto [w, h] : {std::pair{641, 360}, {640, 8}, {0, 0}, {20000, 1080}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        EXPECT_THROW(factory.makeEncoder({w, h, VideoCodec::h264, false, false, {}}), platform::VideoEncoderError);
    }
}

// The order of the checks matters: prepareToEncodeFrames divides the calls refused as too early
// from those refused as too late. It must still succeed after the refusals before it, so a refused
// setting leaves the encoder usable.
TEST(FfmpegVideoEncoder, RefusesPicturesOfAnotherSizeAndSettingsItCannotTake) {
    platform::FfmpegVideoEncoderFactory factory;
    auto encoder = factory.makeEncoder({width, height, VideoCodec::h264, false, false, {}});
    EXPECT_NE(encoder->setProfileLevel(VideoEncoder::ProfileLevel::hevcMainAuto), 0);
    EXPECT_NE(encoder->setReferenceBufferCount(0), 0);
    EXPECT_NE(encoder->encodeFrame(testPicture(0), 0, false, [](int, bool, auto) {}), 0) << "not prepared yet";
    ASSERT_EQ(encoder->prepareToEncodeFrames(), 0);
    EXPECT_NE(encoder->setReferenceBufferCount(1), 0) << "fixed once prepared";
    auto small = std::make_shared<PixelBuffer>(320, 180);
    EXPECT_NE(encoder->encodeFrame(small, 0, false, [](int, bool, auto) {}), 0);
}

}  // namespace
}  // namespace quendrift
