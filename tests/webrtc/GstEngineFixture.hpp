#pragma once

// What the GStreamer engine's tests share: the agent's end driven as the host peer drives it, against a
// viewer of the engine's own kind (WebrtcbinViewer), with a recorder of what the engine reported.

#include "platform/sim/TestPicture.hpp"
#include "platform/webrtc/gst/GstEngine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quendrift::gsttests {

namespace rtc = platform::webrtc;
namespace gst = platform::webrtc::gst;
using namespace std::chrono_literals;

// What the engine reported, in order, with the threads it reported on.
class Recorder final : public rtc::PeerConnectionObserver,
                       public rtc::DataChannelObserver,
                       public std::enable_shared_from_this<Recorder> {
public:
    void onSelectedCandidatePairChanged(rtc::PeerConnection&, const rtc::IceCandidate& local,
                                        const rtc::IceCandidate& remote) override {
        record("pair", [&] { pair = {local.sdp, remote.sdp}; });
    }
    void onIceConnectionStateChange(rtc::PeerConnection&, rtc::IceConnectionState state) override {
        record("ice:" + std::to_string(int(state)));
    }
    void onIceGatheringStateChange(rtc::PeerConnection&, rtc::IceGatheringState state) override {
        record("gathering:" + std::to_string(int(state)));
    }
    void onIceCandidate(rtc::PeerConnection&, const rtc::IceCandidate& candidate) override {
        record("candidate", [&] { candidates.push_back(candidate.sdp); });
    }
    void onDataChannel(rtc::PeerConnection&, std::shared_ptr<rtc::DataChannel> channel) override {
        channel->setObserver(weak_from_this());
        record("channel:" + channel->label(), [&] { channels.push_back(channel); });
    }
    void onStateChange(rtc::DataChannel& channel) override {
        record("state:" + channel.label() + ":" + std::to_string(int(channel.readyState())));
    }
    void onBufferedAmountChange(rtc::DataChannel& channel, std::uint64_t) override {
        record("buffered:" + channel.label());
    }
    void onMessage(rtc::DataChannel& channel, const rtc::DataBuffer& buffer) override {
        record("message:" + channel.label(),
               [&] { messages.push_back(std::string(buffer.data.begin(), buffer.data.end())); });
    }

    // Waits (really) until the condition, evaluated under the recorder's lock, holds.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, condition);
    }
    bool saw(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::ptrdiff_t indexOf(const std::string& event) const {
        auto found = std::find(events.begin(), events.end(), event);
        return found == events.end() ? -1 : found - events.begin();
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    std::pair<std::string, std::string> pair;
    std::vector<std::string> candidates;
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
    std::vector<std::string> messages;

private:
    void record(std::string event, const std::function<void()>& also = {}) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        threads.push_back(std::this_thread::get_id());
        if (also) also();
        changed.notify_all();
    }
};

template <typename T>
T awaited(std::future<T> future) {
    if (future.wait_for(15s) != std::future_status::ready) throw std::runtime_error("the engine did not complete");
    return future.get();
}

// The agent's end, driven as the host peer drives it.
struct Answerer {
    explicit Answerer(const std::string& address = "127.0.0.1", rtc::FactoryOptions options = {},
                      rtc::Configuration configuration = {})
        : configuration(std::move(configuration)),
          engine(gst::GstEngine::make({std::vector<std::string>{address}})),
          factory(engine->makeFactory(options)) {}
    // Closed here, as the host peer closes it before letting it go: a connection released unclosed is
    // closed by whichever thread drops the last reference, perhaps the engine's own while it reports,
    // and the test could end while its pipeline still stops.
    ~Answerer() { connection->close(); }

    rtc::Configuration configuration;
    std::shared_ptr<gst::GstEngine> engine;
    std::shared_ptr<rtc::PeerConnectionFactory> factory;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<rtc::VideoSource> source = factory->makeScreenCastVideoSource();
    std::shared_ptr<rtc::PeerConnection> connection = factory->makePeerConnection(configuration, recorder);
    std::shared_ptr<rtc::RtpSender> sender;

    std::optional<std::string> setRemote(const std::string& offer) {
        std::promise<std::optional<std::string>> done;
        connection->setRemoteDescription({rtc::SdpType::offer, offer},
                                         [&](std::optional<std::string> error) { done.set_value(error); });
        return awaited(done.get_future());
    }

    // The answer with the candidates gathered, as the host peer sends it.
    std::string answer(const std::string& offer) {
        sender = connection->addTrack(factory->makeVideoTrack(source, "screen"), {"quendrift"});
        if (!sender) throw std::runtime_error("no sender");
        if (auto error = setRemote(offer)) throw std::runtime_error("remote description refused: " + *error);
        for (const auto& transceiver : connection->transceivers()) {
            if (auto error = transceiver->setCodecPreferences(factory->senderCapabilities(rtc::MediaKind::video)))
                throw std::runtime_error(*error);
        }
        std::promise<std::optional<rtc::SessionDescription>> made;
        connection->createAnswer([&](std::optional<rtc::SessionDescription> answer, std::string) { made.set_value(answer); });
        auto answer = awaited(made.get_future());
        if (!answer) throw std::runtime_error("no answer");
        std::promise<std::optional<std::string>> set;
        connection->setLocalDescription(*answer, [&](std::optional<std::string> error) { set.set_value(error); });
        if (auto error = awaited(set.get_future())) throw std::runtime_error(*error);
        if (!recorder->waitFor([&] { return recorder->saw("gathering:2"); })) throw std::runtime_error("no gathering");
        return connection->localDescription()->sdp;
    }

    void sendPicture(std::uint32_t frame, int width = 320, int height = 240) {
        auto pixels = std::make_shared<platform::PixelBuffer>(width, height);
        sim::TestPicture::render(*pixels, 7, frame);
        rtc::VideoFrame video;
        video.pixels = pixels;
        video.timestampNs = std::int64_t(frame) * 33'333'334;
        source->capture(std::move(video));
    }

    rtc::StatisticsReport statistics() {
        std::promise<rtc::StatisticsReport> report;
        connection->statisticsForSender(sender, [&](rtc::StatisticsReport r) { report.set_value(std::move(r)); });
        return awaited(report.get_future());
    }
};

class GstEngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = gst::GstEngine::missingElement())
            GTEST_SKIP() << "GStreamer lacks " << *missing << " (scripts/setup installs it)";
    }
};

}  // namespace quendrift::gsttests
