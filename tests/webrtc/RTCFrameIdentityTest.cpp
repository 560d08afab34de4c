/*
 * Checks how a number identifying a captured frame travels inside the H.264 stream and is read
 * again at the other end. Codec::adding puts the token into an SEI unit just before the first
 * slice, and Codec::token accepts it back only in that exact form. The encoder wrapper stores a
 * token under the frame's RTP timestamp at encode and looks it up when the image with that
 * timestamp is delivered; if the match is doubtful, the image goes out without one. The tests go
 * from hand-written bytes through a fake encoder to the real one, and at the end across the
 * engine.
 */
#include "webrtc/RTCFrameIdentityCodec.hpp"

#include "platform/NalUnits.hpp"
#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/sim/TestPicture.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "support/VideoDecoder.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace quendrift {
namespace {

using Codec = RTCFrameIdentityCodec;
using platform::webrtc::CodecInfo;
using platform::webrtc::EncodedImage;
using platform::webrtc::FrameEncoder;
using platform::webrtc::FrameEncoderFactory;
using platform::webrtc::VideoFrame;

// The low five bits of the byte after the start code are the unit type: 0x67 gives 7 for SPS, 0x68
// gives 8 for PPS, 0x65 gives 5 for an IDR slice, and 0x41 below gives 1 for another slice.
const Bytes sps{0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f};
const Bytes pps{0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
const Bytes idr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes slice3{0, 0, 1, 0x41, 0x9a, 0x22};

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The SEI unit for a token, emulation-prevented by hand: the bytes of the format, with 03 inserted
// where the stream would otherwise hold 00 00 0x (x ≤ 3).
Bytes seiFor(std::uint64_t token) {
    // Type 5 marks unregistered user data, and 0x18 is 24: the 16 bytes of the UUID and the 8 of
    // the token.
    Bytes payload{0x05, 0x18};
    payload.insert(payload.end(), Codec::seiUUID.begin(), Codec::seiUUID.end());
    for (int i = 7; i >= 0; --i) payload.push_back(std::uint8_t(token >> (8 * i)));
    payload.push_back(0x80);
    Bytes out{0, 0, 0, 1, 0x06};
    int zeros = 0;
    for (auto b : payload) {
        // The inserted 03 breaks the run of zeros, so counting starts again with the byte that
        // follows. Token 1 is seven 00 bytes and 01, and comes out as 00 00 03 00 00 03 00 00 03
        // 00 01.
        if (zeros == 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

TEST(RTCFrameIdentityTest, WriterPutsTheSeiBeforeTheFirstSliceAndTheReaderFindsIt) {
    const std::uint64_t token = 0x0102030405060708;
    struct Case {
        const char* name;
        Bytes unit;
        std::optional<Bytes> expected;
    };
    Bytes farSlice = join({sps, Bytes(70'000, 0x11), idr});
    // The slice's start code ends on the window's last byte, or one byte beyond it.
    const Bytes insideWindow = join({sps, Bytes(65'536 - sps.size() - 5, 0x11), idr});
    // The slice starts at index 65,533, so its four-byte start code runs to 65,536, one past the
    // window's last index 65,535.
    const Bytes beyondWindow = join({sps, Bytes(65'536 - sps.size() - 3, 0x11), idr});
    // The SEI goes directly before the slice, behind any delimiter or SEI already there, and has a
    // four-byte start code even in a stream of three-byte ones. Input that cannot be tagged gives
    // no value, not an unchanged copy, so a caller that still wants to send it has to keep the
    // original.
    const std::vector<Case> cases{
        {"SPS, PPS, IDR", join({sps, pps, idr}), join({sps, pps, seiFor(token), idr})},
        {"slice first", idr, join({seiFor(token), idr})},
        {"three-byte start codes", join({Bytes{0, 0, 1, 0x67, 0x42}, slice3}),
         join({Bytes{0, 0, 1, 0x67, 0x42}, seiFor(token), slice3})},
        {"an access unit delimiter and SEI before the slice", join({Bytes{0, 0, 0, 1, 0x09, 0xf0}, Bytes{0, 0, 1, 0x06, 0x01}, idr}),
         join({Bytes{0, 0, 0, 1, 0x09, 0xf0}, Bytes{0, 0, 1, 0x06, 0x01}, seiFor(token), idr})},
        {"no start code at byte 0", join({Bytes{0x12}, sps, idr}), std::nullopt},
        {"no slice at all", join({sps, pps}), std::nullopt},
        {"first slice beyond the window", farSlice, std::nullopt},
        {"start code that ends inside the window", insideWindow,
         join({Bytes(insideWindow.begin(), insideWindow.end() - idr.size()), seiFor(token), idr})},
        {"start code that ends beyond the window", beyondWindow, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
        {"a start code without a header", Bytes{0, 0, 0, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = Codec::adding(token, c.unit);
        EXPECT_EQ(written, c.expected);
        // (The reader stops at the same window: behind the inserted SEI that edge slice lies outside it.)
        if (written && written->size() < Codec::scanWindow) {
            EXPECT_EQ(Codec::token(*written), token);
        }
    }
}

TEST(RTCFrameIdentityTest, TokensSurviveEmulationPrevention) {
    struct Case {
        std::uint64_t token;
        std::size_t escapes;
    };
    // escapes counts the 03 bytes added. In 0x0000010000000203 one goes before the 01 and one
    // before the last of the three zeros in the middle; in 0x00ff00ff00ff00ff no two zeros meet,
    // so none is needed.
    for (const auto& c : {Case{1, 3}, Case{0x0000010000000203, 2}, Case{0x7fffffffffffffff, 0}, Case{0x0000000300000000, 2},
                          Case{0x00ff00ff00ff00ff, 0}, Case{0x1000000000000000, 3}}) {
        SCOPED_TRACE(c.token);
        auto written = Codec::adding(c.token, idr);
        ASSERT_TRUE(written);
        // 32 is the size of the unit without escapes: start code 4, header 1, type and size 2,
        // UUID 16, token 8, trailing byte 1.
        EXPECT_EQ(written->size(), idr.size() + 32 + c.escapes);
        EXPECT_EQ(Bytes(written->begin(), written->end() - idr.size()), seiFor(c.token));
        EXPECT_EQ(Codec::token(*written), c.token);
    }
    // Valid tokens run from 1 to 2^63 - 1, so zero and anything with the top bit set are refused.
    for (std::uint64_t invalid : {std::uint64_t(0), std::uint64_t(1) << 63, ~std::uint64_t(0)}) {
        EXPECT_FALSE(Codec::adding(invalid, idr)) << invalid;
        EXPECT_FALSE(Codec::isValidToken(invalid));
    }
}

TEST(RTCFrameIdentityTest, ReaderRefusesEverythingButExactlyOneWellFormedIdentity) {
    auto withPayload = [](auto edit) {
        // This token has no zero bytes and so needs no escapes, which keeps the offsets fixed for
        // the edits: 4 is the header, 5 the payload type, 7 the first UUID byte and 31 the
        // trailing byte.
        Bytes unit = join({seiFor(0x1122334455667788), idr});
        edit(unit);
        return unit;
    };
    auto unescaped = [](Bytes payload) {  // a hand-made unit whose payload needs no escapes
        Bytes out{0, 0, 0, 1, 0x06};
        out.insert(out.end(), payload.begin(), payload.end());
        return join({out, idr});
    };
    // Two bytes of type and size, 16 of UUID, 8 of token and the trailing byte make 27; the cases
    // of 26 and 28 bytes are this one cut or extended by one.
    Bytes good{0x05, 0x18};
    good.insert(good.end(), Codec::seiUUID.begin(), Codec::seiUUID.end());
    for (int i = 0; i < 8; ++i) good.push_back(0x11);
    good.push_back(0x80);
    struct Case {
        const char* name;
        Bytes unit;
        std::optional<std::uint64_t> expected;
    };
    // Reading stops at the first slice, and exactly one identity must stand before it; with two,
    // neither is used. Escapes are checked strictly: 00 00 02 is refused because it lacks its
    // escape and 00 00 03 44 because 44 needs none, while 00 00 03 00 is read as three zeros.
    // Token 0 is correctly escaped here, so its value is what fails. Header 0x26 has the same unit
    // type as 0x06 and is still refused, so the type bits alone do not decide.
    const std::vector<Case> cases{
        {"well formed", unescaped(good), 0x1111111111111111},
        {"two identities", join({seiFor(5), seiFor(6), idr}), std::nullopt},
        {"an identity after the slice is not read", join({idr, seiFor(5), idr}), std::nullopt},
        {"another SEI beside it", join({Bytes{0, 0, 1, 0x06, 0x01, 0x01, 0x00, 0x80}, seiFor(5), idr}), 5},
        {"wrong UUID", withPayload([](Bytes& u) { u[7] ^= 1; }), std::nullopt},
        {"wrong trailing byte", withPayload([](Bytes& u) { u[31] = 0x81; }), std::nullopt},
        {"payload type other than 5", withPayload([](Bytes& u) { u[5] = 0x04; }), std::nullopt},
        {"payload of 26 bytes", unescaped(Bytes(good.begin(), good.end() - 1)), std::nullopt},
        {"payload of 28 bytes", unescaped(join({good, Bytes{0x80}})), std::nullopt},
        {"token 0", join({Bytes{0, 0, 0, 1, 0x06, 0x05, 0x18}, Bytes(Codec::seiUUID.begin(), Codec::seiUUID.end()),
                          Bytes{0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0, 0x80}, idr}),
         std::nullopt},
        {"token with its top bit set",
         unescaped(join({Bytes(good.begin(), good.begin() + 18), Bytes(8, 0x80), Bytes{0x80}})), std::nullopt},
        {"a zero pair before 01 that is no escape",
         unescaped(join({Bytes(good.begin(), good.begin() + 18), Bytes{0x11, 0, 0, 2, 0x11, 0x11, 0x11, 0x11}, Bytes{0x80}})),
         std::nullopt},
        {"03 after a zero pair that escapes nothing",
         unescaped(join({Bytes(good.begin(), good.begin() + 18), Bytes{0x11, 0, 0, 3, 0x44, 0x11, 0x11, 0x11, 0x11}, Bytes{0x80}})),
         std::nullopt},
        {"03 after a zero pair that escapes a 00",
         unescaped(join({Bytes(good.begin(), good.begin() + 18), Bytes{0x11, 0, 0, 3, 0, 0x11, 0x11, 0x11, 0x11}, Bytes{0x80}})),
         0x1100000011111111},
        {"NAL header other than 06", withPayload([](Bytes& u) { u[4] = 0x26; }), std::nullopt},
        {"no slice after the identity", seiFor(5), std::nullopt},
        {"slice first", idr, std::nullopt},
        {"no start code at byte 0", join({Bytes{7}, seiFor(5), idr}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Codec::token(c.unit), c.expected);
    }
}

// A base encoder the test drives: it records the frames it is given and delivers when told.
class FakeEncoder final : public FrameEncoder {
public:
    void setCallback(Callback callback) override { this->callback = std::move(callback); }
    int startEncode(const platform::webrtc::FrameEncoderSettings&, int) override { return 0; }
    int release() override { return 0; }
    int encode(const VideoFrame& frame, bool) override {
        frames.push_back(frame);
        return result;
    }
    int setRates(std::int64_t, double) override { return 0; }
    std::string implementationName() const override { return "fake"; }

    // Calls back on the test's own thread, so the callback's work is done when this returns; a
    // callback must have been set by then. It gets the image by reference, and the copy returned
    // carries whatever it changed.
    EncodedImage deliver(std::uint32_t timestamp) {
        EncodedImage image;
        image.data = idr;
        image.rtpTimestamp = timestamp;
        callback(image);
        return image;
    }

    Callback callback;
    std::vector<VideoFrame> frames;
    int result = 0;
};

class FakeFactory final : public FrameEncoderFactory {
public:
    std::vector<CodecInfo> supportedCodecs() const override { return {{"H264", {}}, {"VP8", {}}}; }
    std::unique_ptr<FrameEncoder> createEncoder(const CodecInfo& info) override {
        if (info.name != "H264" && info.name != "VP8") return nullptr;
        auto encoder = std::make_unique<FakeEncoder>();
        // last does not own the encoder: it points to the newest one made and dangles once the
        // test lets that encoder go. A refused codec leaves it alone.
        last = encoder.get();
        return encoder;
    }
    FakeEncoder* last = nullptr;
};

VideoFrame frame(std::uint32_t timestamp, std::optional<std::uint64_t> token) {
    VideoFrame out;
    out.pixels = std::make_shared<platform::PixelBuffer>(16, 16);
    out.rtpTimestamp = timestamp;
    out.frameToken = token;
    return out;
}

TEST(RTCFrameIdentityTest, EncoderWrapperTagsOnlyFramesItCanVouchFor) {
    auto base = std::make_shared<FakeFactory>();
    RTCFrameIdentityEncoderFactory factory(base);
    EXPECT_EQ(factory.supportedCodecs(), base->supportedCodecs());
    auto vp8 = factory.createEncoder({"VP8", {}});
    EXPECT_EQ(vp8.get(), base->last) << "other codecs pass unwrapped";
    EXPECT_FALSE(factory.createEncoder({"AV1", {}}));
    auto encoder = factory.createEncoder({"H264", {}});
    ASSERT_TRUE(encoder);
    // Read after the H264 encoder is created, since each creation overwrites last; until then it
    // pointed to the VP8 one.
    FakeEncoder& fake = *base->last;
    EXPECT_NE(encoder.get(), static_cast<FrameEncoder*>(&fake));
    std::vector<EncodedImage> delivered;
    encoder->setCallback([&](EncodedImage& image) {
        delivered.push_back(image);
        return 0;
    });

    struct Case {
        const char* name;
        VideoFrame frame;
        std::optional<std::uint64_t> expected;
    };
    // The token 7 is valid by itself, so only the rotation here, or the cropping below, can be why
    // it is dropped.
    auto rotated = frame(3, 7);
    rotated.rotation = 90;
    auto cropped = frame(4, 7);
    cropped.cropped = true;
    const std::vector<Case> cases{
        {"a captured frame with its token", frame(1, 42), 42},
        {"no token", frame(2, std::nullopt), std::nullopt},
        {"rotated", rotated, std::nullopt},
        {"scaled or cropped by the source", cropped, std::nullopt},
        {"token with the top bit set", frame(5, std::uint64_t(1) << 63), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(encoder->encode(c.frame, false), 0);
        fake.deliver(c.frame.rtpTimestamp);
        ASSERT_FALSE(delivered.empty());
        EXPECT_EQ(Codec::token(delivered.back().data), c.expected);
        // Size is compared too: an untagged image must leave the wrapper no longer than it came,
        // and not merely with an unreadable identity.
        EXPECT_EQ(delivered.back().data.size() > idr.size(), c.expected.has_value());
    }

    // Two frames pending under one timestamp: neither can be vouched for.
    encoder->encode(frame(9, 1), false);
    encoder->encode(frame(9, 2), false);
    fake.deliver(9);
    EXPECT_FALSE(Codec::token(delivered.back().data));
    // The first delivery must not clear the way for the second, which would otherwise take a token
    // that may belong to the other frame.
    fake.deliver(9);
    EXPECT_FALSE(Codec::token(delivered.back().data));

    // A failed encode leaves nothing behind: a later image of that timestamp is not tagged.
    fake.result = -1;
    EXPECT_EQ(encoder->encode(frame(10, 77), false), -1);
    fake.result = 0;
    fake.deliver(10);
    EXPECT_FALSE(Codec::token(delivered.back().data));

    // Starting again forgets frames still pending.
    encoder->encode(frame(11, 78), false);
    encoder->startEncode({}, 1);
    fake.deliver(11);
    EXPECT_FALSE(Codec::token(delivered.back().data));
}

TEST(RTCFrameIdentityTest, PendingIdentitiesAreBoundedAt120) {
    RTCPendingFrameIdentities pending;
    // Each timestamp gets the token one above it, so none is the invalid 0; timestamp 119 holds
    // 120.
    for (std::uint32_t ts = 0; ts < 120; ++ts) pending.set(ts + 1, ts);
    EXPECT_EQ(pending.size(), 120u);
    // The outer optional tells whether the timestamp was pending, the inner one whether that frame
    // had a token. take also removes the entry, which makes room for one more below without
    // passing the limit.
    EXPECT_EQ(pending.take(119), std::optional<std::optional<std::uint64_t>>(120));
    pending.set(500, 119);
    EXPECT_EQ(pending.size(), 120u);
    // The 121st frame empties the table first: the frames still in the encoder come out untagged.
    pending.set(501, 120);
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_FALSE(pending.take(0));
    EXPECT_EQ(pending.take(120), std::optional<std::optional<std::uint64_t>>(501));
}

TEST(RTCFrameIdentityTest, RealEncoderOutputCarriesTheTokenAndStillDecodes) {
    auto base = std::make_shared<platform::webrtc::H264FrameEncoderFactory>(
        std::make_shared<platform::FfmpegVideoEncoderFactory>());
    RTCFrameIdentityEncoderFactory factory(base);
    auto encoder = factory.createEncoder(platform::webrtc::H264FrameEncoderFactory::h264());
    ASSERT_TRUE(encoder);
    // The encoder may deliver on a thread of its own, so the callback and the wait share this
    // lock.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<EncodedImage> images;
    encoder->setCallback([&](EncodedImage& image) {
        std::lock_guard lock(mutex);
        images.push_back(image);
        arrived.notify_all();
        return 0;
    });
    ASSERT_EQ(encoder->startEncode({320, 180, 30, 1'000'000}, 1), 0);
    // The third frame has no token, which shows that its predecessor's is not repeated and the
    // fourth's does not come early. The first token needs two escapes and the second none.
    const std::vector<std::optional<std::uint64_t>> tokens{0x0000010000000203, 0x7fffffffffffffff, std::nullopt,
                                                           0x0000000100000001};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto pixels = std::make_shared<platform::PixelBuffer>(320, 180);
        sim::TestPicture::render(*pixels, 5, std::uint32_t(i));
        VideoFrame f;
        f.pixels = pixels;
        f.timestampNs = std::int64_t(i) * 33'333'333;
        f.rtpTimestamp = platform::webrtc::rtpTimestamp(f.timestampNs);
        f.frameToken = tokens[i];
        ASSERT_EQ(encoder->encode(f, i == 0), 0);
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return images.size() == tokens.size(); }));
    }
    encoder->release();

    // The key frame: SPS and PPS first (the encoder may add SEI of its own), and the identity right
    // before the IDR slice.
    auto units = platform::nal::splitAnnexB(images[0].data);
    std::vector<int> types;
    for (auto unit : units) types.push_back(platform::nal::unitType(platform::VideoCodec::h264, unit));
    auto slice = std::find(types.begin(), types.end(), 5);
    ASSERT_NE(slice, types.end());
    const auto at = std::size_t(slice - types.begin());
    // SPS, PPS and the identity need three places before the slice; the check also keeps at - 1
    // below in range.
    ASSERT_GE(at, 3u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    const auto identity = seiFor(*tokens[0]);
    // splitAnnexB gives units without their start codes, so the four start bytes of the expected
    // unit are left out.
    EXPECT_EQ(Bytes(units[at - 1].begin(), units[at - 1].end()), Bytes(identity.begin() + 4, identity.end()));

    // One decoder takes the images in order, as later frames can be predicted from earlier ones
    // and might not decode in a fresh one.
    testing::VideoDecoder decoder(platform::VideoCodec::h264);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(images[i].rtpTimestamp, platform::webrtc::rtpTimestamp(std::int64_t(i) * 33'333'333));
        EXPECT_EQ(Codec::token(images[i].data), tokens[i]);
        auto pictures = decoder.decode(images[i].data);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_EQ(pictures[0].width, 320);
    }
}

TEST(RTCFrameIdentityTest, SchemeNameIsTheOneOffersCarry) {
    // The name travels in the offer as text, so codec and parser have to agree on it letter for
    // letter.
    EXPECT_STREQ(Codec::h264WindowPositionMode, "h264-sei-v1");
    EXPECT_TRUE(RTCWorkspaceOffer::parse({{"windowPosition", Codec::h264WindowPositionMode}}, true)
                    ->supportsH264WindowPosition);
}

}  // namespace
}  // namespace quendrift

#include "platform/sim/InProcessEngine.hpp"
#include "platform/sim/ManualQueue.hpp"

#include <future>

namespace quendrift {
namespace {

// The whole way of a token: captured picture → engine source → the wrapped real encoder → the
// viewer's end, where FFmpeg decodes the access unit and the reader finds the token. A picture the
// source had to scale arrives without one.
TEST(RTCFrameIdentityTest, TokensCrossTheEngineToTheViewer) {
    using namespace platform::webrtc;
    sim::ManualQueue queue;
    auto engine = sim::InProcessEngine::make(queue);
    FactoryOptions options;
    // The identity wrapper goes outside the H.264 factory, so it sees each image after encoding
    // and before the engine gets it.
    options.encoderFactory = std::make_shared<RTCFrameIdentityEncoderFactory>(
        std::make_shared<H264FrameEncoderFactory>(std::make_shared<platform::FfmpegVideoEncoderFactory>()));
    auto factory = engine->makeFactory(options);
    auto offerer = engine->makeOfferer();
    offerer->createDataChannel("quendrift-control");
    auto connection = factory->makePeerConnection({}, std::weak_ptr<PeerConnectionObserver>());
    auto source = factory->makeScreenCastVideoSource();
    ASSERT_TRUE(connection->addTrack(factory->makeVideoTrack(source, "screen"), {"quendrift"}));
    // Makes an asynchronous call wait for its completion; no value means success. The promise is
    // shared so that the callback keeps its own hold on it for as long as it exists.
    auto step = [](auto call) {
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        call([promise](std::optional<std::string> error) { promise->set_value(error); });
        return promise->get_future().get();
    };
    ASSERT_EQ(step([&](Completion done) { connection->setRemoteDescription({SdpType::offer, offerer->createOffer()}, done); }),
              std::nullopt);
    // Codecs other than H.264 pass the wrapper untouched, so the choice is narrowed to H.264
    // before the answer is created.
    std::vector<CodecCapability> h264;
    for (const auto& codec : factory->senderCapabilities(MediaKind::video))
        if (codec.mimeType == "video/H264") h264.push_back(codec);
    ASSERT_FALSE(connection->transceivers().front()->setCodecPreferences(h264));
    auto promise = std::make_shared<std::promise<std::optional<SessionDescription>>>();
    connection->createAnswer([promise](std::optional<SessionDescription> a, std::string) { promise->set_value(a); });
    auto answer = promise->get_future().get();
    ASSERT_TRUE(answer);
    ASSERT_EQ(step([&](Completion done) { connection->setLocalDescription(*answer, done); }), std::nullopt);
    queue.advance(1);
    engine->settle();
    offerer->setAnswer(connection->localDescription()->sdp);
    offerer->connect();
    engine->settle();

    std::mutex mutex;
    std::condition_variable arrived;
    offerer->onVideo([&](const EncodedImage&) { arrived.notify_all(); });
    const std::vector<std::uint64_t> tokens{0x0000010000000203, 77, 78};
    auto waitFor = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        // The count is compared for equality, so the wait for two images has to come before the
        // third picture is captured.
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return offerer->videoReceived().size() == count; });
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i == 2) {
            // From here on the source scales (a new size restarts the encoder: wait for what is in it).
            ASSERT_TRUE(waitFor(2));
            // This halves 320x180 in each direction: the third picture is scaled, so its token 78
            // no longer stands for the pixels sent and is dropped.
            source->adaptOutputFormat(160, 90, 30);
        }
        auto pixels = std::make_shared<platform::PixelBuffer>(320, 180);
        sim::TestPicture::render(*pixels, 9, std::uint32_t(i));
        source->capture({pixels, std::int64_t(i + 1) * 33'333'333, 0, 0, false, tokens[i]});
    }
    ASSERT_TRUE(waitFor(3));
    auto images = offerer->videoReceived();
    testing::VideoDecoder decoder(platform::VideoCodec::h264);
    const std::vector<std::optional<std::uint64_t>> expected{tokens[0], tokens[1], std::nullopt};
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Codec::token(images[i].data), expected[i]);
        ASSERT_EQ(decoder.decode(images[i].data).size(), 1u);
    }
    // Closing and settling happen while the queue and the factories still exist, so the engine can
    // finish its work before the test's locals are gone.
    connection->close();
    engine->settle();
}

}  // namespace
}  // namespace quendrift
