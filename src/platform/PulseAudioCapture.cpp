/*
 * Records the default output or one process's sound through PulseAudio's threaded main loop, as 48
 * kHz stereo floats. Once the context is ready, a system target opens its record stream directly;
 * an application target first goes through the list of sink inputs, matched by process id, and
 * then the sink that input plays on. Samples arrive on the library's thread and reach the handler
 * as jobs on the caller's queue. start() comes first, and stop() may be repeated.
 */
#include "platform/PulseAudioCapture.hpp"

#include "platform/Log.hpp"
#include "platform/SerialQueue.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace quendrift::platform {

namespace {

const Log& log() {
    static const Log instance("app-audio");
    return instance;
}

constexpr int sampleRate = 48000;
constexpr int channels = 2;
// Two 4-byte floats make 8 bytes, so 20 ms is 48000 / 50 = 960 frames, or 7680 bytes.
constexpr std::size_t bytesPerFrame = channels * sizeof(float);
// The server hands over 20 ms at a time, the size of the packets made from it.
constexpr std::uint32_t fragmentBytes = sampleRate / 50 * bytesPerFrame;
// No buffer handed on holds more than a second of sound.
constexpr std::size_t maximumFramesPerBuffer = sampleRate;

struct MainLoopDeleter {
    void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};

// Where samples go: the handler, until the stream stops. Shared with the jobs already queued.
struct Delivery {
    std::shared_ptr<SerialQueue> queue;
    AudioCapture::Handler handler;
    // Atomic because stop() sets it from its caller's thread while the library's thread and the
    // queue's jobs read it.
    std::atomic<bool> stopped{false};
};

class PulseStream final : public AudioCapture::Stream {
public:
    PulseStream(AudioCapture::Target target, std::shared_ptr<Delivery> delivery)
        : target_(target), delivery_(std::move(delivery)) {}
    ~PulseStream() override { stop(); }

    // Called once, before anything else; throws when the library cannot even start.
    void start(const std::optional<std::string>& server) {
        loop_.reset(pa_threaded_mainloop_new());
        if (!loop_) throw AudioCaptureError("the sound client's main loop could not be made");
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "Quendrift");
        if (!context_) throw AudioCaptureError("the sound client could not be made");
        pa_context_set_state_callback(context_, &PulseStream::contextState, this);
        // Without a server name the library picks its default one, and the flag keeps it from
        // launching a server itself.
        if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            // The reason is copied out first, because the error code is read from the context
            // released on the next line.
            const std::string reason = pa_strerror(pa_context_errno(context_));
            pa_context_unref(context_);
            context_ = nullptr;
            log().error("No sound server: ", reason);
            return;  // silent, as when the server goes away later
        }
        // The thread starts last: until then no callback can run, so the setup above needs no
        // lock.
        if (pa_threaded_mainloop_start(loop_.get()) < 0) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
            throw AudioCaptureError("the sound client's thread could not start");
        }
        running_ = true;
    }

    void stop() override {
        // The destructor calls stop() again after an explicit call; whoever comes second finds no
        // loop and returns.
        std::lock_guard guard(stopMutex_);
        // Set before the teardown, so jobs already waiting in the queue skip the handler.
        delivery_->stopped = true;
        if (!loop_) return;
        if (running_) {
            // Holding the loop's lock keeps callbacks from running while the stream and context
            // are closed.
            pa_threaded_mainloop_lock(loop_.get());
            closeRecordStream();
            if (context_) pa_context_disconnect(context_);
            pa_threaded_mainloop_unlock(loop_.get());
            // Stopping waits for the library's thread to end, and that thread may need the lock,
            // so it has to be unlocked by now.
            pa_threaded_mainloop_stop(loop_.get());
            running_ = false;
        }
        // No callback can run any more, so no lock is needed. The context goes before the loop
        // whose API it uses.
        if (context_) pa_context_unref(context_);
        context_ = nullptr;
        loop_.reset();
    }

