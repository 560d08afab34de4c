/*
 * Feeds scripted sine tones and hand-made buffers to open audio streams without any sound
 * hardware. One state object keeps the tones and the streams under a mutex. A timer on the main
 * queue makes a buffer for each tone and one for their sum, and a receiving stream gets its buffer
 * as a job on its own serial queue. Receivers are gathered under the mutex and the jobs posted
 * after it is released. Stream handles and the timer hold the state weakly, so a handle may
 * outlive the simulator.
 */
#include "platform/sim/SimAudioCapture.hpp"

#include "platform/SerialQueue.hpp"

#include <atomic>
#include <cmath>
#include <numbers>
#include <utility>

namespace quendrift::sim {

using platform::AudioCaptureError;
using platform::AudioSampleBuffer;

namespace {

struct Tone {
    double frequency = 0;
    double amplitude = 0;
};

struct OpenStream {
    platform::AudioCapture::Target target;
    std::shared_ptr<SerialQueue> queue;
    platform::AudioCapture::Handler handler;
    platform::AudioCapture::Ended ended;
    std::shared_ptr<std::atomic<bool>> open;  // cleared when the stream stops: queued jobs then do nothing
};

}  // namespace

struct SimAudioCapture::Shared : std::enable_shared_from_this<Shared> {
    explicit Shared(MainQueue& main) : main(main) {}

    MainQueue& main;
    mutable std::mutex mutex;
    std::map<std::int32_t, Tone> tones;
    std::map<std::uint64_t, OpenStream> streams;
    std::uint64_t nextStream = 1;
    std::uint64_t framesPlayed = 0;  // the tones' common clock, in frames
    bool failOpen = false;
    WorkItem ticker;
    bool ended = false;

    // Hands a copy of `buffer` to each open stream of the target; a system stream hears everything.
    void deliver(const Target& target, const AudioSampleBuffer& buffer) {
        std::vector<OpenStream> receivers;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, stream] : streams)
                if (stream.target == target || stream.target.kind == Target::Kind::system)
                    receivers.push_back(stream);
        }
        // One copy serves all receivers. It is needed because the jobs run later, when the
        // caller's buffer may be gone.
        auto shared = std::make_shared<AudioSampleBuffer>(buffer);
        for (auto& receiver : receivers)
            receiver.queue->async([handler = receiver.handler, open = receiver.open, shared] {
                if (*open) handler(*shared);
            });
    }

    // The next 10 ms of every tone; the timer runs while any application plays.
    void tick() {
        std::map<std::int32_t, Tone> playing;
        std::uint64_t start = 0;
        {
            std::lock_guard lock(mutex);
            // Clearing the item records that no tick is waiting. With no tones left the chain ends
            // here, and the next play() starts a new one.
            ticker = WorkItem();
            if (ended || tones.empty()) return;
            playing = tones;
            start = framesPlayed;
            // Advances only while something plays. The third tick starts at frame 960, covers 960
            // to 1439 and begins at t = 0.02 s; going on from the previous count keeps a sine
            // continuous across buffers.
            framesPlayed += framesPerTick;
        }
        std::vector<float> mix(framesPerTick * 2, 0.0f);
        for (auto& [pid, tone] : playing) {
            std::vector<float> samples(framesPerTick * 2);
            for (int frame = 0; frame < framesPerTick; ++frame) {
                const double t = double(start + frame) / 48000.0;
                const auto value = float(tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency * t));
                samples[2 * frame] = samples[2 * frame + 1] = value;
                mix[2 * frame] += value;
                mix[2 * frame + 1] += value;
            }
            deliverOnly(Target::application(pid), AudioSampleBuffer::interleavedFloat(samples.data(), framesPerTick));
        }
        deliverOnly(Target::system(), AudioSampleBuffer::interleavedFloat(mix.data(), framesPerTick));
        schedule();
    }

    // Matches the target exactly, unlike deliver(): a system stream gets the finished mix from
    // tick() and would otherwise hear each tone a second time.
    void deliverOnly(const Target& target, AudioSampleBuffer buffer) {
        std::vector<OpenStream> receivers;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, stream] : streams)
                if (stream.target == target) receivers.push_back(stream);
        }
        auto shared = std::make_shared<AudioSampleBuffer>(std::move(buffer));
        for (auto& receiver : receivers)
            receiver.queue->async([handler = receiver.handler, open = receiver.open, shared] {
                if (*open) handler(*shared);
            });
    }

    void schedule() {
        // The pending timer must not keep the state alive; once that is gone, the callback does
        // nothing.
        std::weak_ptr<Shared> weak = weak_from_this();
        auto item = main.after(double(framesPerTick) / 48000.0, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
        std::lock_guard lock(mutex);
        ticker = item;
    }
};

