/*
 * Runs both ends of a simulated WebRTC session in one process. A factory makes answering
 * connections, each taking the next scripted gathering, and an offerer writes the SDP offer whose
 * session id leads back to it through offererForSession(). Once a connection is attached to the
 * offerer, connect() walks it through the ICE states and opens the channels. Work for observers
 * and encoders goes through run() onto two lazily started threads, whose shared job count lets
 * settle() wait for quiet. mutex_ guards the engine's records, while the threads and the job count
 * have mutexes of their own.
 */
#include "platform/sim/InProcessEngine.hpp"

#include "platform/ffmpeg/FfmpegVideoEncoder.hpp"
#include "platform/sim/InProcessSdp.hpp"
#include "platform/sim/InProcessVideo.hpp"
#include "platform/webrtc/H264FrameEncoderFactory.hpp"
#include "platform/webrtc/SdpText.hpp"

#include <utility>

namespace quendrift::sim {

using namespace platform::webrtc;
using namespace inprocess;

namespace {

// Hands out the simulated sources, tracks and connections. It holds the engine strongly, so the
// engine lives at least as long as its factories.
class SimFactory final : public PeerConnectionFactory {
public:
    SimFactory(std::shared_ptr<InProcessEngine> engine, FactoryOptions options, std::shared_ptr<FrameEncoderFactory> fallback)
        : engine_(std::move(engine)), options_(std::move(options)) {
        // An encoder factory in the options wins over the engine's own. The engine's constructor
        // makes sure that it has one, so senderCapabilities() can dereference the result.
        if (!options_.encoderFactory) options_.encoderFactory = std::move(fallback);
    }

