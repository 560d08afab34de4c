// Sound packets: conversion of sample buffers into 20 ms packets of 16-bit stereo, the per-subscription
// queue, and a capture's sound from the simulated computer through to the coordinator's callback.

#include "capture/AppAudio.hpp"
#include "capture/ScreenCapture.hpp"

#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/ScriptedVideoEncoder.hpp"
#include "platform/sim/SimAudioCapture.hpp"
#include "platform/sim/SimCaptureKit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace quendrift {
namespace {

using platform::AudioSampleBuffer;

// Interleaved stereo float frames where left = value(frame) and right = -value(frame).
AudioSampleBuffer stereo(std::size_t frames, const std::function<float(std::size_t)>& value) {
    // Two floats per frame, left at 2 * i and right at 2 * i + 1. The opposite signs make swapped
    // channels show up in a comparison.
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[2 * i] = value(i);
        samples[2 * i + 1] = -value(i);
    }
    return AudioSampleBuffer::interleavedFloat(samples.data(), frames);
}

// Dividing by 2048, a power of two, keeps the values exact in float, and each frame gets its own
// value. A start of 480 continues where a first buffer of 480 frames ended, so two buffers form
// one unbroken ramp.
AudioSampleBuffer ramp(std::size_t frames, std::size_t start = 0) {
    return stereo(frames, [start](std::size_t i) { return float(start + i) / 2048.0f; });
}

// Reads one little-endian 16-bit sample. The index counts samples, not frames or bytes: frame 3
// has its left sample at index 6 and its right at 7.
std::int16_t sampleAt(const Bytes& packet, std::size_t index) {
    return std::int16_t(std::uint16_t(packet[2 * index]) | std::uint16_t(packet[2 * index + 1]) << 8);
}

// Returns only the packets this buffer completes; a remainder stays in pcm for the next call.
// Tests that span buffers must therefore pass the same converter each time.
std::vector<Bytes> convert(AppAudioPCM& pcm, const AudioSampleBuffer& buffer) {
    std::vector<Bytes> out;
    pcm.append(buffer, [&](Bytes packet) { out.push_back(std::move(packet)); });
    return out;
}

// Positive values scale by 32767 and negative ones by 32768, so both ends of the 16-bit range are
// reached without overflow. 0.5 gives 16383.5 and rounds to 16384, while -0.5 gives exactly
// -16384. Values beyond one clamp, but infinities become silence like NaN.
TEST(AppAudioPCM, ConvertsEachSampleByTheScaleOfItsSign) {
    struct Case {
        const char* name;
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {"one", 1.0f, 32767},
        {"minus one", -1.0f, -32768},
        {"half rounds away from zero", 0.5f, 16384},
        {"minus half", -0.5f, -16384},
        {"above one clamps", 2.0f, 32767},
        {"below minus one clamps", -3.0f, -32768},
        {"zero", 0.0f, 0},
        {"not a number", std::nanf(""), 0},
        {"infinity", INFINITY, 0},
        {"minus infinity", -INFINITY, 0},
        {"smallest step up", 1.0f / 32767, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(AppAudioPCM::convert(c.in), c.out) << c.name;
}

TEST(AppAudioPCM, PacketsSpanBuffersInterleavedLeftThenRight) {
    AppAudioPCM pcm;
    // 480 frames are half of the 960 in a packet, so nothing comes out yet.
    EXPECT_TRUE(convert(pcm, ramp(480)).empty());
    auto packets = convert(pcm, ramp(480, 480));
    ASSERT_EQ(packets.size(), 1u);
    // 960 frames of two channels at two bytes each make 3840 bytes.
    ASSERT_EQ(packets[0].size(), 3840u);
    // Frames 479 and 480 lie on either side of the seam between the buffers, where a lost or
    // repeated frame would show; the others check the start and the end.
    for (std::size_t frame : {0u, 1u, 479u, 480u, 959u}) {
        EXPECT_EQ(sampleAt(packets[0], 2 * frame), AppAudioPCM::convert(float(frame) / 2048.0f)) << frame;
        EXPECT_EQ(sampleAt(packets[0], 2 * frame + 1), AppAudioPCM::convert(-float(frame) / 2048.0f)) << frame;
    }
    // 2.5 packets at once: two out, half a packet waits.
    packets = convert(pcm, ramp(2400));
    EXPECT_EQ(packets.size(), 2u);
    // The offset counts samples over both channels: the 480 frames left from 2400 - 2 * 960 make
    // 960.
    EXPECT_EQ(pcm.offset(), 960);
}

TEST(AppAudioPCM, NonInterleavedChannelsGiveTheSamePacket) {
    AppAudioPCM interleaved, planar;
    auto a = convert(interleaved, ramp(960));
    AudioSampleBuffer split;
    split.sampleCount = 960;
    split.format = AudioSampleBuffer::Format{};
    split.format->nonInterleaved = true;
    // Each buffer holds a single channel, so a frame in it is one four-byte float, not the eight
    // bytes of an interleaved stereo frame.
    split.format->bytesPerFrame = 4;
    std::vector<AudioSampleBuffer::Buffer> channels(2);
    for (int c = 0; c < 2; ++c) {
        channels[c].channels = 1;
        channels[c].data.resize(960 * 4);
        for (std::size_t i = 0; i < 960; ++i) {
            // The same ramp as the interleaved input, with the right channel negated, so the
            // packets must match byte for byte.
            float v = (c == 0 ? 1.0f : -1.0f) * float(i) / 2048.0f;
            std::memcpy(channels[c].data.data() + i * 4, &v, 4);
        }
    }
    split.buffers = channels;
    auto b = convert(planar, split);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0], b[0]);
}

