/*
 * Sorts the data channels a viewer opens into one control slot and one app-audio slot, and closes
 * those that fit neither. The kind given at construction fixes the control label and the message
 * limit. `take` fills the slots, and the senders and state queries work on whatever they hold.
 * Closing a channel leaves it in its slot; `release` is what empties both, so until then a second
 * channel for the same role is refused.
 */
#include "webrtc/PeerChannels.hpp"

#include "transport/Peer.hpp"
#include "webrtc/RTCAppAudioWire.hpp"
#include "webrtc/limits.hpp"

namespace quendrift {

namespace rtc = platform::webrtc;

namespace {

std::string labelOf(PeerChannels::Kind kind) {
    switch (kind) {
        case PeerChannels::Kind::directProbe:
            return "quendrift-readiness";
        case PeerChannels::Kind::browserGuest:
            return "quendrift-guest";
        case PeerChannels::Kind::phone:
            break;
    }
    return "quendrift-control";
}

bool isOpen(const std::shared_ptr<rtc::DataChannel>& channel) {
    return channel && channel->readyState() == rtc::DataChannelState::open;
}

}  // namespace

PeerChannels::PeerChannels(Kind kind)
    : controlLabel_(labelOf(kind)),
      messageLimit_(kind == Kind::phone ? webrtcLimits::phoneControlMessageBytes
                                        : webrtcLimits::guestControlMessageBytes) {}

PeerChannels::Taken PeerChannels::take(const std::shared_ptr<rtc::DataChannel>& channel, bool appAudioAllowed) {
    // A channel with the app-audio label is settled in this branch: if it fails a check it is
    // closed and never reaches the control test below.
    if (channel->label() == RTCAppAudioWire::label) {
        // The engine reports no retransmission limit as none at all.
        bool fits = appAudioAllowed && !appAudio_ && !channel->ordered() && !channel->negotiated() &&
                    channel->maxPacketLifeTime() == RTCAppAudioWire::lifeTimeMilliseconds &&
                    (!channel->maxRetransmits() || *channel->maxRetransmits() == 65535);
        if (!fits) {
            channel->close();
            return Taken::refused;
        }
        appAudio_ = channel;
        return Taken::appAudio;
    }
    if (control_ || channel->label() != controlLabel_) {
        channel->close();
        return Taken::refused;
    }
    control_ = channel;
    return Taken::control;
}

bool PeerChannels::controlOpen() const { return isOpen(control_); }

bool PeerChannels::appAudioOpen() const { return isOpen(appAudio_); }

bool PeerChannels::appAudioIdle() const { return isOpen(appAudio_) && appAudio_->bufferedAmount() == 0; }

bool PeerChannels::sendControl(const Json& message) {
    if (!controlOpen()) return false;
    std::string text;
    // Serialising can throw; the caller gets false instead of an exception.
    try {
        text = compactJson(message);
    } catch (...) {
        return false;
    }
    return control_->send(rtc::DataBuffer{Bytes(text.begin(), text.end()), false});
}

bool PeerChannels::sendAppAudio(Bytes frame) {
    if (!appAudio_) return false;
    return appAudio_->send(rtc::DataBuffer{std::move(frame), true});
}

void PeerChannels::closeControl() {
    if (control_) control_->close();
}

void PeerChannels::closeAppAudio() {
    if (appAudio_) appAudio_->close();
}

// Passes on only the bytes, so the binary flag and the kind's size limit are for `fits` to check
// beforehand.
std::optional<Json> PeerChannels::read(const rtc::DataBuffer& buffer) {
    // The LAN road's rules: an object, nested no deeper than its limit, so that copying or comparing it
    // never recurses without bound.
    return Peer::controlMessage(ByteView(buffer.data));
}

// Moving from a shared pointer leaves it null, so `hasControl` is false afterwards.
PeerChannels::Released PeerChannels::release() { return {std::move(control_), std::move(appAudio_)}; }

}  // namespace quendrift
