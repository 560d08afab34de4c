#pragma once

// A data channel the viewer opened, over the element's channel: its signals reach the engine's loop,
// which reports them to the observer; messages that arrive before an observer is set wait for it.

#include "platform/webrtc/Engine.hpp"
#include "platform/webrtc/gst/GlibLoop.hpp"
#include "platform/webrtc/gst/GstHolders.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform::webrtc::gst {

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
public:
    GstDataChannel(std::shared_ptr<GlibLoop> loop, GstWebRTCDataChannel* channel);
    ~GstDataChannel() override;

    // Connects the channel's signals; until an observer is set, messages wait for it.
    void start();

    std::string label() const override { return label_; }
    bool ordered() const override { return ordered_; }
    bool negotiated() const override { return negotiated_; }
    std::optional<int> maxPacketLifeTime() const override { return lifetime_; }
    std::optional<int> maxRetransmits() const override { return retransmits_; }

    DataChannelState readyState() const override;
    std::uint64_t bufferedAmount() const override;
    bool send(const DataBuffer& buffer) override;
    void close() override;
    void setObserver(std::weak_ptr<DataChannelObserver> observer) override;

    // The connection closed: the channel reports closed, whatever the element still says.
    void closedByConnection();

private:
    struct Link {
        std::weak_ptr<GstDataChannel> channel;
        std::shared_ptr<GlibLoop> loop;
        template <typename Fn>
        void post(Fn fn) const {
            loop->post([weak = channel, fn = std::move(fn)]() mutable {
                if (auto self = weak.lock()) fn(*self);
            });
        }
    };

    template <typename Fn>
    void post(Fn fn) {
        Link{weak_from_this(), loop_}.post(std::move(fn));
    }

    DataChannelState engineState() const;
    // On the loop: reports the state when it differs from the one reported last.
    void reportState();
    void reportBuffered(std::uint64_t previous);
    void received(DataBuffer message);

    // The element's threads.
    static void stateChanged(GstWebRTCDataChannel*, GParamSpec*, gpointer data);
    static void textReceived(GstWebRTCDataChannel*, const gchar* text, gpointer data);
    static void dataReceived(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);
    static void bufferedLow(GstWebRTCDataChannel*, gpointer data);

    // Messages that arrive before the observer is set wait for it, up to this many.
    static constexpr std::size_t maxWaiting = 256;

    std::shared_ptr<GlibLoop> loop_;
    GObjectRef<GstWebRTCDataChannel> channel_;
    std::vector<gulong> handlers_;
    std::string label_;
    bool ordered_ = true;
    bool negotiated_ = false;
    std::optional<int> lifetime_;
    std::optional<int> retransmits_;
    std::atomic<bool> forcedClosed_{false};
    // On the loop only.
    std::weak_ptr<DataChannelObserver> observer_;
    std::optional<DataChannelState> reported_;
    std::deque<DataBuffer> waiting_;
    std::uint64_t lastBuffered_ = 0;
};

}  // namespace quendrift::platform::webrtc::gst