TEST(AppAudioPCM, IgnoresEveryOtherFormWholeAndKeepsThePartialPacket) {
    using Edit = std::function<void(AudioSampleBuffer&)>;
    struct Case {
        const char* name;
        // Breaks one property of an otherwise good interleaved buffer. Edits reach through format
        // and buffers without checking, which works because each case gets a fresh ramp.
        Edit edit;
    };
    const Case cases[] = {
        {"44.1 kHz", [](AudioSampleBuffer& b) { b.format->sampleRate = 44100; }},
        {"mono", [](AudioSampleBuffer& b) { b.format->channelsPerFrame = 1; }},
        {"16-bit integer", [](AudioSampleBuffer& b) { b.format->isFloat = false; b.format->bitsPerChannel = 16; }},
        {"big-endian", [](AudioSampleBuffer& b) { b.format->bigEndian = true; }},
        {"not linear PCM", [](AudioSampleBuffer& b) { b.format->linearPCM = false; }},
        {"wrong bytes per frame", [](AudioSampleBuffer& b) { b.format->bytesPerFrame = 4; }},
        {"no format", [](AudioSampleBuffer& b) { b.format.reset(); }},
        {"no samples", [](AudioSampleBuffer& b) { b.sampleCount = 0; }},
        {"more than a second", [](AudioSampleBuffer& b) { b.sampleCount = 48001; }},
        {"invalid", [](AudioSampleBuffer& b) { b.valid = false; }},
        {"data not ready", [](AudioSampleBuffer& b) { b.dataReady = false; }},
        {"no buffer list", [](AudioSampleBuffer& b) { b.buffers.reset(); }},
        {"two buffers for interleaved", [](AudioSampleBuffer& b) { b.buffers->push_back(b.buffers->front()); }},
        {"buffer of one channel", [](AudioSampleBuffer& b) { b.buffers->front().channels = 1; }},
        {"data shorter than claimed", [](AudioSampleBuffer& b) { b.buffers->front().data.resize(100); }},
        {"empty data", [](AudioSampleBuffer& b) { b.buffers->front().data.clear(); }},
    };
    for (const auto& c : cases) {
        AppAudioPCM pcm;
        // Leaves half a packet waiting. If the bad buffer's 960 frames were taken in, they would
        // complete a packet or move the offset, and the checks below would notice.
        convert(pcm, ramp(480));
        auto bad = ramp(960);
        c.edit(bad);
        EXPECT_TRUE(convert(pcm, bad).empty()) << c.name;
        EXPECT_EQ(pcm.offset(), 960) << c.name;
        // The partial packet is intact: the next good half completes it with the first half's samples.
        auto packets = convert(pcm, ramp(480, 480));
        ASSERT_EQ(packets.size(), 1u) << c.name;
        // Sample 479 comes from before the refused buffer and 480 from after it, so the packet
        // must join them as if the bad buffer had not been there.
        EXPECT_EQ(sampleAt(packets[0], 2 * 479), AppAudioPCM::convert(479.0f / 2048.0f)) << c.name;
        EXPECT_EQ(sampleAt(packets[0], 2 * 480), AppAudioPCM::convert(480.0f / 2048.0f)) << c.name;
    }
}

