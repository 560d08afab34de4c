/*
 * Simulates a screen-capture service: it lists displays and windows, runs streams of synthetic
 * pictures and takes screenshots, with failures and delays scripted by tests. Scripts and counters
 * live in one mutex-guarded state object, which streams hold strongly, so they can outlive the
 * kit. A running stream ticks on the main queue, reads its source's script afresh, draws on its
 * own serial queue and then hands the sample to the queue its consumer registered. Ticking takes
 * the state's mutex, so callers collect the streams under it and act on them after releasing it.
 */
#include "platform/sim/SimCaptureKit.hpp"

#include "platform/PictureGate.hpp"
#include "platform/PixelBufferPool.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/sim/DesktopScene.hpp"
#include "platform/sim/TestPicture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quendrift::sim {

using platform::CaptureKitError;
using platform::PixelBuffer;
using Kit = platform::CaptureKit;
using FrameStatus = Kit::FrameStatus;
using Source = SimCaptureKit::Source;

namespace {

struct SourceScript {
    FrameStatus status = FrameStatus::complete;
    SimCaptureKit::Picture picture = SimCaptureKit::Picture::testPicture;
    bool still = false;
    bool withholds = false;
};

class SimStream;

// The window wins when the filter names both; a filter with neither becomes display 0.
Source sourceOf(const Kit::ContentFilter& filter) {
    if (filter.window) return Source::window(filter.window->windowID);
    return Source::display(filter.display ? filter.display->displayID : 0);
}

const char* const sourceGoneText = "The shared display or window is no longer available.";

}  // namespace

// State shared by the kit and its streams. `mutex` guards the listing, scripts, counters and
// stream list, while `content` is read without it. Streams are listed weakly, so the list does not
// keep them alive.
struct SimCaptureKit::Shared {
    Shared(MainQueue& m, std::shared_ptr<const CaptureContent> c) : main(m), content(std::move(c)) {}

    MainQueue& main;
    std::shared_ptr<const CaptureContent> content;

    mutable std::mutex mutex;
    Listing listing;
    std::vector<std::pair<std::function<void(ShareableContent)>, std::function<void(std::exception_ptr)>>> heldListings;
    std::map<Source, SourceScript> scripts;
    int failingScreenshots = 0;
    int screenshots = 0;
    std::optional<CaptureKitError> failStart;
    bool manual = false;
    std::vector<std::weak_ptr<SimStream>> streams;
    std::optional<StreamConfiguration> lastConfiguration;
    std::size_t retiredPictures = 0;  // allocated by streams that are gone
    std::size_t drawnPictures = 0;

    SourceScript scriptFor(Source source) const {
        std::lock_guard lock(mutex);
        auto it = scripts.find(source);
        return it == scripts.end() ? SourceScript{} : it->second;
    }

    template <class F>
    void editScript(Source source, F edit) {
        // Indexing creates the default script on first use, so changing one setting leaves the
        // others at their defaults. `edit` runs under the mutex and must not lock it again.
        std::lock_guard lock(mutex);
        edit(scripts[source]);
    }

    std::optional<Rect> screenRect(Source source) const {
        if (source.kind == Source::Kind::window) {
            if (auto w = content->window(source.id)) return w->frame;
        } else if (auto d = content->display(source.id)) {
            return d->frame;
        }
        return std::nullopt;
    }

    // Pixels per point. A source that is gone answers 1, which keeps the divisions in infoNow()
    // defined.
    double scaleOf(Source source) const {
        if (source.kind == Source::Kind::window) {
            if (auto w = content->window(source.id)) return w->pointPixelScale;
        } else if (auto d = content->display(source.id)) {
            return d->pointPixelScale;
        }
        return 1;
    }

    // Builds the application list from the windows' owners: two windows of process 7 give one
    // entry, taken from the first. An application without a window is not listed.
    ShareableContent snapshot() const {
        ShareableContent c{content->displays(), content->windows(), {}};
        for (auto& w : c.windows)
            if (w.owningApplication &&
                std::none_of(c.applications.begin(), c.applications.end(),
                             [&](auto& a) { return a.processID == w.owningApplication->processID; }))
                c.applications.push_back(*w.owningApplication);
        return c;
    }

    std::uint64_t uptimeNanos() const { return std::uint64_t(std::llround(main.now() * 1e9)); }

