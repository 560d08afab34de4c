#pragma once

// A peer connection of the GStreamer engine: answers the viewer's offer through its pipeline, reports
// what the element's threads see to its observer on the engine's loop, and sends the screen's
// pictures through its encoder into the pipeline's video branch. Its parts: the interface's calls and
// the observer's hand-off (GstConnection.cpp), the element's signals (GstConnectionSignals.cpp), the
// video (GstConnectionVideo.cpp).

#include "platform/SerialQueue.hpp"
#include "platform/webrtc/Engine.hpp"
#include "platform/webrtc/StoredRtp.hpp"
#include "platform/webrtc/gst/ConnectionCore.hpp"
#include "platform/webrtc/gst/GlibLoop.hpp"
#include "platform/webrtc/gst/GstDataChannel.hpp"
#include "platform/webrtc/gst/GstEngineRules.hpp"
#include "platform/webrtc/gst/ConnectionPipeline.hpp"
#include "platform/webrtc/gst/GstVideoSource.hpp"
#include "platform/webrtc/gst/VideoOut.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::platform::webrtc::gst {

class GstConnection final : public PeerConnection,
                            public VideoSink,
                            public std::enable_shared_from_this<GstConnection> {
public:
    GstConnection(std::shared_ptr<GlibLoop> loop, Configuration configuration, FactoryOptions options,
                  std::vector<std::string> addresses, std::vector<std::string> sameComputer,
                  std::weak_ptr<PeerConnectionObserver> observer);
    ~GstConnection() override;

    // Makes the pipeline, connects what its elements report and starts it; false when it cannot.
    bool build();

    void setRemoteDescription(SessionDescription description, Completion done) override;
    void createAnswer(std::function<void(std::optional<SessionDescription>, std::string)> done) override;
    void setLocalDescription(SessionDescription description, Completion done) override;
    std::optional<SessionDescription> localDescription() const override;
    std::shared_ptr<RtpSender> addTrack(std::shared_ptr<VideoTrack> track, std::vector<std::string> streamIds) override;
    std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const override;
    void statisticsForSender(std::shared_ptr<RtpSender>, std::function<void(StatisticsReport)> done) override;
    bool setBitrate(std::optional<std::int64_t> minimum, std::optional<std::int64_t> current,
                    std::optional<std::int64_t> maximum) override;
    IceConnectionState iceConnectionState() const override { return iceState_; }
    IceGatheringState iceGatheringState() const override;
    void close() override;

    // The capture's thread: the picture goes to the encoder unless two are already there or on their
    // way (one being encoded, one waiting). An encoder that falls behind loses pictures instead of
    // queueing them: each would come out later than the one before.
    void sendFrame(const VideoFrame& frame) override;

private:
    template <typename Fn>
    void post(Fn fn) {
        std::weak_ptr<GstConnection> weak = weak_from_this();
        loop_->post([weak, fn = std::move(fn)]() mutable {
            if (auto self = weak.lock()) fn(*self);
        });
    }

    bool closed() const;

    // On the loop: calls the observer unless the connection closed. Held across the call, the gate
    // makes close() wait for a report already under way, so none starts after close() returns.
    template <typename Fn>
    void notify(Fn fn) {
        std::lock_guard gate(gate_);
        if (closed_) return;
        if (auto observer = observer_.lock()) fn(*observer);
    }

    std::string midOf(int mline) const;

    // ---- the video (GstConnectionVideo.cpp) ----

    // On the loop, before the answer: our video goes out on the offer's video section, with the
    // offered payload type of the first codec preference the offer has.
    void wireVideo();
    // The encoder's thread: the picture stops counting as on its way once it is in the encoder.
    void encode(const VideoFrame& frame);
    // Without a bandwidth estimator of its own, the engine sends at the highest rate it was allowed:
    // the sender's limit, else the estimate's upper bound, else the current estimate, never below the
    // lower bound. The sender's limit is a cap the estimate's bounds never lift.
    void updateRates();

    // ---- the element's signals (GstConnectionSignals.cpp) ----

    // Connects what the pipeline's elements report, each handed over to the loop.
    void connectSignals();
    void reportIce(IceConnectionState state);
    // The viewer's certificate is not the one its offer named: nothing passes, and the connection
    // reports ICE failed so its owner ends it.
    void refuse();

    // webrtcbin's threads.
    static void iceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
    static void gatheringChanged(GstElement* webrtc, GParamSpec*, gpointer data);
    static void iceChanged(GstElement* webrtc, GParamSpec*, gpointer data);
    static void selectedPair(NiceAgent* agent, guint, guint component, NiceCandidate* local, NiceCandidate* remote,
                             gpointer data);
    static void dataChannel(GstElement*, GObject* object, gpointer data);
    // The DTLS decoder of each transport: its peer certificate is checked against the offer, and
    // nothing it decrypts passes on before the check succeeded.
    static void elementAdded(GstBin*, GstBin*, GstElement* element, gpointer data);
    static void decoderPadAdded(GstElement*, GstPad* pad, gpointer data);
    static void guardPad(GstPad* pad, const CoreRef& core);
    // Inside the DTLS handshake, before it completes.
    static void peerCertificate(GstElement* decoder, GParamSpec*, gpointer data);

    static constexpr std::int64_t defaultBitrate = 2'500'000;

    std::shared_ptr<GlibLoop> loop_;
    const Configuration configuration_;
    const FactoryOptions options_;
    const std::vector<std::string> addresses_;
    const std::vector<std::string> sameComputer_;
    std::weak_ptr<PeerConnectionObserver> observer_;
    CoreRef core_;

    ConnectionPipeline pipeline_;

    mutable std::recursive_mutex gate_;
    bool closed_ = false;

    mutable std::mutex mutex_;
    std::optional<std::string> local_;
    std::vector<IceCandidate> candidates_;
    IceGatheringState gathering_ = IceGatheringState::fresh;
    std::shared_ptr<StoredRtpTransceiver> transceiver_;
    std::shared_ptr<StoredRtpSender> sender_;
    std::vector<std::shared_ptr<GstDataChannel>> channels_;
    std::optional<std::int64_t> minimum_, current_, maximum_;

    std::atomic<IceConnectionState> iceState_{IceConnectionState::fresh};
    std::atomic<bool> connected_{false};
    std::atomic<bool> active_{true};
    std::atomic<std::int64_t> bitrate_{defaultBitrate};
    std::atomic<double> framerate_{30};
    std::atomic<bool> ratesChanged_{false};
    std::atomic<int> pendingFrames_{0};
    // Set on the loop once the members below are: only then do other threads read them.
    std::atomic<bool> videoReady_{false};

    // On the loop only (set before the answer; read afterwards on the capture and encoder threads,
    // which only see them once the video is wired).
    std::vector<OfferedMedia> media_;
    std::shared_ptr<VideoOut> videoOut_;
    CodecInfo codecInfo_;
    std::optional<OfferedCodec> videoCodec_;
    std::unique_ptr<ThreadSerialQueue> encoderQueue_;
    // The encoder's thread only.
    std::unique_ptr<FrameEncoder> encoder_;
};

}  // namespace quendrift::platform::webrtc::gst
