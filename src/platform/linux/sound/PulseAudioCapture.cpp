#include "platform/linux/sound/PulseAudioCapture.hpp"

#include "platform/Log.hpp"
#include "platform/Owned.hpp"
#include "platform/SerialQueue.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace quendrift::platform {

namespace {

const Log& log() {
    static const Log instance("app-audio");
    return instance;
}

constexpr int sampleRate = 48000;
constexpr int channels = 2;
constexpr std::size_t bytesPerFrame = channels * sizeof(float);
// The server hands over 20 ms at a time, the size of the packets made from it.
constexpr std::uint32_t fragmentBytes = sampleRate / 50 * bytesPerFrame;
// No buffer handed on holds more than a second of sound.
constexpr std::size_t maximumFramesPerBuffer = sampleRate;
// How long opening a stream waits for the server's answer; a local server answers in milliseconds.
constexpr auto connectTimeout = std::chrono::seconds(3);
// A monitor stream that fails this often in a row without hearing anything is given up.
constexpr int maximumFailuresInARow = 3;
// How far up the process tree a sink input's process is traced to the application.
constexpr int maximumProcessDepth = 64;

// The parent of a process, from /proc; 0 when it cannot be read.
pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // "pid (name) state ppid …": the name may hold spaces and parentheses, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

// Whether `pid` is the application's process or one of its descendants (a browser plays from a child).
bool belongsTo(pid_t pid, pid_t application) {
    for (int depth = 0; depth < maximumProcessDepth && pid > 1; ++depth) {
        if (pid == application) return true;
        pid = parentOf(pid);
    }
    return pid == application;
}

// The release of the recording stream's owner (`Owned<pa_stream, endStream>`): the stream is let go
// of only after its callbacks are cleared and it is disconnected, so that nothing calls back into it.
void endStream(pa_stream* stream) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

// Whether the server took the request. The operation runs on without us: its owner here lets our
// reference go at once.
bool requested(pa_operation* operation) {
    const Owned<pa_operation, pa_operation_unref> reference(operation);
    return reference != nullptr;
}

// Where samples go: the handler, until the stream stops. Shared with the jobs already queued.
struct Delivery {
    std::shared_ptr<SerialQueue> queue;
    AudioCapture::Handler handler;
    AudioCapture::Ended ended;
    std::atomic<bool> stopped{false};
    std::atomic<bool> endReported{false};
};

class PulseStream final : public AudioCapture::Stream {
public:
    PulseStream(AudioCapture::Target target, std::shared_ptr<Delivery> delivery)
        : target_(target), delivery_(std::move(delivery)) {}
    ~PulseStream() override { stop(); }

    // Called once, before anything else. Throws when the library cannot start or no sound server
    // answers: a share then goes on without sound, and says so.
    void start(const std::optional<std::string>& server) {
        loop_.reset(pa_threaded_mainloop_new());
        if (!loop_) throw AudioCaptureError("the sound client's main loop could not be made");
        context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "Quendrift"));
        if (!context_) throw AudioCaptureError("the sound client could not be made");
        pa_context_set_state_callback(context_.get(), &PulseStream::contextState, this);
        if (pa_context_connect(context_.get(), server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            const std::string reason = pa_strerror(pa_context_errno(context_.get()));
            context_.reset();
            log().error("No sound server: ", reason);
            throw AudioCaptureError("no sound server: " + reason);
        }
        if (pa_threaded_mainloop_start(loop_.get()) < 0) {
            pa_context_disconnect(context_.get());
            context_.reset();
            throw AudioCaptureError("the sound client's thread could not start");
        }
        running_ = true;
        std::unique_lock lock(connectMutex_);
        const bool answered =
            connectChanged_.wait_for(lock, connectTimeout, [&] { return connection_ != Connection::connecting; });
        if (answered && connection_ == Connection::ready) return;
        const std::string reason = answered ? connectFailure_ : std::string("the sound server did not answer");
        lock.unlock();
        stop();
        log().error("No sound server: ", reason);
        throw AudioCaptureError("no sound server: " + reason);
    }

    void stop() override {
        std::lock_guard guard(stopMutex_);
        delivery_->stopped = true;
        if (!loop_) return;
        if (running_) {
            pa_threaded_mainloop_lock(loop_.get());
            closeRecordStream();
            if (context_) pa_context_disconnect(context_.get());
            pa_threaded_mainloop_unlock(loop_.get());
            pa_threaded_mainloop_stop(loop_.get());
            running_ = false;
        }
        context_.reset();
        loop_.reset();
    }

private:
    // ---- Everything below runs on the library's thread ------------------------------------------