    // What the system says about a sample of the source taken now. The screen rectangle is the
    // source's place on screen; the content fills the picture.
    Kit::FrameInfo infoNow(Source source, int width, int height, FrameStatus status) const {
        Kit::FrameInfo info;
        info.status = std::int64_t(status);
        info.displayTime = uptimeNanos();
        const double scale = scaleOf(source);
        info.scaleFactor = scale;
        // Pixels to points: a 1920x1080 picture at scale 2 has a content rectangle of 960x540 at
        // the origin.
        info.contentRect = Rect{{0, 0}, {width / scale, height / scale}};
        info.screenRect = screenRect(source);
        return info;
    }

    // The picture of a sample with that status (none for idle ones), drawn into a recycled buffer;
    // `scene` when the source shows the desktop scene.
    static std::shared_ptr<PixelBuffer> draw(platform::PixelBufferPool& pool, Source source, FrameStatus status,
                                             std::uint32_t frame, const DesktopScene* scene = nullptr) {
        if (status == FrameStatus::idle) return nullptr;
        auto image = pool.take();
        if (status == FrameStatus::complete || status == FrameStatus::started) {
            if (scene)
                scene->render(*image, frame);
            else
                TestPicture::render(*image, source.id, frame);
        } else {
            // Other statuses get a black picture: 16 and 128 are black for luma and chroma in
            // video-range YCbCr. Both planes are overwritten whole because a recycled buffer can
            // still hold an earlier picture.
            std::memset(image->luma(), 16, std::size_t(image->lumaStride()) * image->height());
            std::memset(image->chroma(), 128, std::size_t(image->chromaStride()) * image->chromaHeight());
        }
        return image;
    }

    std::vector<std::shared_ptr<SimStream>> liveStreams(Source source) const;
};

namespace {

// One capture stream. Ticks, the gate's callback and the timer work on the main queue, while
// drawing and delivery run on `drawing_`; `running_` and the outputs are used from both and sit
// behind `mutex_`. Queued callbacks hold the stream weakly, so they do not keep a released stream
// alive.
class SimStream final : public Kit::Stream, public std::enable_shared_from_this<SimStream> {
public:
    SimStream(std::shared_ptr<SimCaptureKit::Shared> shared, const Kit::ContentFilter& filter,
              const Kit::StreamConfiguration& configuration, Kit::StreamStopHandler onStop)
        : shared_(std::move(shared)), source_(sourceOf(filter)), configuration_(configuration),
          onStop_(std::move(onStop)),
          pool_(platform::PixelBufferPool::make(configuration.width, configuration.height)),
          drawing_(shared_->main.makeSerialQueue("dev.quendrift.sim.capture")) {}

    ~SimStream() override {
        std::lock_guard lock(shared_->mutex);
        // Banks the pool's count, so picturesAllocated() still includes streams that no longer
        // exist.
        shared_->retiredPictures += pool_->allocatedCount();
    }

    std::size_t picturesAllocated() const { return pool_->allocatedCount(); }

    Source source() const { return source_; }

    void addStreamOutput(Kit::OutputType type, std::shared_ptr<SerialQueue> queue, SampleHandler handler) override {
        std::lock_guard lock(mutex_);
        outputs_.add(type, std::move(queue), std::move(handler));
    }

    void removeStreamOutput(Kit::OutputType type) override {
        std::lock_guard lock(mutex_);
        outputs_.remove(type);
    }

    // A scripted failure is used up by this one start and leaves the stream not running. Otherwise
    // the completion is posted ahead of the first tick, so the consumer learns of the start before
    // a picture comes.
    void startCapture(std::function<void(std::exception_ptr)> completion) override {
        std::optional<CaptureKitError> failure;
        bool manual;
        {
            std::lock_guard lock(shared_->mutex);
            failure = std::exchange(shared_->failStart, std::nullopt);
            manual = shared_->manual;
        }
        if (failure) {
            shared_->main.post([completion, failure] { completion(std::make_exception_ptr(*failure)); });
            return;
        }
        {
            std::lock_guard lock(mutex_);
            running_ = true;
        }
        shared_->main.post([completion] { completion(nullptr); });
        std::weak_ptr<SimStream> weak = weak_from_this();
        if (const auto& gate = configuration_.pictureGate) {
            // The listener only posts, so gateOpened() runs on the main queue wherever the gate
            // calls from. It captures the shared state itself because it needs the queue even when
            // the stream has gone.
            gate->setListener([weak, shared = shared_] {
                shared->main.post([weak] {
                    if (auto s = weak.lock()) s->gateOpened();
                });
            });
        }
        // Read once per start: switching manual mode later does not change streams already
        // running. The gate's listener is in place by now, so held-back pictures are still sent in
        // manual mode.
        if (manual) return;
        shared_->main.post([weak] {
            if (auto s = weak.lock()) s->tick();
        });
        // The longer interval wins: a timescale of 5 gives 0.2 s as long as the refresh rate is
        // above 5. A timescale of 0 or less counts as 1, which also avoids dividing by zero.
        double interval = std::max(1.0 / std::max(1, configuration_.minimumFrameIntervalTimescale),
                                   1.0 / SimCaptureKit::refreshRate);
        timer_ = RepeatingTimer(shared_->main, interval, [weak] {
            if (auto s = weak.lock()) s->tick();
        });
    }