// ---- Subscription buffer ------------------------------------------------------------------------

struct BufferRig {
    AppAudioSubscriptionBuffer buffer;
    // Counts the signals, not the packets: several packets can wait behind a single signal.
    int available = 0;
    void feed(const AudioSampleBuffer& samples) { buffer.append(samples, [this] { ++available; }); }
    // Takes until the queue is empty, which also arms the next signal.
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        while (auto p = buffer.take()) out.push_back(std::move(*p));
        return out;
    }
};

TEST(AppAudioSubscriptionBuffer, KeepsTheNewestSixAndSignalsOnlyFromEmpty) {
    BufferRig rig;
    rig.feed(ramp(960));
    EXPECT_FALSE(rig.buffer.take()) << "nothing is converted before listening";
    rig.buffer.setListening(true);
    // Seven whole packets, each of one constant level from 0.01 to 0.07, so a packet's first
    // sample tells which one it is. The queue holds six, and the seventh pushes out the 0.01.
    for (int i = 0; i < 7; ++i) rig.feed(stereo(960, [i](std::size_t) { return float(i + 1) / 100; }));
    // Only the first packet found the queue empty. A consumer must therefore drain everything on a
    // signal, as the rest bring none of their own.
    EXPECT_EQ(rig.available, 1);
    auto packets = rig.drain();
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(sampleAt(packets.front(), 0), AppAudioPCM::convert(0.02f)) << "packet 1 was dropped";
    EXPECT_EQ(sampleAt(packets.back(), 0), AppAudioPCM::convert(0.07f));
    rig.feed(ramp(960));
    EXPECT_EQ(rig.available, 2) << "empty again: the next packet signals";
}

TEST(AppAudioSubscriptionBuffer, ANewSubscriptionStartsFromFreshSamples) {
    BufferRig rig;
    rig.buffer.setListening(true);
    rig.feed(ramp(960));
    // These 480 frames stay inside the converter, not in the queue, so emptying the queue alone
    // would not remove them.
    rig.feed(stereo(480, [](std::size_t) { return 0.9f; }));  // half a packet of the old subscription
    rig.buffer.setListening(false);
    EXPECT_FALSE(rig.buffer.take()) << "listening off drops the queue";
    rig.buffer.setListening(true);
    // Exactly one packet's worth. Had the old half survived, the packet would open with 0.9 and
    // half of the new sound would be left over.
    rig.feed(stereo(960, [](std::size_t) { return 0.25f; }));
    auto packets = rig.drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(sampleAt(packets[0], 0), AppAudioPCM::convert(0.25f)) << "no remains of the earlier partial packet";
    // Listening on while on also starts afresh.
    rig.feed(ramp(960));
    // Setting the same state again is not a no-op: the packet queued just above is dropped.
    rig.buffer.setListening(true);
    EXPECT_FALSE(rig.buffer.take());
}

