/*
 * Wraps one WebRTC data channel of the element so that everything its observer hears comes from
 * the engine's loop. The signal handlers run in the element's threads, copy what they are given
 * and post it through a link that holds the channel weakly, so a report for a destroyed channel is
 * dropped. Sending and closing go straight to the element from the caller's thread. The channel
 * must be owned by a shared_ptr before start() is called, because the links are made from it. The
 * observer, the last reported state and the waiting messages need no lock, since only posted
 * functions touch them.
 */
#include "platform/webrtc/gst/GstDataChannel.hpp"

#include "platform/webrtc/gst/CallbackData.hpp"

#include <string>

namespace quendrift::platform::webrtc::gst {

GstDataChannel::GstDataChannel(std::shared_ptr<GlibLoop> loop, GstWebRTCDataChannel* channel)
    : loop_(std::move(loop)), channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))) {
    gchar* copied = nullptr;
    gboolean ordered = TRUE, negotiated = FALSE;
    gint lifetime = -1, retransmits = -1;
    g_object_get(channel_.get(), "label", &copied, "ordered", &ordered, "negotiated", &negotiated,
                 "max-packet-lifetime", &lifetime, "max-retransmits", &retransmits, nullptr);
    GCharOwned label(copied);
    label_ = label ? label.get() : "";
    ordered_ = ordered;
    negotiated_ = negotiated;
    // The element gives -1 for a limit that is not set, which becomes an absent value. Zero is a
    // real limit, meaning no retransmission at all, and is kept.
    if (lifetime >= 0) lifetime_ = lifetime;
    if (retransmits >= 0) retransmits_ = retransmits;
}

GstDataChannel::~GstDataChannel() {
    // The element's channel can outlive this object, so its handlers are taken off here.
    for (auto id : handlers_) g_signal_handler_disconnect(channel_.get(), id);
}

void GstDataChannel::start() {
    // With a threshold of 0 the low signal comes when the buffer has drained completely.
    g_object_set(channel_.get(), "buffered-amount-low-threshold", guint64(0), nullptr);
    Link link{weak_from_this(), loop_};
    handlers_.push_back(connectSignal(channel_.get(), "notify::ready-state", G_CALLBACK(&GstDataChannel::stateChanged), link));
    handlers_.push_back(connectSignal(channel_.get(), "on-message-string", G_CALLBACK(&GstDataChannel::textReceived), link));
    handlers_.push_back(connectSignal(channel_.get(), "on-message-data", G_CALLBACK(&GstDataChannel::dataReceived), link));
    handlers_.push_back(
        connectSignal(channel_.get(), "on-buffered-amount-low", G_CALLBACK(&GstDataChannel::bufferedLow), link));
}

DataChannelState GstDataChannel::readyState() const {
    // The forced state comes first, because the element may go on saying open after the connection
    // has closed.
    if (forcedClosed_) return DataChannelState::closed;
    return engineState();
}

std::uint64_t GstDataChannel::bufferedAmount() const {
    guint64 amount = 0;
    g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
    return amount;
}

bool GstDataChannel::send(const DataBuffer& buffer) {
    if (readyState() != DataChannelState::open) return false;
    // The amount is read before sending, as the observer is told what was buffered before the
    // change.
    const auto previous = bufferedAmount();
    GErrorOwned error;
    gboolean sent = FALSE;
    if (buffer.binary) {
        GBytesOwned bytes(g_bytes_new(buffer.data.data(), buffer.data.size()));
        sent = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes.get(), outParam(error));
    } else {
        // The buffer's bytes have no terminating zero, which the element's string call needs, so
        // they are copied into a string.
        const std::string text(buffer.data.begin(), buffer.data.end());
        sent = gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), outParam(error));
    }
    if (!sent) return false;
    post([previous](GstDataChannel& self) { self.reportBuffered(previous); });
    return true;
}

void GstDataChannel::close() { gst_webrtc_data_channel_close(channel_.get()); }

void GstDataChannel::setObserver(std::weak_ptr<DataChannelObserver> observer) {
    post([observer = std::move(observer)](GstDataChannel& self) {
        self.observer_ = observer;
        auto held = std::move(self.waiting_);
        // A moved-from deque may still hold something, so it is emptied explicitly. Setting the
        // observer and receiving both run on the loop, so held messages are delivered before later
        // ones.
        self.waiting_.clear();
        if (auto o = self.observer_.lock())
            for (const auto& message : held) o->onMessage(self, message);
    });
}

void GstDataChannel::closedByConnection() {
    // The flag is set at once, so send() fails from now on, while the report waits for its turn on
    // the loop. A second call reports nothing new, because reportState() skips a repeated state.
    forcedClosed_ = true;
    post([](GstDataChannel& self) { self.reportState(); });
}

DataChannelState GstDataChannel::engineState() const {
    GstWebRTCDataChannelState state{};
    g_object_get(channel_.get(), "ready-state", &state, nullptr);
    switch (state) {
        case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::closed;
        default: return DataChannelState::connecting;
    }
}

void GstDataChannel::reportState() {
    const auto state = readyState();
    if (reported_ == state) return;
    reported_ = state;
    if (auto o = observer_.lock()) o->onStateChange(*this);
}

void GstDataChannel::reportBuffered(std::uint64_t previous) {
    if (auto o = observer_.lock()) o->onBufferedAmountChange(*this, previous);
}

void GstDataChannel::received(DataBuffer message) {
    if (forcedClosed_) return;
    if (auto o = observer_.lock()) {
        o->onMessage(*this, message);
    } else if (waiting_.size() < maxWaiting) {
        waiting_.push_back(std::move(message));
    }
}

void GstDataChannel::stateChanged(GstWebRTCDataChannel*, GParamSpec*, gpointer data) {
    signalData<Link>(data).post([](GstDataChannel& self) { self.reportState(); });
}

void GstDataChannel::textReceived(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    DataBuffer message;
    // The text belongs to the signal and may be gone once the handler returns, so it is copied
    // before posting.
    if (text) message.data.assign(text, text + std::char_traits<char>::length(text));
    signalData<Link>(data).post([message = std::move(message)](GstDataChannel& self) mutable {
        self.received(std::move(message));
    });
}

void GstDataChannel::dataReceived(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    DataBuffer message;
    message.binary = true;
    if (bytes) {
        gsize size = 0;
        auto* raw = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
        if (raw) message.data.assign(raw, raw + size);
    }
    signalData<Link>(data).post([message = std::move(message)](GstDataChannel& self) mutable {
        self.received(std::move(message));
    });
}

void GstDataChannel::bufferedLow(GstWebRTCDataChannel*, gpointer data) {
    signalData<Link>(data).post([](GstDataChannel& self) { self.reportBuffered(self.lastBuffered_); });
}

}  // namespace quendrift::platform::webrtc::gst
