/*
 * Plays the part of a video encoder by producing small made-up samples whose results, delays and
 * failures a test scripts in advance. The factory and its encoders share one Shared object: the
 * factory's setters write the script there, and the encoders read it and log their settings and
 * submissions in a session record. encodeFrame() takes the next scripted outcome, answers a
 * refusal directly and passes other outcomes to emit(), which holds them, delays them or queues
 * them at once. Handlers run on the outputs serial queue, not inside encodeFrame().
 */
#include "platform/sim/ScriptedVideoEncoder.hpp"

#include "platform/SerialQueue.hpp"

#include <atomic>
#include <functional>

namespace quendrift::sim {

using platform::VideoCodec;
using platform::VideoEncoder;
using Factory = ScriptedVideoEncoderFactory;

namespace {
// Statuses of the scripted sessions.
constexpr int statusCodecRefused = -12908;
constexpr int statusInvalidated = -12903;
}  // namespace

// Held by shared_ptr, so encoders keep working after their factory is gone. The main queue is a
// plain reference and must outlive them. The mutex guards the fields declared after it.
struct Factory::Shared {
    explicit Shared(MainQueue& m) : main(m), outputs(m.makeSerialQueue("dev.quendrift.sim-video-encoder")) {}

    MainQueue& main;
    std::shared_ptr<SerialQueue> outputs;

    mutable std::mutex mutex;
    std::set<VideoCodec> refused;
    int referenceBufferStatus = 0;
    int prepareStatus = 0;
    std::deque<Outcome> outcomes;
    bool hold = false;
    std::deque<std::function<void()>> held;
    double encodingTime = 0;
    double busyUntil = 0;  // when the encoder is done with the pictures it has
    std::vector<SessionRecord> sessions;

    // Runs fn as an output of the encoder, now or when held outputs are released.
    void emit(std::function<void()> fn) {
        double delay = 0;
        {
            std::lock_guard lock(mutex);
            // Held outputs bypass the timing below and leave only through releaseHeldOutputs(),
            // even if holding is switched off before that.
            if (hold) {
                held.push_back(std::move(fn));
                return;
            }
            if (encodingTime > 0) {
                // One picture after the other, each taking encodingTime of the main queue's clock.
                const double now = main.now();
                // With an encodingTime of 0.01 and two pictures submitted at 1000, busyUntil
                // becomes 1000.01 and then 1000.02, so the delays are 0.01 and 0.02. After an idle
                // time, counting starts again from now.
                busyUntil = std::max(busyUntil, now) + encodingTime;
                delay = busyUntil - now;
            }
        }
        // The timer passes the output on to the serial queue, so handlers run there whether or not
        // they were delayed.
        if (delay > 0)
            main.after(delay, [outputs = outputs, fn = std::move(fn)]() mutable { outputs->async(std::move(fn)); });
        else
            outputs->async(std::move(fn));
    }

    // Runs f on one session's record with the lock held. f must not lock the mutex again, because
    // std::mutex is not recursive.
    template <class F>
    auto withRecord(std::size_t index, F f) {
        std::lock_guard lock(mutex);
        return f(sessions[index]);
    }
};

namespace {

Bytes slice(VideoCodec codec, bool key, std::uint64_t pts) {
    Bytes unit;
    if (codec == VideoCodec::hevc)
        unit = {std::uint8_t((key ? 19 : 1) << 1), 0x01};
    else
        unit = {std::uint8_t(key ? 0x65 : 0x41)};
    for (int shift = 56; shift >= 0; shift -= 8) unit.push_back(std::uint8_t(pts >> shift));
    Bytes data;
    const auto n = std::uint32_t(unit.size());
    data = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    data.insert(data.end(), unit.begin(), unit.end());
    return data;
}

// Fixed bytes, the same for each sample of a codec: three sets for HEVC, two otherwise.
std::vector<Bytes> parameterSets(VideoCodec codec) {
    if (codec == VideoCodec::hevc) return {{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}};
    return {{0x67, 0x42, 0xc0, 0x1f}, {0x68, 0xce, 0x3c, 0x80}};
}

class ScriptedVideoEncoder final : public VideoEncoder {
public:
    ScriptedVideoEncoder(std::shared_ptr<Factory::Shared> shared, std::size_t index, VideoCodec codec)
        : shared_(std::move(shared)), index_(index), codec_(codec) {}

    int setRealTime(bool on) override {
        return record([&](Factory::SessionRecord& r) { r.realTime = on; });
    }
    int setAllowFrameReordering(bool allowed) override {
        return record([&](Factory::SessionRecord& r) { r.allowFrameReordering = allowed; });
    }
    int setProfileLevel(ProfileLevel level) override {
        return record([&](Factory::SessionRecord& r) { r.profileLevel = level; });
    }
    int setExpectedFrameRate(double fps) override {
        return record([&](Factory::SessionRecord& r) { r.expectedFrameRate = fps; });
    }
    int setMaxKeyFrameIntervalDuration(double seconds) override {
        return record([&](Factory::SessionRecord& r) { r.maxKeyFrameInterval = seconds; });
    }
    int setAverageBitRate(std::int64_t bps) override {
        return record([&](Factory::SessionRecord& r) { r.averageBitRates.push_back(bps); });
    }
    int setReferenceBufferCount(int count) override {
        // record() locks and unlocks by itself, so the lock below must come after it. The count is
        // recorded even when the scripted status reports a failure.
        record([&](Factory::SessionRecord& r) { r.referenceBufferCount = count; });
        std::lock_guard lock(shared_->mutex);
        return shared_->referenceBufferStatus;
    }
    int prepareToEncodeFrames() override {
        std::lock_guard lock(shared_->mutex);
        // A scripted failure leaves the session unprepared, and encodeFrame() then turns pictures
        // away.
        if (shared_->prepareStatus != 0) return shared_->prepareStatus;
        shared_->sessions[index_].prepared = true;
        return 0;
    }

