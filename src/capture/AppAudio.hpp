#pragma once

// Sound for the viewer: captured sample buffers become fixed 20 ms packets of interleaved signed 16-bit
// little-endian stereo at 48 kHz (3840 bytes), the one format every transport carries unchanged, and
// wait in a short queue per listening subscription.

#include "platform/AudioCapture.hpp"
#include "platform/Bytes.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace quendrift {

// Builds packets from sample buffers. A partial packet waits for the next buffer, so packets span
// buffer boundaries.
class AppAudioPCM {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    static constexpr int framesPerPacket = 960;
    static constexpr int packetBytes = framesPerPacket * channels * 2;  // the LAN transport refuses any other size

    // Converts one buffer and hands every packet it completes to `publish`, synchronously. A buffer of
    // any other form (not 48 kHz stereo 32-bit little-endian float, interleaved or as two channel
    // buffers; empty or longer than a second; short of data) is ignored whole and leaves the partial
    // packet as it was.
    void append(const platform::AudioSampleBuffer& buffer, const std::function<void(Bytes)>& publish);

    // One float sample as a 16-bit sample: clamped to [-1, 1], scaled by 32768 below zero and 32767
    // from zero up, rounded half away from zero; not a number or infinite: 0.
    static std::int16_t convert(float value);

    int offset() const { return offset_; }

private:
    std::array<std::int16_t, framesPerPacket * channels> packet_{};
    int offset_ = 0;  // index of the next left sample; always even
};

// The packets of one capture's sound between its audio queue and the coordinator. Listening starts a
// new subscription; nothing captured before it (queued packets or a half-filled packet) reaches it.
// Closing is for good.
//
// Threads: append and discardAccumulator on the audio queue only (the accumulator has no lock);
// everything else on any thread. The shared state has a mutex of its own; onAvailable runs outside it.
class AppAudioSubscriptionBuffer {
public:
    // 120 ms of sound: a slow transport loses old sound instead of building delay.
    static constexpr std::size_t maximumQueuedPackets = 6;

    bool isOpen() const;
    void setListening(bool on);
    // Converts one buffer for the current subscription; `onAvailable` runs when the queue goes from
    // empty to not empty. Without a subscription the buffer is ignored unconverted.
    void append(const platform::AudioSampleBuffer& buffer, const std::function<void()>& onAvailable);
    // The oldest packet, or nothing.
    std::optional<Bytes> take();
    void close();
    void discardAccumulator();

private:
    using Subscription = std::uint64_t;
    // Queues a packet of `subscription`; true when the queue was empty before it.
    bool offer(Bytes packet, Subscription subscription);

    mutable std::mutex mutex_;
    bool open_ = true;
    std::optional<Subscription> subscription_;
    std::deque<Bytes> pending_;
    Subscription nextSubscription_ = 1;

    // Audio queue only.
    AppAudioPCM pcm_;
    std::optional<Subscription> pcmSubscription_;
};

}  // namespace quendrift