private:
    // ---- Everything below runs on the library's thread ------------------------------------------

    static void contextState(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->contextReady();
            break;
        case PA_CONTEXT_FAILED:
            log().error("Sound server connection failed: ", pa_strerror(pa_context_errno(context)));
            break;
        default:
            break;
        }
    }

    void contextReady() {
        if (target_.kind == AudioCapture::Target::Kind::system) {
            // The server resolves this name to the monitor of whichever sink is the default now.
            openRecordStream("@DEFAULT_MONITOR@", std::nullopt);
            return;
        }
        // Subscribing comes before the search, so that an input appearing while the list is being
        // read is still announced.
        pa_context_set_subscribe_callback(context_, &PulseStream::subscription, this);
        if (auto* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
            pa_operation_unref(op);
        findSinkInput();
    }

    static void subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        // The facility and the kind of event are packed into one value and are masked out
        // separately.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // When the followed input ends, the search starts over, since the same process may have
        // another one playing.
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE && self->followed_ && *self->followed_ == index) {
            self->closeRecordStream();
            self->findSinkInput();
        } else if (kind == PA_SUBSCRIPTION_EVENT_NEW && !self->followed_) {
            // The event carries just an index, so a new input of any process starts a search, and
            // sinkInput() checks whose it is.
            self->findSinkInput();
        }
    }

    void findSinkInput() {
        // One input is followed at a time, and one list request is in flight at a time.
        if (followed_ || searching_) return;
        searching_ = true;
        if (auto* op = pa_context_get_sink_input_info_list(context_, &PulseStream::sinkInput, this))
            pa_operation_unref(op);
        else
            searching_ = false;
    }

    static void sinkInput(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        // A nonzero value marks the end of the list or an error; either way a later search may
        // start.
        if (eol) {
            self->searching_ = false;
            return;
        }
        if (!info || self->followed_ || !info->proplist) return;
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        // The property is text, so the id is compared in decimal: 4242 matches "4242".
        if (!pid || std::to_string(self->target_.processID) != pid) return;
        // Set before the sink's answer arrives, so that later entries of the list are passed over
        // and the first match wins.
        self->followed_ = info->index;
        // The monitor stream reads the sink's monitor source, restricted to this one sink input.
        if (auto* op = pa_context_get_sink_info_by_index(context, info->sink, &PulseStream::sinkOfInput, self))
            pa_operation_unref(op);
    }

    static void sinkOfInput(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        // If the input was removed while the sink was being looked up, followed_ is empty and the
        // answer is dropped.
        if (eol || !info || !self->followed_ || self->record_) return;
        self->openRecordStream(info->monitor_source_name, self->followed_);
    }

    void openRecordStream(const char* source, std::optional<std::uint32_t> sinkInput) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, channels};
        record_ = pa_stream_new(context_, "Quendrift sound", &spec, nullptr);
        if (!record_) {
            log().error("Sound stream could not be made: ", pa_strerror(pa_context_errno(context_)));
            // Forgetting the input lets the next new one start a search again.
            followed_.reset();
            return;
        }
        // The restriction to one input has to be set before the stream connects.
        if (sinkInput) pa_stream_set_monitor_stream(record_, *sinkInput);
        pa_stream_set_read_callback(record_, &PulseStream::readable, this);
        pa_buffer_attr attributes;
        // The largest value leaves a setting to the server; for recording, only fragsize is chosen
        // here.
        attributes.maxlength = std::uint32_t(-1);
        attributes.tlength = std::uint32_t(-1);
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(-1);
        attributes.fragsize = fragmentBytes;
        if (pa_stream_connect_record(record_, source, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
            log().error("Sound stream could not start: ", pa_strerror(pa_context_errno(context_)));
            closeRecordStream();
        }
    }

    void closeRecordStream() {
        // Cleared even without a stream, because an input may be followed while its sink is still
        // being looked up.
        followed_.reset();
        if (!record_) return;
        // The callback is removed first, so the stream being closed cannot call back into this
        // object.
        pa_stream_set_read_callback(record_, nullptr, nullptr);
        pa_stream_disconnect(record_);
        pa_stream_unref(record_);
        record_ = nullptr;
    }

    static void readable(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            // With zero bytes the buffer is empty and there is nothing to drop, so the loop ends
            // here.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (no data for this stretch) is skipped; the frames before and after it are kept.
            if (data) self->deliver(static_cast<const float*>(data), bytes / bytesPerFrame);
            // The samples stay valid until this call, so it follows deliver(). A hole must be
            // dropped too, or the next peek would return it again.
            pa_stream_drop(stream);
        }
    }

    void deliver(const float* samples, std::size_t frames) {
        if (delivery_->stopped) return;
        while (frames > 0) {
            // 100000 frames, for example, go out as buffers of 48000, 48000 and 4000.
            const std::size_t count = std::min(frames, maximumFramesPerBuffer);
            auto buffer = std::make_shared<AudioSampleBuffer>(AudioSampleBuffer::interleavedFloat(samples, count));
            // The job holds the shared delivery and not the stream, so it may run after the stream
            // is destroyed.
            delivery_->queue->async([delivery = delivery_, buffer] {
                // Checked again because the stream may have stopped while the job waited.
                if (!delivery->stopped && delivery->handler) delivery->handler(*buffer);
            });
            // The pointer counts single floats, two per frame: 48000 frames advance it by 96000.
            samples += count * channels;
            frames -= count;
        }
    }

    const AudioCapture::Target target_;
    const std::shared_ptr<Delivery> delivery_;
    std::mutex stopMutex_;
    std::unique_ptr<pa_threaded_mainloop, MainLoopDeleter> loop_;
    bool running_ = false;
    pa_context* context_ = nullptr;
    // The library's thread only, or under its lock.
    pa_stream* record_ = nullptr;
    std::optional<std::uint32_t> followed_;  // the sink input heard, for an application
    bool searching_ = false;
};

}  // namespace

PulseAudioCapture::PulseAudioCapture(std::optional<std::string> server) : server_(std::move(server)) {}

std::shared_ptr<AudioCapture::Stream> PulseAudioCapture::open(const Target& target, std::shared_ptr<SerialQueue> queue,
                                                              Handler handler) {
    if (!queue) throw AudioCaptureError("a sound stream needs a queue");
    if (target.kind == Target::Kind::application && target.processID <= 0)
        throw AudioCaptureError("a sound stream needs the application's process");
    auto delivery = std::make_shared<Delivery>();
    delivery->queue = std::move(queue);
    delivery->handler = std::move(handler);
    auto stream = std::make_shared<PulseStream>(target, std::move(delivery));
    // If this throws, the stream's destructor releases whatever was already made. With no server
    // to connect to it returns normally, and the caller gets a stream that stays silent.
    stream->start(server_);
    return stream;
}

}  // namespace quendrift::platform
