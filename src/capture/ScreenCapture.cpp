/*
 * Runs one capture from the screen stream to its outputs: samples arrive on a serial queue, pass
 * the frame gate, and go to the browser preview and then either to the raw output or to the
 * encoder. Starting creates the encoder before it opens the stream; stopping closes the outputs at
 * once and leaves the picture state to a job on the capture queue, which owns it. Pictures and
 * sound cross to the main queue through mailboxes and a packet buffer. Stream and timer callbacks
 * hold the capture weakly and pass their temporary reference to the main queue for release.
 */
#include "capture/ScreenCapture.hpp"

#include "capture/Texts.hpp"
#include "core/Uuid.hpp"
#include "platform/Log.hpp"
#include "platform/SerialQueue.hpp"

#include <cmath>

namespace quendrift {

using platform::CaptureKit;
using platform::CaptureKitError;
using FrameStatus = CaptureKit::FrameStatus;

namespace {

// Only a display shared with the computer's sound gets a different filter from the one
// CaptureSource::filter() builds; for a window the sound flag changes nothing.
CaptureKit::ContentFilter makeFilter(const CaptureSource& source, bool systemAudio) {
    if (const auto* window = source.window()) return CaptureKit::ContentFilter::desktopIndependentWindow(*window);
    if (systemAudio) return CaptureKit::ContentFilter::displayExcludingApplications(*source.display());
    return CaptureKit::ContentFilter::displayExcludingWindows(*source.display());
}

}  // namespace

// The capture must belong to a shared_ptr before anything else is called on it, since start(),
// onQueue() and openStream() derive references from that owner.
std::shared_ptr<ScreenCapture> ScreenCapture::make(Services services, CaptureSource source, Options options,
                                                   Callbacks callbacks) {
    return std::make_shared<ScreenCapture>(Passkey{}, std::move(services), std::move(source), std::move(options),
                                           std::move(callbacks));
}

// The filter and the geometry flag read source_ and not the parameter, which has been moved from
// by then. This relies on source_ being declared before them in the class.
ScreenCapture::ScreenCapture(Passkey, Services services, CaptureSource source, Options options, Callbacks callbacks)
    : services_(std::move(services)),
      source_(std::move(source)),
      profile_(options.profile),
      callbacks_(std::move(callbacks)),
      filter_(makeFilter(source_, options.systemAudio)),
      tracksWindowGeometry_(source_.window() != nullptr),
      defersInitialVideo_(options.defersInitialVideo),
      frameCounts_(options.frameCounts ? std::make_unique<FrameCounts>(Uuid::random().uuidString(), services_.main.now())
                                       : nullptr) {
    queue_ = services_.main.makeSerialQueue("dev.quendrift.video");
    // A window brings its application's sound; a display the whole computer's, when asked for.
    if (callbacks_.appAudioOutput && services_.audio && (source_.window() || options.systemAudio)) {
        if (const auto* window = source_.window())
            audioTarget_ = platform::AudioCapture::Target::application(
                window->owningApplication ? window->owningApplication->processID : 0);
        else
            audioTarget_ = platform::AudioCapture::Target::system();
        audioQueue_ = services_.main.makeSerialQueue("dev.quendrift.app-audio");
        // A non-null packet buffer is the sign, here and in the other methods, that sound was
        // asked for. The target and the audio queue are set along with it, so they may be used
        // wherever the buffer exists.
        audioPackets_ = std::make_shared<AppAudioSubscriptionBuffer>();
        appAudioOutput_ = callbacks_.appAudioOutput;
        appAudioEnded_ = callbacks_.appAudioEnded;
    }
    const CaptureGeometry geometry(filter_.contentRect().size, filter_.pointPixelScale(), profile_);
    width_ = geometry.width;
    height_ = geometry.height;
    sourceSize_ = geometry.sourceSize;
    std::optional<double> refresh;
    // Only a display has a number to look a refresh rate up by. For a window the rate stays empty,
    // and the timescale is chosen without it.
    if (auto id = source_.displayID(); id && services_.displayRefreshRate) refresh = services_.displayRefreshRate(*id);
    captureTimescale_ = VideoProfile::captureTimescale(profile_.framesPerSecond, refresh);
}

ScreenCapture::~ScreenCapture() {
    // A capture released without stop(): nothing holds it any more, so its state is ours to end here.
    if (trailingWorkspaceFrame_) trailingWorkspaceFrame_->timer.cancel();
    if (encoder_) encoder_->invalidate();
    if (stream_) {
        try {
            stream_->removeStreamOutput(CaptureKit::OutputType::screen);
        } catch (const std::exception&) {
        }
        // The completion holds the stream, which would otherwise lose this owner before the stop
        // has been answered.
        stream_->stopCapture([stream = stream_](std::exception_ptr) {});
    }
    if (audioStream_) audioStream_->stop();
}

std::string ScreenCapture::codecName() const { return codec_ == platform::VideoCodec::hevc ? "hevc" : "h264"; }

std::uint64_t ScreenCapture::uptimeNanos() const {
    // Whole nanoseconds of uptime: 12.5 s gives 12500000000. The frame gate, the trailing timer
    // and the display times of samples are compared on this scale.
    return std::uint64_t(std::llround(services_.main.now() * 1e9));
}

void ScreenCapture::fail(const std::string& message) const {
    if (callbacks_.failure) callbacks_.failure(message);
}

CaptureKit::StreamConfiguration ScreenCapture::configuration(bool appAudio) const {
    CaptureKit::StreamConfiguration c;
    c.width = width_;
    c.height = height_;
    c.minimumFrameIntervalTimescale = captureTimescale_;
    c.queueDepth = profile_.desktop ? capture::limits::desktopQueueDepth : capture::limits::mobileQueueDepth;
    c.showsCursor = !profile_.desktop;  // a desktop viewer draws its own pointer
    c.capturesAudio = appAudio;
    if (appAudio) {
        c.sampleRate = capture::limits::audioSampleRate;
        c.channelCount = capture::limits::audioChannelCount;
        c.excludesCurrentProcessAudio = true;
        c.captureMicrophone = false;
    }
    c.ignoreShadowsSingleWindow = true;
    c.preservesAspectRatio = true;
    c.pixelFormat = CaptureKit::PixelFormat::yuv420BiPlanarVideoRange;
    c.colorSpace = CaptureKit::ColorSpace::sRGB;
    // The picture gate goes to the stream only when frames are encoded here. A raw output
    // therefore has to be set before the stream is opened, just as start() needs it to decide
    // whether to create an encoder.
    if (!rawOutput_) c.pictureGate = pictureGate_;
    return c;
}

// ---- Start and stop -----------------------------------------------------------------------------

void ScreenCapture::setRawOutput(RawOutput output) { rawOutput_ = std::move(output); }

// The reference passed along lives in the coroutine's frame and keeps the capture alive while the
// start is suspended.
Task<void> ScreenCapture::start() { return startTask(shared_from_this()); }

void ScreenCapture::onQueue(std::function<void(ScreenCapture*)> job) {
    // The job gets a bare pointer that is valid only while it runs; the reference captured here
    // guarantees that much. The destructor cannot come this way, because shared_from_this() throws
    // once no owner is left, so it cleans up directly.
    queue_->async([self = shared_from_this(), job = std::move(job)]() mutable {
        job(self.get());
        releaseOnMain(std::move(self));
    });
}

void ScreenCapture::releaseOnMain(std::shared_ptr<ScreenCapture>&& self) {
    if (!self) return;
    MainQueue& main = self->services_.main;
    // The empty job exists to carry the reference. If it is the last one, the destructor runs on
    // the main queue and not in the middle of a capture queue job.
    main.post([last = std::move(self)] {});
}

Task<void> ScreenCapture::startTask(std::shared_ptr<ScreenCapture> self) {
    if (!self->rawOutput_) {
        self->codec_ = self->profile_.hevc ? platform::VideoCodec::hevc : platform::VideoCodec::h264;
        try {
            self->createEncoder();
        } catch (const std::exception&) {
            // HEVC gets one second chance as H.264. When H.264 itself fails nothing is left to
            // try, and the error reaches the caller before a stream exists.
            if (self->codec_ != platform::VideoCodec::hevc) throw;
            self->codec_ = platform::VideoCodec::h264;
            self->createEncoder();
        }
    }

    std::shared_ptr<CaptureKit::Stream> stream;
    try {
        stream = self->openStream();
    } catch (const std::exception&) {
        // openStream() stores the stream before it attaches the outputs, so a throw can leave one
        // behind half set up. stop() takes it down together with the encoder.
        self->stop();
        throw;
    }

    std::exception_ptr failure = co_await startCapture(stream);
    if (failure) {
        self->stop();
        std::rethrow_exception(failure);
    }
    // Stopped (or restarted) while starting: this stream is no longer ours.
    if (self->stream_ != stream) stream->stopCapture([stream](std::exception_ptr) {});
}

std::shared_ptr<CaptureKit::Stream> ScreenCapture::openStream() {
    // A buffer closed by stopAppAudio() before the start means a stream configured without sound.
    const bool audioWanted = audioPackets_ && audioPackets_->isOpen();
    // The capture owns the stream, so strong references in the stream's callbacks would form a
    // cycle and neither would be released.
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    auto stream = services_.captureKit.makeStream(filter_, configuration(audioWanted), [weak](const CaptureKitError& error) {
        if (auto capture = weak.lock()) {
            capture->didStopWithError(error);
            releaseOnMain(std::move(capture));
        }
    });
    stream_ = stream;
    stream->addStreamOutput(CaptureKit::OutputType::screen, queue_, [weak](const CaptureKit::Sample& sample) {
        if (auto capture = weak.lock()) {
            capture->handleScreenSample(sample);
            releaseOnMain(std::move(capture));
        }
    });
    if (audioWanted) attachAudio();
    return stream;
}

// The sound layer's jobs hold only the packet buffer, never the capture; the main queue is told on
// the buffer's transition from empty, and finds the capture there if it still exists.
void ScreenCapture::attachAudio() {
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    MainQueue* main = &services_.main;
    auto notify = [weak, main] {
        main->post([weak] {
            auto self = weak.lock();
            if (self && self->appAudioOutput_) self->appAudioOutput_();
        });
    };
    auto ended = [weak, main](const std::string& reason) {
        main->post([weak, reason] {
            auto self = weak.lock();
            // The callback is emptied before it is called, so the end of sound is reported at most
            // once. stopAppAudio() clears it too, which silences an end already posted.
            if (self && self->appAudioEnded_) std::exchange(self->appAudioEnded_, nullptr)(reason);
        });
    };
    try {
        audioStream_ = services_.audio->open(*audioTarget_, audioQueue_,
                                             [packets = audioPackets_, notify](const platform::AudioSampleBuffer& buffer) {
                                                 packets->append(buffer, notify);
                                             },
                                             ended);
        audioOutputAttached_ = true;
    } catch (const std::exception& error) {
        Log("app-audio").error("Sound could not join the capture: ", error.what());
        // Failing sound does not fail the capture: the picture goes on, and only the sound part is
        // shut down.
        stopAppAudio();
    }
}

detail::SuspendAwaiter<std::exception_ptr> ScreenCapture::startCapture(std::shared_ptr<CaptureKit::Stream> stream) {
    return suspendUntil<std::exception_ptr>([stream](Continuation<std::exception_ptr> done) {
        stream->startCapture([done](std::exception_ptr error) { done.resume(error); });
    });
}

// Outputs close first, so that samples still on their way find closed mailboxes. A second call
// finds no stream and merely repeats the clearing.
void ScreenCapture::stop() {
    observeBrowserFrames(nullptr);
    discardPendingOutput();
    stopAppAudio();
    if (auto stream = std::exchange(stream_, nullptr)) {
        try {
            stream->removeStreamOutput(CaptureKit::OutputType::screen);
        } catch (const std::exception&) {
        }
        stream->stopCapture([stream](std::exception_ptr) {});
    }
    // This state belongs to the capture queue. The job runs behind samples already queued there
    // and so also clears what they leave.
    onQueue([](ScreenCapture* self) {
        self->cancelTrailingFrame();
        self->dropEncoder();
        self->setLastImage(std::nullopt);
        self->pendingEncodedFrames_ = 0;
        self->deferredFrame_ = false;
    });
}

// Closes the outputs for good but leaves the stream and the encoder alone. It is reached from
// stop() and also from the capture queue through screenUnavailable(), which is why geometry and
// preview are changed under their locks.
void ScreenCapture::discardPendingOutput() {
    outputClosed_ = true;
    if (audioPackets_) audioPackets_->close();
    if (tracksWindowGeometry_) {
        std::lock_guard lock(windowGeometryMutex_);
        windowGeometry_.observe(std::nullopt);
        windowGeometry_.closed = true;
    }
    rawFrames_.close();
    std::lock_guard lock(browserFrameMutex_);
    // Set under the lock that observeBrowserFrames() takes, so no preview can be installed after
    // the end.
    browserCaptureEnded_ = true;
    if (browserFrames_) browserFrames_->close();
    browserFrames_.reset();
}

void ScreenCapture::didStopWithError(const CaptureKitError& error) {
    discardPendingOutput();
    // Stored before the failure is reported, so that it is already current when the callback runs.
    lostSource_ = error.code == CaptureKitError::sourceUnavailable;
    fail(texts::captureStoppedPrefix + std::string(error.what()));
}

// ---- First picture of a new display -------------------------------------------------------------

void ScreenCapture::releaseInitialVideo() {
    // Taken here and not inside the job, so that waiting in the queue does not move the boundary.
    // handleScreenSample() drops deferred pictures displayed before it.
    const std::uint64_t now = uptimeNanos();
    onQueue([now](ScreenCapture* self) { self->firstAuthorizedDisplayTime_ = now; });
    spawn(services_.main, firstPictureTask(weak_from_this()));
}

Task<void> ScreenCapture::firstPictureTask(std::weak_ptr<ScreenCapture> weak) {
    static const Log log("desktop-video");
    // An attempt resends the last picture if there is one and takes a screenshot otherwise.
    // Success does not end the loop: once a screenshot has been adopted, the remaining attempts
    // normally resend it or whatever newer picture has replaced it.
    for (std::size_t attempt = 1; attempt <= capture::limits::firstPictureAttemptDelays.size(); ++attempt) {
        // The pauses run on uptime: a computer asleep has no viewer waiting for its picture.
        try {
            co_await sleep(capture::limits::firstPictureAttemptDelays[attempt - 1]);
        } catch (const CancellationError&) {
        }
        auto self = weak.lock();
        if (!self || !self->stream_) co_return;
        if (self->hasLastImage_) {
            self->resendLastImage();
            continue;
        }
        // Remembered across the wait, so that a screenshot begun before a stop or restart is
        // thrown away afterwards.
        const auto stream = self->stream_;
        auto screenshot = self->takeScreenshot();
        self.reset();  // the screenshot holds the capture only weakly
        platform::PixelBufferRef picture = co_await std::move(screenshot);
        if (!picture) {
            log.info("First picture of a new display: screenshot ", attempt, " failed");
            continue;
        }
        self = weak.lock();
        if (!self || self->stream_ != stream) co_return;
        self->adoptFirstPicture(std::move(picture));
        log.info("First picture of a new display: screenshot ", attempt);
    }
}

void ScreenCapture::resendLastImage() {
    onQueue([](ScreenCapture* self) { self->reemitLastImage(true); });
}

detail::SuspendAwaiter<platform::PixelBufferRef> ScreenCapture::takeScreenshot() const {
    // Filter and configuration are copied into the awaiter, so the caller may let go of the
    // capture while it waits. An error and a missing sample both come out as a null picture.
    return suspendUntil<platform::PixelBufferRef>(
        [&kit = services_.captureKit, filter = filter_, configuration = configuration(false)](
            Continuation<platform::PixelBufferRef> done) {
            kit.captureScreenshot(filter, configuration,
                                  [done](std::optional<CaptureKit::Sample> sample, std::exception_ptr error) {
                                      done.resume(error || !sample ? nullptr : sample->image);
                                  });
        });
}

void ScreenCapture::adoptFirstPicture(platform::PixelBufferRef picture) {
    onQueue([picture = std::move(picture)](ScreenCapture* self) {
        // Tested again on the capture queue, because the stream may have delivered a picture since
        // the main queue looked. A screenshot must not replace it.
        if (self->lastImage_) return;
        self->setLastImage(CapturedImage{picture, std::nullopt});
        self->outputImage(*self->lastImage_, true);
    });
}

// ---- Browser preview and window geometry --------------------------------------------------------

void ScreenCapture::observeBrowserFrames(BrowserOutput sink) {
    bool installed = false;
    {
        std::lock_guard lock(browserFrameMutex_);
        // Closing the old mailbox drops its waiting frame and makes it refuse further ones, even
        // from a capture job that still holds it.
        if (browserFrames_) browserFrames_->close();
        if (sink && !browserCaptureEnded_) {
            browserFrames_ = std::make_shared<BrowserMailbox>();
            installed = true;
        } else {
            browserFrames_.reset();
        }
    }
    if (!installed) {
        browserOutput_ = nullptr;
        return;
    }
    browserOutput_ = std::move(sink);
    // Gives the new preview a picture at once, even when the screen stands still and no sample
    // comes.
    onQueue([](ScreenCapture* self) { self->reemitLastImage(true); });
}

bool ScreenCapture::canShareBrowserFrames() const {
    std::lock_guard lock(browserFrameMutex_);
    return !browserCaptureEnded_;
}

ScreenCapture::WindowGeometryState ScreenCapture::windowGeometryState(WindowGeometryReader& reader) const {
    std::lock_guard lock(windowGeometryMutex_);
    // The change is judged against the count this reader saw last, and the reader is then brought
    // up to date. Several readers can thus follow the geometry independently, and asking twice
    // without a change answers false the second time.
    bool changed = windowGeometry_.changes != reader.seenChanges;
    reader.seenChanges = windowGeometry_.changes;
    return {windowGeometry_.snapshot, changed};
}

std::optional<WindowGeometrySnapshot> ScreenCapture::observeGeometry(const std::optional<WindowVideoGeometry>& geometry) {
    std::lock_guard lock(windowGeometryMutex_);
    return windowGeometry_.observe(geometry);
}

// ---- Samples and the picture path (capture queue) -----------------------------------------------

void ScreenCapture::handleScreenSample(const CaptureKit::Sample& sample) {
    if (!sample.valid) return;
    if (!sample.info || !sample.info->status) {
        if (tracksWindowGeometry_) observeGeometry(std::nullopt);
        return;
    }
    const std::int64_t status = *sample.info->status;
    // Checked before the cast below, so that the switch sees only numbers from zero up to the one
    // for stopped.
    if (status < 0 || status > std::int64_t(FrameStatus::stopped)) return;
    if (status == std::int64_t(FrameStatus::complete)) countFrame(FrameCount::captureComplete);
    if (status == std::int64_t(FrameStatus::started)) countFrame(FrameCount::captureStarted);
    if (status == std::int64_t(FrameStatus::idle)) countFrame(FrameCount::captureIdle);
    switch (FrameStatus(status)) {
    case FrameStatus::blank:
    case FrameStatus::suspended:
    case FrameStatus::stopped:
        if (sample.image) screenUnavailable();
        return;
    case FrameStatus::idle:
        return;
    case FrameStatus::complete:
    case FrameStatus::started:
        break;
    }
    if (defersInitialVideo_) {
        const auto& shown = sample.info->displayTime;
        // Before the release there is no boundary and nothing passes. Afterwards a picture needs a
        // display time at or past it: with a release at 5000000000 ns, one shown at 4999000000 is
        // dropped.
        if (!firstAuthorizedDisplayTime_ || !shown || *shown < *firstAuthorizedDisplayTime_) return;
    }
    if (!sample.image) {
        if (tracksWindowGeometry_) observeGeometry(std::nullopt);
        return;
    }
    std::optional<WindowGeometrySnapshot> snapshot;
    // Read from the same sample as the picture and stored with it, so a later resend still carries
    // the matching geometry.
    if (tracksWindowGeometry_) snapshot = observeGeometry(WindowVideoGeometry::read(*sample.info, *sample.image));
    setLastImage(CapturedImage{sample.image, snapshot});
    outputImage(*lastImage_, false);
}

// Runs on the capture queue already, so it clears the picture state directly. The failure is
// reported last, once the outputs are closed; the stream itself is left to stop().
void ScreenCapture::screenUnavailable() {
    discardPendingOutput();
    cancelTrailingFrame();
    setLastImage(std::nullopt);
    dropEncoder();
    fail(texts::sharedScreenUnavailable);
}

void ScreenCapture::setLastImage(std::optional<CapturedImage> image) {
    lastImage_ = std::move(image);
    // The flag lets firstPictureTask() ask from the main queue whether there is a picture without
    // touching lastImage_, which belongs to the capture queue.
    hasLastImage_ = lastImage_.has_value();
}

void ScreenCapture::reemitLastImage(bool requested) {
    if (lastImage_) outputImage(*lastImage_, requested);
}

void ScreenCapture::outputImage(const CapturedImage& image, bool requested) {
    const std::uint64_t now = uptimeNanos();
    if (!workspaceFrameGate_.shouldForward(now, requested)) {
        countFrame(FrameCount::workspaceDeferred);
        scheduleTrailingFrame(now);
        return;
    }
    cancelTrailingFrame();
    const auto time = std::int64_t(now);
    std::shared_ptr<BrowserMailbox> preview;
    {
        std::lock_guard lock(browserFrameMutex_);
        // Only the pointer is copied under the lock. If the preview is replaced before the offer
        // below, the old mailbox is closed and refuses the frame.
        preview = browserFrames_;
    }
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    // Pictures A, B and C offered before the main queue gets its turn cause one post, for A, and
    // that delivery hands over C.
    if (preview && preview->offer({image.pixels, time})) {
        services_.main.post([weak, preview] {
            // Taken before the tests, so the slot is emptied even when nobody is left to receive
            // the frame. A frame left behind would make later offers answer false, and no delivery
            // would be posted again.
            auto frame = preview->take();
            auto self = weak.lock();
            if (self && frame && self->browserOutput_) self->browserOutput_(frame->pixels, frame->time);
        });
    }
    if (rawOutput_) {
        if (rawFrames_.offer({image.pixels, time, image.windowGeometry})) {
            services_.main.post([weak] {
                auto self = weak.lock();
                if (!self) return;
                auto frame = self->rawFrames_.take();
                if (frame && self->rawOutput_) self->rawOutput_(frame->pixels, frame->time, frame->windowGeometry);
            });
        }
        return;
    }
    encode(image);
}

// A picture the gate held back is replaced by one emission of the newest picture when the gate opens,
// so the last change on screen always reaches the viewer, even when the screen then stands still.
void ScreenCapture::scheduleTrailingFrame(std::uint64_t now) {
    if (trailingWorkspaceFrame_) return;
    auto next = workspaceFrameGate_.nextFrameTime();
    if (!next) return;
    const std::uint64_t id = ++trailingFrameIds_;
    // Compared before subtracting because the times are unsigned: a gate time already past would
    // wrap to a huge delay. One 8000000 ns ahead gives 0.008 s.
    const double delay = *next > now ? double(*next - now) / 1e9 : 0;
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    std::weak_ptr<SerialQueue> queue = queue_;
    WorkItem timer = services_.main.after(delay, [weak, queue, id] {
        auto q = queue.lock();
        if (!q) return;
        q->async([weak, id] {
            auto self = weak.lock();
            if (!self) return;
            // Cancelling can come too late, when the timer has fired and its job already waits in
            // this queue. The number exposes such a job: number 4 finds 5 pending, or nothing, and
            // leaves it alone.
            if (self->trailingWorkspaceFrame_ && self->trailingWorkspaceFrame_->id == id) {
                // Cleared before the picture is sent again, since the gate may still hold it back
                // and scheduleTrailingFrame() sets no new timer while one is recorded.
                self->trailingWorkspaceFrame_.reset();
                self->reemitLastImage(false);
            }
            releaseOnMain(std::move(self));
        });
    });
    trailingWorkspaceFrame_ = TrailingFrame{timer, id};
}

void ScreenCapture::cancelTrailingFrame() {
    if (!trailingWorkspaceFrame_) return;
    trailingWorkspaceFrame_->timer.cancel();
    trailingWorkspaceFrame_.reset();
}

}  // namespace quendrift