    // Reports success whether or not the stream was running. `onStop_` is not called, as it is
    // kept for stops by the system.
    void stopCapture(std::function<void(std::exception_ptr)> completion) override {
        halt();
        shared_->main.post([completion] { completion(nullptr); });
    }

    bool running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }

    // One picture, if the stream runs and its source still exists.
    void tick() {
        if (!running()) return;
        bool present = source_.kind == Source::Kind::window ? shared_->content->window(source_.id).has_value()
                                                            : shared_->content->display(source_.id).has_value();
        // A closed window or removed display is noticed at the next tick, not at the moment it
        // vanishes; with manual pictures that is the next deliverPicture().
        if (!present) {
            stopBySystem(CaptureKitError(CaptureKitError::sourceUnavailable, sourceGoneText));
            return;
        }
        SourceScript script = shared_->scriptFor(source_);
        if (script.withholds) return;
        const std::uint32_t frame = frame_++;
        // The screen moves on, but nothing is drawn while the consumer cannot take a picture; when it
        // can again, the screen as it is then.
        if (const auto& gate = configuration_.pictureGate; gate && !gate->isOpen()) {
            heldBack_ = true;
            return;
        }
        draw(script, frame);
    }

    // The consumer's gate opened: the picture held back, showing the screen as it is now.
    void gateOpened() {
        // However many ticks were held back, one picture is drawn. If frames 7, 8 and 9 were held
        // back, `frame_` is 10 and frame 9 is drawn. The exchange clears the flag, so an opening
        // with nothing owed draws nothing.
        if (!running() || !std::exchange(heldBack_, false)) return;
        SourceScript script = shared_->scriptFor(source_);
        if (script.withholds) return;
        draw(script, frame_ - 1);
    }

    // Draws the source's picture of `frame` off the main queue and delivers it.
    void draw(const SourceScript& script, std::uint32_t frame) {
        FrameStatus status = script.status;
        // A still source sends one complete picture and then idle samples, which carry info but no
        // image. Other statuses do not count as sent, so a source that starts out blank still
        // sends its picture once its status becomes complete.
        if (status == FrameStatus::complete && script.still && sentPicture_) status = FrameStatus::idle;
        if (status == FrameStatus::complete) sentPicture_ = true;
        if (status != FrameStatus::idle) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->drawnPictures;
        }
        // Drawn and delivered off the main queue, as a real capture stream hands over its pictures.
        Kit::Sample sample;
        sample.info = shared_->infoNow(source_, configuration_.width, configuration_.height, status);
        const bool desktop = script.picture == SimCaptureKit::Picture::desktop && configuration_.width >= 16 &&
                             configuration_.height >= 16;  // smaller pictures show the test picture
        // The serial queue keeps the pictures in order and confines `scene_` to one job at a time.
        // The info was taken before this job, so displayTime is the time of the tick, not of the
        // drawing.
        drawing_->async([weak = weak_from_this(), sample = std::move(sample), status, desktop, frame]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (desktop && !self->scene_)
                self->scene_ = std::make_unique<DesktopScene>(self->configuration_.width, self->configuration_.height);
            sample.image = SimCaptureKit::Shared::draw(*self->pool_, self->source_, status, frame,
                                                       desktop ? self->scene_.get() : nullptr);
            self->deliver(std::move(sample));
        });
    }

    // A stream already stopped reports nothing. The handler and the error are copied into the job,
    // so the report arrives even if the stream is released meanwhile.
    void stopBySystem(const CaptureKitError& error) {
        if (!running()) return;
        halt();
        shared_->main.post([onStop = onStop_, error] {
            if (onStop) onStop(error);
        });
    }

