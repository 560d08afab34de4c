/*
 * Sound passes through two stages: a converter fills a fixed packet from each accepted buffer, and
 * a queue holds finished packets until they are taken. A subscription number ties the stages
 * together. It is read under the lock before converting and compared again when a packet is
 * queued, so sound begun for an earlier subscription is dropped while conversion itself runs
 * unlocked.
 */
#include "capture/AppAudio.hpp"

#include <cmath>
#include <cstring>

namespace quendrift {

using platform::AudioSampleBuffer;

namespace {

float readFloat(const Bytes& data, std::size_t index) {
    float value;
    // The index counts floats, not bytes. Copying avoids relying on the byte buffer's alignment.
    std::memcpy(&value, data.data() + index * sizeof(float), sizeof(float));
    return value;
}

// The buffer's channel data when it is a form we convert, else nothing.
struct Channels {
    // Both pointers refer to the sample buffer's own data and are valid only while it lives.
    const Bytes* first = nullptr;
    const Bytes* second = nullptr;  // non-interleaved only
};

std::optional<Channels> acceptable(const AudioSampleBuffer& buffer) {
    // Checked first, so the cast and multiplication below never see a negative or huge count.
    if (buffer.sampleCount < 1 || buffer.sampleCount > AppAudioPCM::sampleRate) return std::nullopt;
    if (!buffer.valid || !buffer.dataReady || !buffer.format) return std::nullopt;
    const auto& format = *buffer.format;
    if (!format.linearPCM || !format.isFloat || format.bigEndian || format.bitsPerChannel != 32 ||
        format.sampleRate != AppAudioPCM::sampleRate || format.channelsPerFrame != AppAudioPCM::channels)
        return std::nullopt;
    // Non-interleaved frames count one channel per buffer, 4 bytes; interleaved ones hold both, 8
    // bytes.
    if (format.bytesPerFrame != (format.nonInterleaved ? 4 : 8)) return std::nullopt;
    if (!buffer.buffers) return std::nullopt;
    const auto& buffers = *buffer.buffers;
    // For 480 frames this is 1920 bytes in each of two buffers, or 3840 in one. Spare bytes are
    // allowed and never read.
    const std::size_t needed = std::size_t(buffer.sampleCount) * std::size_t(format.bytesPerFrame);
    const std::size_t count = format.nonInterleaved ? 2 : 1;
    const int channelsEach = format.nonInterleaved ? 1 : 2;
    if (buffers.size() != count) return std::nullopt;
    for (const auto& b : buffers)
        if (b.channels != channelsEach || b.data.empty() || b.data.size() < needed) return std::nullopt;
    return Channels{&buffers[0].data, format.nonInterleaved ? &buffers[1].data : nullptr};
}

}  // namespace

std::int16_t AppAudioPCM::convert(float value) {
    if (!std::isfinite(value)) return 0;
    if (value < -1) return -32768;
    if (value >= 1) return 32767;
    // std::lround rounds halves away from zero.
    if (value < 0) return std::int16_t(std::lround(double(value) * 32768.0));
    // For example, 0.5 gives 16383.5 and rounds to 16384, while -0.5 gives exactly -16384 above.
    return std::int16_t(std::lround(double(value) * 32767.0));
}

void AppAudioPCM::append(const AudioSampleBuffer& buffer, const std::function<void(Bytes)>& publish) {
    const auto channels = acceptable(buffer);
    if (!channels) return;
    const auto frames = std::size_t(buffer.sampleCount);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        float left, right;
        if (channels->second) {
            left = readFloat(*channels->first, frame);
            right = readFloat(*channels->second, frame);
        } else {
            left = readFloat(*channels->first, 2 * frame);
            right = readFloat(*channels->first, 2 * frame + 1);
        }
        packet_[std::size_t(offset_)] = convert(left);
        packet_[std::size_t(offset_) + 1] = convert(right);
        offset_ += 2;
        // Tested after each frame, so one buffer can complete several packets. From an empty
        // start, 1000 frames publish one and leave 40 frames, an offset of 80.
        if (offset_ == int(packet_.size())) {
            Bytes packet(packetBytes);
            // Little-endian on the wire, whatever the host's order.
            for (std::size_t i = 0; i < packet_.size(); ++i) {
                const auto sample = std::uint16_t(packet_[i]);
                packet[2 * i] = std::uint8_t(sample & 0xff);
                packet[2 * i + 1] = std::uint8_t(sample >> 8);
            }
            // Reset before publishing, so the callback already sees an empty accumulator.
            offset_ = 0;
            publish(std::move(packet));
        }
    }
}

bool AppAudioSubscriptionBuffer::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void AppAudioSubscriptionBuffer::setListening(bool on) {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    // Turning listening on again while it is on also takes a new number and drops the queue.
    subscription_ = on ? std::optional<Subscription>(nextSubscription_++) : std::nullopt;
    pending_.clear();
}

void AppAudioSubscriptionBuffer::append(const AudioSampleBuffer& buffer, const std::function<void()>& onAvailable) {
    std::optional<Subscription> subscription;
    {
        std::lock_guard lock(mutex_);
        subscription = subscription_;
    }
    if (!subscription) return;
    // The audio queue notices a new subscription here, so setListening never has to touch the
    // unlocked accumulator.
    if (pcmSubscription_ != subscription) {
        pcm_ = AppAudioPCM();
        pcmSubscription_ = subscription;
    }
    pcm_.append(buffer, [&](Bytes packet) {
        // The offer has released the lock by now, so the callback may call take.
        if (offer(std::move(packet), *subscription) && onAvailable) onAvailable();
    });
}

bool AppAudioSubscriptionBuffer::offer(Bytes packet, Subscription subscription) {
    std::lock_guard lock(mutex_);
    // Listening may have changed since append read the number.
    if (subscription_ != subscription) return false;
    const bool wasEmpty = pending_.empty();
    // Drops the oldest: a seventh packet pushes out the first.
    if (pending_.size() >= maximumQueuedPackets) pending_.pop_front();
    pending_.push_back(std::move(packet));
    return wasEmpty;
}

// Since onAvailable signals only the change from empty, a consumer should keep taking until
// nothing is returned.
std::optional<Bytes> AppAudioSubscriptionBuffer::take() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    Bytes packet = std::move(pending_.front());
    pending_.pop_front();
    return packet;
}

void AppAudioSubscriptionBuffer::close() {
    std::lock_guard lock(mutex_);
    // Nothing sets this back, and setListening returns early from now on.
    open_ = false;
    subscription_.reset();
    pending_.clear();
}

void AppAudioSubscriptionBuffer::discardAccumulator() {
    pcm_ = AppAudioPCM();
    // Forgetting the number makes the next append start afresh, even for the same subscription.
    pcmSubscription_.reset();
}

}  // namespace quendrift