namespace quendrift {

// ---- Sound ---------------------------------------------------------------------------------------

bool ScreenCapture::capturesAppAudio() const { return audioOutputAttached_ && audioPackets_ && audioPackets_->isOpen(); }

void ScreenCapture::setAppAudioListening(bool on) {
    if (audioPackets_) audioPackets_->setListening(on);
}

std::optional<Bytes> ScreenCapture::takeAppAudioPacket() {
    if (!audioPackets_) return std::nullopt;
    return audioPackets_->take();
}

// The buffer closes at once, so no packet is queued or taken afterwards; the half-filled packet is
// dropped on the audio queue, where it lives; the sound stream itself ends last.
void ScreenCapture::stopAppAudio() {
    if (!audioPackets_) return;
    audioPackets_->close();
    appAudioOutput_ = nullptr;
    appAudioEnded_ = nullptr;
    // The job holds the buffer itself and can run after the capture is gone.
    audioQueue_->async([packets = audioPackets_] { packets->discardAccumulator(); });
    // Skipped when opening the sound stream failed and on a repeated call, since the flag is then
    // false.
    if (audioOutputAttached_) {
        audioOutputAttached_ = false;
        if (auto stream = std::exchange(audioStream_, nullptr)) stream->stop();
    }
}

// ---- Frame counts --------------------------------------------------------------------------------

void ScreenCapture::countFrame(FrameCount kind) {
    if (frameCounts_) frameCounts_->count(kind);
}

void ScreenCapture::countFrameAcknowledgement(int frames, double latency) {
    if (frameCounts_) frameCounts_->countAcknowledgement(frames, latency);
}

std::optional<std::string> ScreenCapture::reportFrameCounts(double now, long writing, long inFlight) {
    if (!frameCounts_) return std::nullopt;
    auto line = frameCounts_->report(now, writing, inFlight);
    static const Log log("frame-counts");
    if (line) log.debug(*line);
    // The caller gets the line whether or not debug logging shows it.
    return line;
}

}  // namespace quendrift