private:
    using Output = Kit::Stream::Outputs::Output;

    // `running_` goes first, so a later tick or drawing job sees the stop. The listener is cleared
    // because the gate belongs to the configuration and can outlive the stream.
    void halt() {
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        if (const auto& gate = configuration_.pictureGate) gate->setListener(nullptr);
        timer_.stop();
    }

    void deliver(Kit::Sample sample) {
        Output output;
        {
            std::lock_guard lock(mutex_);
            auto found = outputs_.find(Kit::OutputType::screen);
            if (!running_ || !found) return;  // stopped while the picture was drawn
            output = std::move(*found);
        }
        output.queue->async([handler = output.handler, sample = std::move(sample)] { handler(sample); });
    }

    std::shared_ptr<SimCaptureKit::Shared> shared_;
    const Source source_;
    const Kit::StreamConfiguration configuration_;
    const Kit::StreamStopHandler onStop_;
    const std::shared_ptr<platform::PixelBufferPool> pool_;
    const std::shared_ptr<SerialQueue> drawing_;
    std::unique_ptr<DesktopScene> scene_;  // drawing queue only; made on first use

    mutable std::mutex mutex_;
    bool running_ = false;
    Kit::Stream::Outputs outputs_;

    // Main queue only.
    RepeatingTimer timer_;
    std::uint32_t frame_ = 0;
    bool sentPicture_ = false;
    bool heldBack_ = false;  // a picture was due while the gate was shut
};

}  // namespace

// Returns strong references so that callers can tick or stop the streams with the mutex free;
// tick() takes it itself through scriptFor().
std::vector<std::shared_ptr<SimStream>> SimCaptureKit::Shared::liveStreams(Source source) const {
    std::vector<std::shared_ptr<SimStream>> found;
    std::lock_guard lock(mutex);
    for (auto& weak : streams)
        if (auto s = weak.lock(); s && s->source() == source) found.push_back(std::move(s));
    return found;
}

SimCaptureKit::SimCaptureKit(MainQueue& main, std::shared_ptr<const CaptureContent> content)
    : shared_(std::make_shared<Shared>(main, std::move(content))) {}

SimCaptureKit::~SimCaptureKit() = default;

void SimCaptureKit::setListing(Listing listing) {
    std::lock_guard lock(shared_->mutex);
    shared_->listing = std::move(listing);
}

// Answers the held requests on the calling thread, with the error and content as they are now and
// without the listing's delay. Swapping the list out first lets a callback ask again without
// changing the list being walked, and keeps the mutex free while callbacks run.
void SimCaptureKit::answerPendingListings() {
    decltype(shared_->heldListings) held;
    std::optional<CaptureKitError> error;
    {
        std::lock_guard lock(shared_->mutex);
        held.swap(shared_->heldListings);
        error = shared_->listing.error;
    }
    for (auto& [onContent, onError] : held) {
        if (error)
            onError(std::make_exception_ptr(*error));
        else
            onContent(shared_->snapshot());
    }
}

void SimCaptureKit::setFrameStatus(Source source, FrameStatus status) {
    shared_->editScript(source, [&](SourceScript& s) { s.status = status; });
}

void SimCaptureKit::setPicture(Source source, Picture picture) {
    shared_->editScript(source, [&](SourceScript& s) { s.picture = picture; });
}

void SimCaptureKit::setStill(Source source, bool still) {
    shared_->editScript(source, [&](SourceScript& s) { s.still = still; });
}

void SimCaptureKit::setWithholdsPictures(Source source, bool withholds) {
    shared_->editScript(source, [&](SourceScript& s) { s.withholds = withholds; });
}

void SimCaptureKit::failScreenshots(int count) {
    std::lock_guard lock(shared_->mutex);
    shared_->failingScreenshots = count;
}

void SimCaptureKit::failNextStreamStart(CaptureKitError error) {
    std::lock_guard lock(shared_->mutex);
    shared_->failStart = std::move(error);
}

void SimCaptureKit::stopStreams(Source source, const CaptureKitError& error) {
    for (auto& s : shared_->liveStreams(source)) s->stopBySystem(error);
}

void SimCaptureKit::setManualPictures(bool manual) {
    std::lock_guard lock(shared_->mutex);
    shared_->manual = manual;
}

// Runs the same tick as the timer, so a shut gate, a withholding script or a missing source has
// the same effect. The tick uses fields that belong to the main queue, so call it there.
void SimCaptureKit::deliverPicture(Source source) {
    for (auto& s : shared_->liveStreams(source)) s->tick();
}

std::size_t SimCaptureKit::runningStreamCount() const {
    // The references live outside the locked block because dropping a last one runs the stream's
    // destructor, which takes the same mutex.
    std::vector<std::shared_ptr<SimStream>> all;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& weak : shared_->streams)
            if (auto s = weak.lock()) all.push_back(std::move(s));
    }
    return std::size_t(std::count_if(all.begin(), all.end(), [](auto& s) { return s->running(); }));
}

