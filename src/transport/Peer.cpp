#include "transport/Peer.hpp"

#include "transport/LanPacket.hpp"
#include "transport/limits.hpp"

#include <cmath>

namespace quendrift {

using platform::Connection;

namespace {

// Compact JSON text. Invalid UTF-8 in a string (a system text, a name) is written as U+FFFD rather
// than dropping the message: a caller that counts it as sent, or a "paired" after the device was
// saved, must reach the viewer.
std::optional<Bytes> controlPacket(const Json& message) {
    try {
        return LanPacket::frame(LanPacket::Type::control,
                                asBytes(message.dump(-1, ' ', false, Json::error_handler_t::replace)));
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

struct NestedTooDeep {};

// The control message in `text`: a JSON object nested at most maxControlNesting levels deep.
std::optional<Json> parseControl(Bytes::const_iterator first, Bytes::const_iterator last) {
    auto limitNesting = [](int enclosing, Json::parse_event_t event, Json&) {
        bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && enclosing >= lanLimits::maxControlNesting) throw NestedTooDeep{};
        return true;
    };
    try {
        Json message = Json::parse(first, last, limitNesting);
        if (message.is_object()) return message;
    } catch (const Json::exception&) {
    } catch (const NestedTooDeep&) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<Json> Peer::controlMessage(ByteView text) {
    Bytes bytes(text.begin(), text.end());
    return parseControl(bytes.begin(), bytes.end());
}

std::shared_ptr<Peer> Peer::make(MainQueue& queue, std::shared_ptr<Connection> connection, MessageHandler onMessage,
                                 CloseHandler onClose) {
    return std::shared_ptr<Peer>(new Peer(queue, std::move(connection), std::move(onMessage), std::move(onClose)));
}

Peer::Peer(MainQueue& queue, std::shared_ptr<Connection> connection, MessageHandler onMessage, CloseHandler onClose)
    : queue_(queue),
      connection_(std::move(connection)),
      onMessage_(std::move(onMessage)),
      onClose_(std::move(onClose)),
      id_(Uuid::random()) {}

void Peer::start() {
    if (closed_) return;
    connection_->setStateHandler([weak = weak_from_this()](Connection::State state, const auto&) {
        if (auto self = weak.lock()) self->stateChanged(state);
    });
    deadline(lanLimits::startDeadline);
    handshakeTimer_ = queue_.after(lanLimits::handshakeDeadline, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close(true);
    });
    connection_->setSendBacklogLimit(lanLimits::maxSendBacklog);
    connection_->start();
}

void Peer::stateChanged(Connection::State state) {
    switch (state) {
        case Connection::State::ready:
            handshakeTimer_.cancel();
            if (!closed_ && !ending_) readControls();
            break;
        case Connection::State::waiting:
        case Connection::State::failed:
        case Connection::State::cancelled: close(false); break;
        case Connection::State::setup:
        case Connection::State::preparing: break;
    }
}

void Peer::readControls() {
    if (reading_) return;  // exactly one read outstanding
    reading_ = true;
    connection_->receive(lanLimits::readChunk, [weak = weak_from_this()](Bytes content, bool isComplete,
                                                                         const auto& error) {
        if (auto self = weak.lock()) self->received(std::move(content), isComplete, error);
    });
}

void Peer::received(Bytes content, bool isComplete, const std::optional<platform::NetworkError>& error) {
    reading_ = false;
    if (closed_ || ending_) return;
    if (error) {
        close(false);
        return;
    }
    controls_.insert(controls_.end(), content.begin(), content.end());
    drainControls(content.empty() || isComplete);
}

// Hands complete control packets to onMessage, at most messagesPerTurn of them, then either continues
// in a later turn, closes at the end of the stream, or reads again.
void Peer::drainControls(bool complete) {
    auto self = shared_from_this();  // onMessage may make the owner let go of this peer
    int passes = 0;
    for (;;) {
        if (closed_) return;
        if (ending_ || passes == lanLimits::messagesPerTurn || controls_.size() < 4) break;
        std::uint32_t length = LanPacket::readLength(controls_);
        if (length < lanLimits::minControlLength || length > lanLimits::maxControlLength) {
            close(true);
            return;
        }
        if (controls_.size() < std::size_t(length) + 4) break;
        if (controls_[4] != static_cast<std::uint8_t>(LanPacket::Type::control)) {
            close(true);
            return;
        }
        auto message = parseControl(controls_.begin() + LanPacket::headerBytes, controls_.begin() + 4 + length);
        if (!message) {
            close(true);
            return;
        }
        controls_.erase(controls_.begin(), controls_.begin() + 4 + length);
        ++passes;
        if (onMessage_) onMessage_(self, *message);
    }
    if (ending_) return;
    if (passes == lanLimits::messagesPerTurn && controls_.size() >= 4) {
        queue_.post([weak = weak_from_this(), complete] {
            if (auto peer = weak.lock()) peer->drainControls(complete);
        });
    } else if (complete) {
        close(false);  // bytes of an incomplete packet are dropped with the stream
    } else {
        readControls();
    }
}

void Peer::json(const Json& message) {
    if (closed_ || ending_) return;
    write(controlPacket(message), nullptr);
}

static_assert(LanPacket::videoPacketHeaderBytes == EncodedFrame::headroom,
              "an encoded frame keeps exactly the room of a video packet's header in front");

void Peer::video(std::uint32_t sequence, EncodedFrame frame, Completion completion) {
    if (closed_ || ending_) return;
    write(LanPacket::videoInPlace(sequence, frame.timestamp, frame.key, std::move(frame.buffer)), std::move(completion));
}

void Peer::appAudio(ByteView pcm, Completion completion) {
    if (!abilities_.appAudio || pcm.size() != lanLimits::appAudioPacketBytes || closed_ || ending_) {
        if (completion) completion();
        return;
    }
    write(LanPacket::frame(LanPacket::Type::appAudio, pcm), std::move(completion));
}

// Sends one packet unless the peer is closed or ending. A packet too large to frame (over 4 GiB, which
// the agent never makes) is dropped, and its completion runs so that the caller's count stays right.
void Peer::write(std::optional<Bytes> packet, Completion completion) {
    if (closed_ || ending_) return;
    if (!packet) {
        if (completion) completion();
        return;
    }
    transmit(std::move(*packet), false, std::move(completion));
}

void Peer::transmit(Bytes packet, bool isFinal, Completion completion) {
    connection_->send(std::move(packet), isFinal,
                      [weak = weak_from_this(), completion = std::move(completion)](const auto& error) {
                          if (error)
                              if (auto self = weak.lock()) self->close(false);
                          if (completion) completion();
                      });
}

void Peer::finish(const Json& message) {
    if (closed_ || ending_) return;
    auto packet = controlPacket(message);
    if (!packet) return;
    ending_ = true;
    armTimer(lanLimits::finishGrace);
    transmit(std::move(*packet), true, nullptr);
}

// An ending connection keeps its grace: nothing the viewer or the coordinator does postpones the close.
void Peer::deadline(double seconds) {
    if (closed_ || ending_) return;
    if (abilities_.videoProfile.desktop) sampleRoundTrip();
    armTimer(seconds);
}

void Peer::armTimer(double seconds) {
    timer_.cancel();
    timer_ = queue_.after(seconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close(false);
    });
}

// Each call closes one measurement interval and opens the next: the first only opens one.
void Peer::sampleRoundTrip() {
    if (measuring_) {
        connection_->smoothedRoundTrip([weak = weak_from_this()](std::optional<double> seconds) {
            auto self = weak.lock();
            if (!self || !seconds || !std::isfinite(*seconds)) return;
            if (*seconds >= lanLimits::minTransportRTT && *seconds <= lanLimits::maxTransportRTT)
                self->transportRTT_ = *seconds;
        });
    }
    measuring_ = true;
}

void Peer::close(bool immediately) {
    if (closed_) return;
    auto self = shared_from_this();  // onClose may make the owner let go of this peer
    closed_ = true;
    timer_.cancel();
    handshakeTimer_.cancel();
    connection_->setStateHandler(nullptr);
    if (immediately) connection_->forceCancel();
    else connection_->cancel();
    auto onClose = std::move(onClose_);  // runs once
    onClose_ = nullptr;
    if (onClose) onClose(self);
}

}  // namespace quendrift