TEST(AppAudioSubscriptionBuffer, ClosedForGood) {
    BufferRig rig;
    rig.buffer.setListening(true);
    rig.feed(ramp(960));
    // Closing drops the waiting packet and is final: listening again and feeding more sound brings
    // nothing back.
    rig.buffer.close();
    EXPECT_FALSE(rig.buffer.isOpen());
    EXPECT_FALSE(rig.buffer.take());
    rig.buffer.setListening(true);
    rig.feed(ramp(960));
    EXPECT_FALSE(rig.buffer.take());
}

// ---- A capture's sound --------------------------------------------------------------------------

class CaptureSoundTest : public ::testing::Test {
protected:
    CaptureSoundTest() {
        // The common scene: display 1, and window 9 owned by the application with process 77. The
        // tests refer to these numbers when they choose a source or play a tone.
        content->putDisplay(sim::CaptureContentModel::makeDisplay(1, 640, 360));
        platform::CaptureKit::Window w;
        w.windowID = 9;
        w.title = "플레이어";
        w.frame = {{0, 0}, {320, 180}};
        w.owningApplication = platform::CaptureKit::RunningApplication{77, "Player", "dev.example.player"};
        content->putWindow(w);
        kit.setManualPictures(true);
    }

    // Runs start() to its end on the manual queue, so the capture returned is already started and
    // its streams can be counted at once. A start that fails or hangs is reported here. Listening
    // is still off and must be switched on by the test.
    std::shared_ptr<ScreenCapture> started(const CaptureSource& source, bool systemAudio, bool withCallback = true) {
        ScreenCapture::Services services{queue, kit, encoders, nullptr, &audio};
        ScreenCapture::Callbacks callbacks;
        // Left unset when withCallback is false, which is itself a case: a capture without this
        // callback opens no sound. The lambda holds the fixture's address, so a capture must not
        // signal after the test ends.
        if (withCallback) callbacks.appAudioOutput = [this] { ++wakeups; };
        ScreenCapture::Options options;
        options.systemAudio = systemAudio;
        auto capture = ScreenCapture::make(services, source, options, callbacks);
        auto task = spawn(queue, capture->start());
        queue.runUntilIdle();
        EXPECT_TRUE(task.isFinished() && !task.error());
        return capture;
    }

    std::vector<Bytes> take(ScreenCapture& capture) {
        std::vector<Bytes> out;
        while (auto p = capture.takeAppAudioPacket()) out.push_back(std::move(*p));
        return out;
    }

    // Declared first because the kit, the encoders and the audio take the queue when they are
    // built. Members are destroyed in reverse order, so it also outlives them.
    sim::ManualQueue queue;
    std::shared_ptr<sim::CaptureContentModel> content = std::make_shared<sim::CaptureContentModel>();
    sim::SimCaptureKit kit{queue, content};
    sim::ScriptedVideoEncoderFactory encoders{queue};
    sim::SimAudioCapture audio{queue};
    int wakeups = 0;
};