    std::shared_ptr<VideoSource> makeScreenCastVideoSource() override { return std::make_shared<SimVideoSource>(SimVideoSource::Pacing::everyPicture); }
    std::shared_ptr<VideoTrack> makeVideoTrack(std::shared_ptr<VideoSource> source, std::string trackId) override {
        if (!source) return nullptr;
        return std::make_shared<SimVideoTrack>(std::move(source), std::move(trackId));
    }
    std::shared_ptr<PeerConnection> makePeerConnection(const Configuration& configuration,
                                                       std::weak_ptr<PeerConnectionObserver> observer) override;
    std::vector<CodecCapability> senderCapabilities(MediaKind kind) const override {
        if (kind != MediaKind::video) return {};
        return videoCapabilities(*options_.encoderFactory);
    }

private:
    std::shared_ptr<InProcessEngine> engine_;
    FactoryOptions options_;
};

}  // namespace

// ---- the engine ------------------------------------------------------------------------------------

InProcessEngine::InProcessEngine(MainQueue& clock, std::shared_ptr<FrameEncoderFactory> encoders)
    : clock_(clock),
      encoders_(encoders ? std::move(encoders)
                         : std::make_shared<H264FrameEncoderFactory>(std::make_shared<platform::FfmpegVideoEncoderFactory>())) {}

std::shared_ptr<InProcessEngine> InProcessEngine::make(MainQueue& clock, std::shared_ptr<FrameEncoderFactory> encoders) {
    // The constructor is private, which puts it out of reach of make_shared. Shared ownership is
    // required, as makeFactory() and makeOfferer() take pointers to the engine from itself.
    return std::shared_ptr<InProcessEngine>(new InProcessEngine(clock, std::move(encoders)));
}

InProcessEngine::~InProcessEngine() {
    // Both threads are released here, ahead of the members: jobsMutex_ and jobsDone_ are declared
    // after them and would otherwise be destroyed first, while a finishing job still uses them.
    // The engine's thread goes last, so it is still there while the encoder's is released.
    encoderThread_.reset();
    engineThread_.reset();
}

std::shared_ptr<PeerConnectionFactory> InProcessEngine::makeFactory(const FactoryOptions& options) {
    {
        std::lock_guard lock(mutex_);
        // Stored as given, before SimFactory fills in a missing encoder factory.
        lastOptions_ = options;
    }
    return std::make_shared<SimFactory>(shared_from_this(), options, encoders_);
}

InProcessEngine::Gathering InProcessEngine::defaultGathering() {
    Gathering gathering;
    gathering.candidates = {
        {0.0, "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0"},
        {0.2, "candidate:2 1 udp 1686052607 198.51.99.20 50000 typ srflx raddr 192.168.1.20 rport 50000 generation 0"}};
    gathering.completeAt = 0.3;
    return gathering;
}

void InProcessEngine::scriptNextGathering(Gathering gathering) {
    std::lock_guard lock(mutex_);
    // Holds for one connection only; a second call before that connection is made replaces the
    // first.
    nextGathering_ = std::move(gathering);
}

std::vector<std::shared_ptr<InProcessPeerConnection>> InProcessEngine::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void InProcessEngine::forgetConnections() {
    std::lock_guard lock(mutex_);
    // Only the engine's references go. A connection held elsewhere lives on, but
    // offererForSession() no longer finds the offerers made so far. nextSession_ keeps counting,
    // so later ids do not repeat earlier ones.
    connections_.clear();
    connections_.shrink_to_fit();
    offerers_.clear();
    offerers_.shrink_to_fit();
}

FactoryOptions InProcessEngine::lastFactoryOptions() const {
    std::lock_guard lock(mutex_);
    return lastOptions_;
}

// Each thread starts with its first job: a simulated computer whose engine is never asked for a
// connection (most rigs') costs no thread. A job counts as pending until it ran and what it holds was
// released, so that a count of none means neither thread has anything left to do or to let go of; a
// job that queues another counts the new one before its own ends.
void InProcessEngine::run(std::unique_ptr<ThreadSerialQueue>& thread, const char* label, std::function<void()> job) {
    {
        std::lock_guard lock(jobsMutex_);
        // Counted before it is queued, so settle() cannot see zero while a job is on its way to
        // the thread.
        ++pendingJobs_;
    }
    ThreadSerialQueue* queue;
    {
        std::lock_guard lock(threadsMutex_);
        if (!thread) thread = std::make_unique<ThreadSerialQueue>(label);
        queue = thread.get();
    }
    queue->async([this, job = std::move(job)]() mutable {
        // Moves the job into a temporary that dies at the end of this statement, so its captures
        // are released before the count falls. If job A queues B, the count goes 1, 2, then 1 as A
        // ends and 0 as B ends, and only that last step wakes settle().
        std::exchange(job, nullptr)();
        std::lock_guard lock(jobsMutex_);
        if (--pendingJobs_ == 0) jobsDone_.notify_all();
    });
}

void InProcessEngine::onEngineThread(std::function<void()> job) {
    run(engineThread_, "dev.quendrift.test-webrtc", std::move(job));
}

void InProcessEngine::onEncoderThread(std::function<void()> job) {
    run(encoderThread_, "dev.quendrift.test-webrtc.encoder", std::move(job));
}

// Must not be called from a job on either thread, which would wait for its own count to fall. Jobs
// that the virtual clock has yet to queue are not counted.
void InProcessEngine::settle() {
    std::unique_lock lock(jobsMutex_);
    jobsDone_.wait(lock, [&] { return pendingJobs_ == 0; });
}

InProcessEngine::Gathering InProcessEngine::takeGathering() {
    std::lock_guard lock(mutex_);
    auto gathering = nextGathering_ ? *nextGathering_ : defaultGathering();
    // Used up by this call, so the following connection gets the default again unless another is
    // scripted.
    nextGathering_.reset();
    return gathering;
}

void InProcessEngine::registerConnection(std::shared_ptr<InProcessPeerConnection> connection) {
    std::lock_guard lock(mutex_);
    // A strong reference, which keeps the connection alive until forgetConnections() or the end of
    // the engine.
    connections_.push_back(std::move(connection));
}

std::shared_ptr<InProcessEngine::Offerer> InProcessEngine::makeOfferer() { return makeOfferer(OffererOptions{}); }

std::shared_ptr<InProcessEngine::Offerer> InProcessEngine::makeOfferer(OffererOptions options) {
    std::lock_guard lock(mutex_);
    // The counter moves under the mutex, so each offerer gets its own id: 4611686018427387904 for
    // the first, then one more each time.
    auto offerer = std::make_shared<Offerer>(weak_from_this(), std::move(options), std::to_string(nextSession_++));
    // Held weakly: the caller owns the offerer, and the search by session id skips those that are
    // gone.
    offerers_.push_back(offerer);
    return offerer;
}

std::shared_ptr<InProcessEngine::Offerer> InProcessEngine::offererForSession(const std::string& sessionId) const {
    std::lock_guard lock(mutex_);
    for (const auto& weak : offerers_) {
        auto offerer = weak.lock();
        if (offerer && offerer->sessionId() == sessionId) return offerer;
    }
    return nullptr;
}

std::shared_ptr<PeerConnection> SimFactory::makePeerConnection(const Configuration& configuration,
                                                               std::weak_ptr<PeerConnectionObserver> observer) {
    // takeGathering() uses up the scripted gathering here, so scripting has to come before the
    // connection is made.
    auto connection = std::make_shared<InProcessPeerConnection>(engine_, configuration, options_, std::move(observer),
                                                                engine_->takeGathering());
    engine_->registerConnection(connection);
    return connection;
}

// ---- the offerer -----------------------------------------------------------------------------------

InProcessEngine::Offerer::Offerer(std::weak_ptr<InProcessEngine> engine, OffererOptions options, std::string sessionId)
    : engine_(std::move(engine)), options_(std::move(options)), sessionId_(std::move(sessionId)) {}

std::shared_ptr<InProcessDataChannel> InProcessEngine::Offerer::createDataChannel(const std::string& label,
                                                                                 DataChannelInit init) {
    // The channel starts out connecting and has no twin yet. The first one must exist before
    // createOffer(), which writes an application section only when there are channels.
    auto channel = std::make_shared<InProcessDataChannel>(engine_, label, init);
    std::lock_guard lock(mutex_);
    channels_.push_back(channel);
    return channel;
}

std::vector<std::shared_ptr<InProcessDataChannel>> InProcessEngine::Offerer::channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

std::string InProcessEngine::Offerer::createOffer() const {
    std::vector<std::string> out{"v=0", "o=- " + sessionId_ + " 2 IN IP4 127.0.0.1", "s=-", "t=0 0"};
    const bool application = !channels().empty();
    std::string bundle = "a=group:BUNDLE";
    // The bundle line names the sections before they are written, so the numbers are counted here
    // and then again from zero in the same order. Video and channels give "BUNDLE 0 1"; without
    // video the application section is 0.
    int mid = 0;
    if (options_.video) bundle += " " + std::to_string(mid++);
    if (application) bundle += " " + std::to_string(mid++);
    out.push_back(bundle);
    out.push_back("a=msid-semantic: WMS");
    mid = 0;
    bool candidatesWritten = false;
    auto transport = [&] {
        out.push_back("c=IN IP4 0.0.0.0");
        // Bundled sections share one transport, so the candidates go only into whichever section
        // comes first.
        if (!candidatesWritten) {
            for (const auto& candidate : options_.candidates) out.push_back("a=" + candidate);
            candidatesWritten = true;
        }
        // Takes the first four digits of the id, so 4611686018427387904 gives "vw4611".
        out.push_back("a=ice-ufrag:vw" + sessionId_.substr(0, 4));
        out.push_back("a=ice-pwd:viewerpasswordviewerpass");
        out.push_back("a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
        out.push_back("a=setup:actpass");
    };
    if (options_.video) {
        std::string line = "m=video 9 UDP/TLS/RTP/SAVPF";
        // The order of the payload types states the preference; the default codecs give "96 97
        // 98".
        for (const auto& [pt, codec] : options_.videoCodecs) line += " " + std::to_string(pt);
        out.push_back(line);
        transport();
        out.push_back("a=mid:" + std::to_string(mid++));
        out.push_back("a=recvonly");
        out.push_back("a=rtcp-mux");
        for (const auto& [pt, codec] : options_.videoCodecs) {
            out.push_back("a=rtpmap:" + std::to_string(pt) + " " + codec);
            // Compared in lower case, so the default "H264/90000" entries 97 and 98 get format
            // parameters and VP8 at 96 gets none.
            if (asciiLower(codec) == "h264/90000")
                out.push_back("a=fmtp:" + std::to_string(pt) +
                              " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
        }
    }
    if (application) {
        out.push_back("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
        transport();
        out.push_back("a=mid:" + std::to_string(mid++));
        out.push_back("a=sctp-port:5000");
        out.push_back("a=max-message-size:262144");
    }
    return joinSdp(out);
}

void InProcessEngine::Offerer::setAnswer(std::string sdp) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(sdp);
}

std::optional<std::string> InProcessEngine::Offerer::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

void InProcessEngine::Offerer::attach(std::weak_ptr<InProcessPeerConnection> answerer) {
    std::lock_guard lock(mutex_);
    // Held weakly, so connect() throws if the connection has gone by then.
    answerer_ = std::move(answerer);
}

void InProcessEngine::Offerer::connect(std::optional<std::string> local, std::optional<std::string> remote) {
    std::shared_ptr<InProcessPeerConnection> answerer;
    {
        std::lock_guard lock(mutex_);
        // Takes a strong reference and lets the mutex go before calling the connection; channels()
        // below locks the same mutex again.
        answerer = answerer_.lock();
    }
    if (!answerer) throw std::logic_error("InProcessEngine: the offer reached no answering connection");
    if (!local) {
        auto candidates = answerer->localCandidates();
        if (candidates.empty()) throw std::logic_error("InProcessEngine: the answering end gathered no candidate");
        // The first candidate gathered so far, so gathering must have produced one unless the
        // caller names it.
        local = candidates.front();
    }
    if (!remote) {
        if (options_.candidates.empty()) throw std::logic_error("InProcessEngine: the offerer has no candidate");
        remote = options_.candidates.front();
    }
    answerer->scriptIceState(IceConnectionState::checking);
    // The pair is scripted before the connected state, and the channels open last.
    answerer->scriptSelectedPair(*local, *remote);
    answerer->scriptIceState(IceConnectionState::connected);
    answerer->openChannels(channels());
}

void InProcessEngine::Offerer::onVideo(std::function<void(const EncodedImage&)> handler) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier handler. Images that arrived before are not replayed to it, but
    // videoReceived() has them.
    videoHandler_ = std::move(handler);
}

std::vector<EncodedImage> InProcessEngine::Offerer::videoReceived() const {
    std::lock_guard lock(mutex_);
    return video_;
}

void InProcessEngine::Offerer::receiveVideo(const EncodedImage& image) {
    std::function<void(const EncodedImage&)> handler;
    {
        std::lock_guard lock(mutex_);
        video_.push_back(image);
        // Copied out so that it runs without the mutex and may itself call videoReceived() or
        // onVideo(). The image is stored first, so the handler already finds it there.
        handler = videoHandler_;
    }
    if (handler) handler(image);
}

}  // namespace quendrift::sim