    int encodeFrame(platform::PixelBufferRef image, std::uint64_t pts, bool forceKey, OutputHandler handler) override {
        // With no outcome queued, the picture is encoded normally.
        Factory::Outcome outcome{Factory::Outcome::Encode{}};
        {
            std::lock_guard lock(shared_->mutex);
            auto& r = shared_->sessions[index_];
            if (r.invalidated || !r.prepared) return statusInvalidated;
            // Logged before the outcome is applied, so refused pictures appear among the
            // submissions too.
            r.submissions.push_back({pts, forceKey, image});
            if (!shared_->outcomes.empty()) {
                outcome = std::move(shared_->outcomes.front());
                shared_->outcomes.pop_front();
            }
        }
        if (auto* refuse = std::get_if<Factory::Outcome::Refuse>(&outcome.what)) return refuse->status;
        // A refused picture has returned above without touching first_, so the first one accepted
        // after it is still a key picture.
        const bool key = forceKey || first_;
        first_ = false;
        auto alive = alive_;
        // The output carries its own copies of what it needs, so it can run after the encoder
        // object has been destroyed.
        shared_->emit([alive, handler = std::move(handler), outcome = std::move(outcome), codec = codec_, key, pts] {
            if (!*alive) return;  // invalidated meanwhile: pending pictures are dropped silently
            std::visit(
                [&](auto& what) {
                    using T = std::decay_t<decltype(what)>;
                    if constexpr (std::is_same_v<T, Factory::Outcome::Encode>) {
                        EncodedSample sample;
                        sample.data = slice(codec, key, pts);
                        // The 4 is the size of the length prefix that slice() writes; the two must
                        // change together.
                        sample.format = FormatDescription{codec, parameterSets(codec), 4};
                        sample.notSync = !key;
                        handler(0, false, std::move(sample));
                    } else if constexpr (std::is_same_v<T, Factory::Outcome::Drop>) {
                        handler(0, true, std::nullopt);
                    } else if constexpr (std::is_same_v<T, Factory::Outcome::Fail>) {
                        handler(what.status, false, std::nullopt);
                    } else if constexpr (std::is_same_v<T, Factory::Outcome::Custom>) {
                        handler(0, false, what.sample);
                    }
                },
                outcome.what);
        });
        return 0;
    }

    void invalidate() override {
        *alive_ = false;
        // The two marks do different work: alive_ silences outputs already on their way, while the
        // record makes encodeFrame() reject new pictures.
        record([](Factory::SessionRecord& r) { r.invalidated = true; });
    }

private:
    template <class F>
    int record(F f) {
        shared_->withRecord(index_, f);
        return 0;
    }

    std::shared_ptr<Factory::Shared> shared_;
    std::size_t index_;
    VideoCodec codec_;
    bool first_ = true;
    // Cleared by invalidate(); outputs still queued then are dropped.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

Factory::ScriptedVideoEncoderFactory(MainQueue& main) : shared_(std::make_shared<Shared>(main)) {}
Factory::~ScriptedVideoEncoderFactory() = default;

void Factory::refuseCodec(VideoCodec codec) {
    std::lock_guard lock(shared_->mutex);
    // Checked when an encoder is made, so existing encoders of this codec carry on.
    shared_->refused.insert(codec);
}

void Factory::setReferenceBufferStatus(int status) {
    std::lock_guard lock(shared_->mutex);
    shared_->referenceBufferStatus = status;
}

void Factory::setPrepareStatus(int status) {
    std::lock_guard lock(shared_->mutex);
    shared_->prepareStatus = status;
}

void Factory::enqueueOutcome(Outcome outcome) {
    std::lock_guard lock(shared_->mutex);
    // All sessions draw from this one queue, one outcome per accepted submission, in the order
    // queued.
    shared_->outcomes.push_back(std::move(outcome));
}

void Factory::setEncodingTime(double seconds) {
    std::lock_guard lock(shared_->mutex);
    shared_->encodingTime = seconds;
}

void Factory::holdOutputs(bool hold) {
    std::lock_guard lock(shared_->mutex);
    shared_->hold = hold;
}

void Factory::releaseHeldOutputs() {
    std::deque<std::function<void()>> held;
    {
        std::lock_guard lock(shared_->mutex);
        // Taken out under the lock and queued without it. The hold setting stays as it is, so
        // later outputs are held again while it is on.
        held.swap(shared_->held);
    }
    for (auto& fn : held) shared_->outputs->async(std::move(fn));
}

std::vector<Factory::SessionRecord> Factory::sessions() const {
    std::lock_guard lock(shared_->mutex);
    // A copy, so the caller can read it without the lock; it does not follow later changes.
    return shared_->sessions;
}

std::size_t Factory::heldOutputCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->held.size();
}

std::shared_ptr<VideoEncoder> Factory::makeEncoder(const Specification& specification) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->refused.count(specification.codec))
        throw platform::VideoEncoderError(statusCodecRefused, "the scripted encoder refuses this codec");
    SessionRecord record;
    record.specification = specification;
    shared_->sessions.push_back(std::move(record));
    // Records are only appended, so this index stays right for the encoder's whole life, even
    // after it is invalidated.
    return std::make_shared<ScriptedVideoEncoder>(shared_, shared_->sessions.size() - 1, specification.codec);
}

}  // namespace quendrift::sim