    enum class Connection { connecting, ready, failed };

    static void contextState(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->contextReady();
            self->settle(Connection::ready, {});
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            const std::string reason = pa_strerror(pa_context_errno(context));
            if (self->settle(Connection::failed, reason)) break;  // open() reports it
            if (self->delivery_->stopped) break;                   // our own disconnect
            log().error("Sound server connection failed: ", reason);
            self->reportEnded("the sound server went away (" + reason + ")");
            break;
        }
        default:
            break;
        }
    }

    // Records the connection's outcome for a start() that waits; false when it was settled before.
    bool settle(Connection outcome, const std::string& reason) {
        std::lock_guard lock(connectMutex_);
        if (connection_ != Connection::connecting) return false;
        connection_ = outcome;
        connectFailure_ = reason;
        connectChanged_.notify_all();
        return true;
    }

    // The stream ends for good: the handler's queue hears it once, after the buffers before it.
    void reportEnded(const std::string& reason) {
        closeRecordStream();
        if (delivery_->stopped || delivery_->endReported.exchange(true)) return;
        log().error("Sound ended: ", reason);
        delivery_->queue->async([delivery = delivery_, reason] {
            if (!delivery->stopped && delivery->ended) delivery->ended(reason);
        });
    }

    void contextReady() {
        if (target_.kind == AudioCapture::Target::Kind::system) {
            // The server resolves this name to the monitor of whichever sink is the default now.
            openRecordStream("@DEFAULT_MONITOR@", PA_INVALID_INDEX, std::nullopt);
            return;
        }
        pa_context_set_subscribe_callback(context_.get(), &PulseStream::subscription, this);
        requested(pa_context_subscribe(context_.get(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
        findSinkInput();
    }

    static void subscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                             void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE && self->followed_ && *self->followed_ == index) {
            self->closeRecordStream();
            self->followed_.reset();
            self->findSinkInput();
        } else if (kind == PA_SUBSCRIPTION_EVENT_NEW && !self->followed_) {
            self->findSinkInput();
        } else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE && self->followed_ && *self->followed_ == index) {
            // Perhaps moved to another output (headphones plugged in, a user's choice): follow it there.
            requested(pa_context_get_sink_input_info(context, index, &PulseStream::followedInput, self));
        }
    }

    // The followed sink input as it is now: heard again on its sink's monitor when it plays elsewhere
    // than the stream listens, or when the stream was closed under it; gone: the application's next one.
    static void followedInput(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        if (eol < 0) {  // no such sink input any more
            if (!self->followed_) return;
            self->closeRecordStream();
            self->followed_.reset();
            self->findSinkInput();
            return;
        }
        if (eol || !info || !self->followed_ || info->index != *self->followed_) return;
        if (self->record_ && info->sink == self->recordingSink_) return;
        self->closeRecordStream();
        requested(pa_context_get_sink_info_by_index(context, info->sink, &PulseStream::sinkOfInput, self));
    }

    void findSinkInput() {
        if (followed_ || searching_) return;
        searching_ = true;
        if (!requested(pa_context_get_sink_input_info_list(context_.get(), &PulseStream::sinkInput, this)))
            searching_ = false;
    }

    static void sinkInput(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        if (eol) {
            self->searching_ = false;
            return;
        }
        if (!info || self->followed_ || !info->proplist) return;
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!pid) return;
        char* end = nullptr;
        const long value = std::strtol(pid, &end, 10);
        if (end == pid || *end != '\0' || value <= 0 || value > std::numeric_limits<pid_t>::max()) return;
        if (!belongsTo(pid_t(value), self->target_.processID)) return;
        self->followed_ = info->index;
        // The monitor stream reads the sink's monitor source, restricted to this one sink input.
        requested(pa_context_get_sink_info_by_index(context, info->sink, &PulseStream::sinkOfInput, self));
    }

    static void sinkOfInput(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        if (eol < 0 && self->followed_ && !self->record_) {
            self->reportEnded("the application's sound went to an output that cannot be heard");
            return;
        }
        if (eol || !info || !self->followed_ || self->record_) return;
        self->openRecordStream(info->monitor_source_name, info->index, self->followed_);
    }

    void openRecordStream(const char* source, std::uint32_t sink, std::optional<std::uint32_t> sinkInput) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, channels};
        record_.reset(pa_stream_new(context_.get(), "Quendrift sound", &spec, nullptr));
        if (!record_) {
            reportEnded(std::string("the sound stream could not be made: ") + pa_strerror(pa_context_errno(context_.get())));
            return;
        }
        recordingSink_ = sink;
        if (sinkInput) pa_stream_set_monitor_stream(record_.get(), *sinkInput);
        pa_stream_set_read_callback(record_.get(), &PulseStream::readable, this);
        pa_stream_set_state_callback(record_.get(), &PulseStream::recordState, this);
        pa_buffer_attr attributes;
        attributes.maxlength = std::uint32_t(-1);
        attributes.tlength = std::uint32_t(-1);
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(-1);
        attributes.fragsize = fragmentBytes;
        if (pa_stream_connect_record(record_.get(), source, &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
            reportEnded(std::string("the sound stream could not start: ") + pa_strerror(pa_context_errno(context_.get())));
    }

    // The server ended the monitor stream (a monitored sink input that moves takes its monitor streams
    // with it): it is opened again where the sound plays now, a few times in a row at most.
    static void recordState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        if (stream != self->record_.get()) return;
        const auto state = pa_stream_get_state(stream);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
        self->closeRecordStream();
        if (self->delivery_->stopped) return;
        if (++self->failuresInARow_ > maximumFailuresInARow) {
            self->reportEnded("the sound stream keeps failing");
            return;
        }
        if (self->target_.kind == AudioCapture::Target::Kind::system) {
            self->openRecordStream("@DEFAULT_MONITOR@", PA_INVALID_INDEX, std::nullopt);
            return;
        }
        if (!self->followed_) return;
        requested(pa_context_get_sink_input_info(self->context_.get(), *self->followed_, &PulseStream::followedInput, self));
    }

    // Closes the monitor stream; the followed sink input stays followed.
    void closeRecordStream() {
        recordingSink_ = PA_INVALID_INDEX;
        record_.reset();
    }

    static void readable(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (no data for this stretch) is skipped; the frames before and after it are kept.
            if (data) {
                self->failuresInARow_ = 0;
                self->deliver(static_cast<const float*>(data), bytes / bytesPerFrame);
            }
            pa_stream_drop(stream);
        }
    }

    void deliver(const float* samples, std::size_t frames) {
        if (delivery_->stopped) return;
        while (frames > 0) {
            const std::size_t count = std::min(frames, maximumFramesPerBuffer);
            auto buffer = std::make_shared<AudioSampleBuffer>(AudioSampleBuffer::interleavedFloat(samples, count));
            delivery_->queue->async([delivery = delivery_, buffer] {
                if (!delivery->stopped && delivery->handler) delivery->handler(*buffer);
            });
            samples += count * channels;
            frames -= count;
        }
    }

    const AudioCapture::Target target_;
    const std::shared_ptr<Delivery> delivery_;
    std::mutex stopMutex_;
    Owned<pa_threaded_mainloop, pa_threaded_mainloop_free> loop_;
    bool running_ = false;
    Owned<pa_context, pa_context_unref> context_;
    // How the first connection went, for start() to wait on.
    std::mutex connectMutex_;
    std::condition_variable connectChanged_;
    Connection connection_ = Connection::connecting;
    std::string connectFailure_;
    // The library's thread only, or under its lock.
    Owned<pa_stream, endStream> record_;
    std::uint32_t recordingSink_ = PA_INVALID_INDEX;  // the sink whose monitor the stream reads
    std::optional<std::uint32_t> followed_;           // the sink input heard, for an application
    bool searching_ = false;
    int failuresInARow_ = 0;
};

}  // namespace

PulseAudioCapture::PulseAudioCapture(std::optional<std::string> server) : server_(std::move(server)) {}

std::shared_ptr<AudioCapture::Stream> PulseAudioCapture::open(const Target& target, std::shared_ptr<SerialQueue> queue,
                                                              Handler handler, Ended ended) {
    if (!queue) throw AudioCaptureError("a sound stream needs a queue");
    if (target.kind == Target::Kind::application && target.processID <= 0)
        throw AudioCaptureError("a sound stream needs the application's process");
    auto delivery = std::make_shared<Delivery>();
    delivery->queue = std::move(queue);
    delivery->handler = std::move(handler);
    delivery->ended = std::move(ended);
    auto stream = std::make_shared<PulseStream>(target, std::move(delivery));
    stream->start(server_);
    return stream;
}

}  // namespace quendrift::platform