std::size_t SimCaptureKit::picturesAllocated() const {
    std::vector<std::shared_ptr<SimStream>> all;
    std::size_t count;
    {
        std::lock_guard lock(shared_->mutex);
        count = shared_->retiredPictures;
        for (auto& weak : shared_->streams)
            if (auto s = weak.lock()) all.push_back(std::move(s));
    }
    for (auto& s : all) count += s->picturesAllocated();
    return count;
}

std::size_t SimCaptureKit::picturesDrawn() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->drawnPictures;
}

int SimCaptureKit::screenshotCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->screenshots;
}

std::optional<SimCaptureKit::StreamConfiguration> SimCaptureKit::lastStreamConfiguration() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lastConfiguration;
}

void SimCaptureKit::getShareableContent(std::function<void(ShareableContent)> onContent,
                                        std::function<void(std::exception_ptr)> onError) {
    Listing listing;
    {
        std::lock_guard lock(shared_->mutex);
        listing = shared_->listing;
        // A held request waits for answerPendingListings(); a new listing does not release it by
        // itself.
        if (listing.neverAnswers) {
            shared_->heldListings.emplace_back(std::move(onContent), std::move(onError));
            return;
        }
    }
    std::weak_ptr<Shared> weak = shared_;
    // The error is fixed when the request is made, but the content is read when the answer runs,
    // so a window opened during the delay is listed. If the shared state is gone by then, neither
    // callback runs.
    auto answer = [weak, onContent = std::move(onContent), onError = std::move(onError), error = listing.error] {
        auto shared = weak.lock();
        if (!shared) return;
        if (error)
            onError(std::make_exception_ptr(*error));
        else
            onContent(shared->snapshot());
    };
    if (listing.delay > 0)
        shared_->main.after(listing.delay, std::move(answer));
    else
        shared_->main.post(std::move(answer));
}

std::shared_ptr<Kit::Stream> SimCaptureKit::makeStream(const ContentFilter& filter,
                                                       const StreamConfiguration& configuration,
                                                       StreamStopHandler didStopWithError) {
    if (configuration.width < 1 || configuration.height < 1)
        throw CaptureKitError(CaptureKitError::failedToStart, "The stream configuration has no picture size.");
    auto stream = std::make_shared<SimStream>(shared_, filter, configuration, std::move(didStopWithError));
    std::lock_guard lock(shared_->mutex);
    // Drops the entries of destroyed streams, so the list does not grow with every stream made.
    std::erase_if(shared_->streams, [](auto& w) { return w.expired(); });
    shared_->streams.push_back(stream);
    shared_->lastConfiguration = configuration;
    return stream;
}

void SimCaptureKit::captureScreenshot(const ContentFilter& filter, const StreamConfiguration& configuration,
                                      std::function<void(std::optional<Sample>, std::exception_ptr)> completion) {
    const Source source = sourceOf(filter);
    bool fail;
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->screenshots;
        // A scripted failure comes first and is used up even when the source is gone or the size
        // is invalid. With a count of 2, the next two requests fail and the third is judged on its
        // own.
        fail = shared_->failingScreenshots > 0;
        if (fail) --shared_->failingScreenshots;
    }
    std::optional<CaptureKitError> error;
    if (fail)
        error = CaptureKitError(CaptureKitError::failedToStart, "The screenshot could not be taken.");
    else if (!shared_->screenRect(source))
        error = CaptureKitError(CaptureKitError::sourceUnavailable, sourceGoneText);
    else if (configuration.width < 1 || configuration.height < 1)
        error = CaptureKitError(CaptureKitError::failedToStart, "The screenshot configuration has no picture size.");
    if (error) {
        shared_->main.post([completion, error] { completion(std::nullopt, std::make_exception_ptr(*error)); });
        return;
    }
    Sample sample;
    sample.info = shared_->infoNow(source, configuration.width, configuration.height, FrameStatus::complete);
    // A pool for this one picture, so screenshots count neither as allocated nor as drawn. The
    // frame number is always 0 and the source's script is not consulted.
    auto pool = platform::PixelBufferPool::make(configuration.width, configuration.height, 0);
    sample.image = Shared::draw(*pool, source, FrameStatus::complete, 0);
    shared_->main.post([completion, sample = std::move(sample)] { completion(sample, nullptr); });
}

}  // namespace quendrift::sim