TEST_F(CaptureSoundTest, WindowHearsItsApplicationWhileListening) {
    auto capture = started(CaptureSource(*content->window(9)), false);
    ASSERT_TRUE(capture->capturesAppAudio());
    // A window's sound is that of its owning application, so the target is process 77 and not
    // window 9.
    ASSERT_EQ(audio.openTargets(), std::vector{platform::AudioCapture::Target::application(77)});
    EXPECT_TRUE(kit.lastStreamConfiguration()->capturesAudio);

    audio.play(77, 1000);
    audio.play(88, 440);  // another application: never heard here
    // A tenth of a second is five packets of sound, so an empty result shows that listening is
    // off, not that too little time passed.
    queue.advance(0.1);
    EXPECT_TRUE(take(*capture).empty()) << "not listening yet";
    EXPECT_EQ(wakeups, 0);

    capture->setAppAudioListening(true);
    queue.advance(0.1);
    auto packets = take(*capture);
    // Five packets fit into 0.1 seconds; asking for four allows for one still incomplete.
    ASSERT_GE(packets.size(), 4u);
    EXPECT_GE(wakeups, 1);
    // The 1 kHz tone: 20 full periods in a packet, so 40 sign changes on the left channel.
    int changes = 0;
    // Compares neighbouring left samples within one packet. A sign change that falls on the
    // packet's edge has no neighbour here, hence the tolerance of one below.
    for (std::size_t i = 1; i < 960; ++i)
        changes += (sampleAt(packets[1], 2 * i) >= 0) != (sampleAt(packets[1], 2 * (i - 1)) >= 0);
    EXPECT_NEAR(changes, 40, 1);

    capture->stopAppAudio();
    EXPECT_FALSE(capture->capturesAppAudio());
    EXPECT_EQ(audio.openStreamCount(), 0u);
    // Listening cannot bring the sound back after stopAppAudio, which has closed the stream; the
    // capture itself still runs until stop().
    capture->setAppAudioListening(true);
    queue.advance(0.1);
    EXPECT_TRUE(take(*capture).empty());
    capture->stop();
    queue.runUntilIdle();
}

TEST_F(CaptureSoundTest, WhichCapturesCarrySound) {
    struct Case {
        const char* name;
        bool window;
        bool systemAudio;
        bool callback;
        bool sound;
    };
    // A window carries sound without the system sound option, a display only with it. The last row
    // is the first without its callback, so the callback alone decides.
    const Case cases[] = {
        {"window", true, false, true, true},
        {"display with system sound", false, true, true, true},
        {"display without system sound", false, false, true, false},
        {"window without a sound callback", true, false, false, false},
    };
    for (const auto& c : cases) {
        auto capture = started(c.window ? CaptureSource(*content->window(9)) : CaptureSource(*content->display(1)),
                               c.systemAudio, c.callback);
        EXPECT_EQ(capture->capturesAppAudio(), c.sound) << c.name;
        EXPECT_EQ(kit.lastStreamConfiguration()->capturesAudio, c.sound) << c.name;
        EXPECT_EQ(audio.openStreamCount(), c.sound ? 1u : 0u) << c.name;
        // Each capture is stopped before the next starts, since the stream count covers the whole
        // simulated computer and has to be back at zero.
        capture->stop();
        queue.runUntilIdle();
        EXPECT_FALSE(capture->capturesAppAudio()) << c.name;
        EXPECT_EQ(audio.openStreamCount(), 0u) << c.name;
    }
}

TEST_F(CaptureSoundTest, SoundThatCannotJoinLeavesThePictureRunning) {
    // Must come before started(), because the sound stream is opened while the capture starts.
    audio.failNextOpen();
    auto capture = started(CaptureSource(*content->window(9)), false);
    // Start still succeeded, as started() checks; the failure shows only in capturesAppAudio, and
    // listening later yields no packets.
    EXPECT_FALSE(capture->capturesAppAudio());
    capture->setAppAudioListening(true);
    EXPECT_FALSE(capture->takeAppAudioPacket());
    EXPECT_EQ(kit.runningStreamCount(), 1u);
    capture->stop();
    queue.runUntilIdle();
}

TEST_F(CaptureSoundTest, DiscardedOutputLetsNoPacketThrough) {
    auto capture = started(CaptureSource(*content->display(1)), true);
    capture->setAppAudioListening(true);
    audio.play(77, 1000);
    // 0.05 seconds hold two and a half packets, so there is sound for the discard to drop.
    queue.advance(0.05);
    capture->discardPendingOutput();
    EXPECT_FALSE(capture->takeAppAudioPacket());
    // More sound plays after the discard with listening never switched off, and still nothing
    // comes out: the discard also shuts out later packets, not only those waiting.
    queue.advance(0.05);
    EXPECT_FALSE(capture->takeAppAudioPacket());
    capture->stop();
    queue.runUntilIdle();
}

}  // namespace
}  // namespace quendrift