namespace {

class SimStream final : public platform::AudioCapture::Stream {
public:
    SimStream(std::weak_ptr<SimAudioCapture::Shared> shared, std::uint64_t id, std::shared_ptr<std::atomic<bool>> open)
        : shared_(std::move(shared)), id_(id), open_(std::move(open)) {}
    ~SimStream() override { stop(); }
    // The flag goes first, so jobs already queued skip the handler. Stopping twice, or after end()
    // removed the entry, is harmless because erasing an absent id does nothing.
    void stop() override {
        *open_ = false;
        if (auto shared = shared_.lock()) {
            std::lock_guard lock(shared->mutex);
            shared->streams.erase(id_);
        }
    }

private:
    std::weak_ptr<SimAudioCapture::Shared> shared_;
    std::uint64_t id_;
    std::shared_ptr<std::atomic<bool>> open_;
};

}  // namespace

SimAudioCapture::SimAudioCapture(MainQueue& main) : shared_(std::make_shared<Shared>(main)) {}

SimAudioCapture::~SimAudioCapture() {
    WorkItem ticker;
    {
        std::lock_guard lock(shared_->mutex);
        // A tick that still gets to run sees this and returns without scheduling another.
        shared_->ended = true;
        ticker = shared_->ticker;
    }
    ticker.cancel();
}

void SimAudioCapture::play(std::int32_t processID, double frequency, double amplitude) {
    bool start = false;
    {
        std::lock_guard lock(shared_->mutex);
        // Decided before the tone is stored, as the map is not empty afterwards. After silence()
        // and a quick play() the old tick is still pending; a second chain would advance the
        // tones' clock twice as fast.
        start = shared_->tones.empty() && !shared_->ticker.isPending();
        shared_->tones[processID] = Tone{frequency, amplitude};
    }
    if (start) shared_->schedule();
}

void SimAudioCapture::silence(std::int32_t processID) {
    std::lock_guard lock(shared_->mutex);
    shared_->tones.erase(processID);
}

void SimAudioCapture::deliver(const Target& target, const AudioSampleBuffer& buffer) {
    shared_->deliver(target, buffer);
}

void SimAudioCapture::failNextOpen() {
    std::lock_guard lock(shared_->mutex);
    shared_->failOpen = true;
}

// Leaving the map cuts the streams off from later buffers, but the flag stays set until the queued
// job runs, so buffers queued earlier are still heard before `ended`. A stream its holder stops in
// the meantime gets no `ended`.
void SimAudioCapture::end(const Target& target, const std::string& reason) {
    std::vector<OpenStream> ending;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto it = shared_->streams.begin(); it != shared_->streams.end();) {
            if (it->second.target == target) {
                ending.push_back(it->second);
                it = shared_->streams.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& stream : ending)
        stream.queue->async([ended = stream.ended, open = stream.open, reason] {
            if (*open && ended) ended(reason);
            *open = false;
        });
}

std::size_t SimAudioCapture::openStreamCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->streams.size();
}

std::vector<SimAudioCapture::Target> SimAudioCapture::openTargets() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<Target> targets;
    for (auto& [id, stream] : shared_->streams) targets.push_back(stream.target);
    return targets;
}

std::shared_ptr<platform::AudioCapture::Stream> SimAudioCapture::open(const Target& target,
                                                                      std::shared_ptr<SerialQueue> queue,
                                                                      Handler handler, Ended ended) {
    std::lock_guard lock(shared_->mutex);
    // The exchange uses the failure up, so the following open works again. The throw comes before
    // an id is taken or a stream registered.
    if (std::exchange(shared_->failOpen, false)) throw AudioCaptureError("the simulated sound stream failed");
    const auto id = shared_->nextStream++;
    auto open = std::make_shared<std::atomic<bool>>(true);
    shared_->streams[id] = OpenStream{target, std::move(queue), std::move(handler), std::move(ended), open};
    return std::make_shared<SimStream>(shared_, id, open);
}

}  // namespace quendrift::sim
