#include "platform/linux/x11/X11CaptureKit.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/PixelBufferPool.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/PictureConverter.hpp"
#include "platform/PictureGate.hpp"
#include "platform/linux/x11/DamageWatch.hpp"
#include "platform/linux/x11/FrameGrabber.hpp"
#include "platform/linux/x11/X11Desktop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>

namespace quendrift::platform::x11 {

using Kit = CaptureKit;
using FrameStatus = Kit::FrameStatus;

namespace {

const char* const sourceGoneText = "The shared display or window is no longer available.";
const char* const serverGoneText = "The connection to the X server was lost.";

Kit::Display listedDisplay(const X11Desktop::Output& o) {
    const auto& d = o.display;
    return Kit::Display{d.id, int(d.bounds.width()), int(d.bounds.height()), d.bounds, 1};
}

Kit::Window listedWindow(const X11Desktop::Window& w, Point rootOrigin) {
    Kit::Window window;
    window.windowID = w.id;
    window.title = w.title;
    if (w.processID)
        window.owningApplication = Kit::RunningApplication{*w.processID, w.applicationName, w.applicationIdentifier};
    window.windowLayer = w.layer;
    window.frame = Rect{{w.root.minX() - rootOrigin.x, w.root.minY() - rootOrigin.y}, w.root.size};
    window.onScreen = w.viewable;
    window.pointPixelScale = 1;
    return window;
}

// What one stream or screenshot captures.
struct Source {
    bool window = false;
    std::uint32_t id = 0;
};

Source sourceOf(const Kit::ContentFilter& filter) {
    if (filter.window) return {true, filter.window->windowID};
    return {false, filter.display ? filter.display->displayID : 0};
}

// Makes the pictures of one source on one connection: grab, pointer, comparison with the last picture,
// conversion. One thread at a time. A stream's producer owns its connection and watches it for DAMAGE
// events: then a picture is read only when the source's pixels, the pointer's image or its position
// over the source changed; without the extension, each picture is read and compared with the last.
class Producer {
public:
    // `keptPictures`: how many released pictures the producer keeps for reuse. `watchChanges`: the
    // connection is the producer's own, so it may read its events.
    Producer(std::shared_ptr<XcbConnection> x, std::unique_ptr<PictureConverter> converter, Source source,
             Kit::StreamConfiguration configuration, std::size_t keptPictures = PixelBufferPool::defaultMaximumIdle,
             bool watchChanges = false)
        : x_(std::move(x)), grabber_(x_), converter_(std::move(converter)), source_(source), configuration_(configuration),
          pool_(PixelBufferPool::make(configuration.width, configuration.height, keptPictures)) {
        if (source_.window) grabber_.redirect(source_.id);
        if (watchChanges)
            changes_ = DamageWatch::make(*x_, source_.window ? source_.id : x_->root(), configuration_.showsCursor);
    }

    // The connection's descriptor to wait on for a change; negative when changes are not watched.
    int changeDescriptor() const { return changes_ ? changes_->fd() : -1; }
    // Whether a change waits to be captured (always, when changes are not watched).
    bool changePending() { return !changes_ || changes_->pending(); }

    // The source's refresh rate, when its display says.
    std::optional<double> refreshRate() {
        const X11Desktop* desktop = layout();
        if (!desktop) return std::nullopt;
        const X11Desktop::Output* output = nullptr;
        if (!source_.window) output = desktop->output(source_.id);
        if (!output)
            for (const auto& o : desktop->outputs)
                if (o.display.main) output = &o;
        if (output && output->display.currentMode && output->display.currentMode->refreshRate >= 1)
            return output->display.currentMode->refreshRate;
        return std::nullopt;
    }

    // The next sample; throws CaptureKitError when the source or the server is gone.
    Kit::Sample next(bool allowIdle) {
        if (!x_->usable()) throw CaptureKitError(CaptureKitError::sourceUnavailable, serverGoneText);
        const X11Desktop* desktop = layout();
        if (!desktop) throw CaptureKitError(CaptureKitError::sourceUnavailable, serverGoneText);

        Rect rootArea;
        FrameGrabber::Outcome outcome;
        if (source_.window) {
            auto where = windowArea();
            if (!where) throw CaptureKitError(CaptureKitError::sourceUnavailable, sourceGoneText);
            rootArea = *where;
        } else {
            const auto* output = desktop->output(source_.id);
            if (!output) {
                // The layout may be older than the change: read it again before giving up.
                desktop = layout(true);
                output = desktop ? desktop->output(source_.id) : nullptr;
                if (!output) throw CaptureKitError(CaptureKitError::sourceUnavailable, sourceGoneText);
            }
            rootArea = output->root;
        }
        Rect screenRect{{rootArea.minX() - desktop->rootOrigin.x, rootArea.minY() - desktop->rootOrigin.y},
                        rootArea.size};

        Kit::Sample sample;
        Kit::FrameInfo info;
        info.displayTime = std::uint64_t(std::llround(clock::uptime() * 1e9));
        info.screenRect = screenRect;
        info.scaleFactor = 1;
        // What changed since the last picture; the watch starts its next period before the picture is
        // read, so a change made while it is read shows in the next one.
        bool changed = true;
        if (changes_) {
            // A display alone on its root takes every change of the root as its own.
            const bool alone = source_.window || desktop->outputs.size() <= 1;
            changes_->watchArea(alone ? std::nullopt : std::optional<Rect>(rootArea));
            changed = changes_->takeChanged();
            if (configuration_.showsCursor) changed = pointerMoved(rootArea) || changed;
            if (allowIdle && sent_ && !changed && screenRect == lastScreenRect_) {
                info.status = std::int64_t(FrameStatus::idle);
                sample.info = info;
                return sample;
            }
        }
        if (source_.window) {
            outcome = grabber_.grabWindow(source_.id);
        } else {
            outcome = grabber_.grabRoot(rootArea);
        }
        switch (outcome) {
        case FrameGrabber::Outcome::gone:
            throw CaptureKitError(CaptureKitError::sourceUnavailable, sourceGoneText);
        case FrameGrabber::Outcome::failed:
            if (!x_->usable()) throw CaptureKitError(CaptureKitError::sourceUnavailable, serverGoneText);
            [[fallthrough]];
        case FrameGrabber::Outcome::notViewable:
            // Nothing to show this time (hidden, minimised, or between two sizes): no picture, and the
            // change still waits for one.
            if (changes_) changes_->again();
            info.status = std::int64_t(FrameStatus::idle);
            sample.info = info;
            return sample;
        case FrameGrabber::Outcome::picture:
            break;
        }

        if (configuration_.showsCursor) grabber_.drawCursor(rootArea.origin);
        Rect area = fitPicture(Size{double(grabber_.width()), double(grabber_.height())},
                                       Size{double(configuration_.width), double(configuration_.height)},
                                       configuration_.preservesAspectRatio);
        info.contentRect = area;
        // Without change events, the picture itself tells whether anything changed.
        std::uint64_t print = changes_ ? 0 : grabber_.fingerprint();
        if (!changes_ && allowIdle && sent_ && print == lastPrint_ && screenRect == lastScreenRect_ && area == lastArea_) {
            info.status = std::int64_t(FrameStatus::idle);
            sample.info = info;
            return sample;
        }
        auto image = pool_->take();  // every row is written below
        if (!converter_->convert(grabber_.pixels(), grabber_.stride(), grabber_.width(), grabber_.height(), *image, area)) {
            if (changes_) changes_->again();
            info.status = std::int64_t(FrameStatus::idle);
            sample.info = info;
            return sample;
        }
        sent_ = true;
        lastPrint_ = print;
        lastScreenRect_ = screenRect;
        lastArea_ = area;
        info.status = std::int64_t(FrameStatus::complete);
        sample.info = info;
        sample.image = std::move(image);
        return sample;
    }

private:
    // Whether the pointer moved over the source (its image within reach of the area) since the last call.
    bool pointerMoved(const Rect& rootArea) {
        xcb_connection_t* c = x_->get();
        auto pointer = reply<xcb_query_pointer_reply_t>(c, xcb_query_pointer(c, x_->root()), xcb_query_pointer_reply);
        if (!pointer) return false;
        const Point at{double(pointer->root_x), double(pointer->root_y)};
        const bool moved = lastPointer_ && !(*lastPointer_ == at);
        const Rect reach = rootArea.insetBy(-cursorReach, -cursorReach);
        auto near = [&](Point p) { return !reach.intersection(Rect{p, {1, 1}}).isEmpty(); };
        const bool counts = moved && (near(at) || near(*lastPointer_));
        lastPointer_ = at;
        return counts;
    }

    // How far past the source's edge a pointer image still reaches into it.
    static constexpr double cursorReach = 64;

    // The display layout, read again at most twice a second (or when `fresh`).
    const X11Desktop* layout(bool fresh = false) {
        auto now = std::chrono::steady_clock::now();
        if (fresh || !desktop_ || now - desktopRead_ > std::chrono::milliseconds(500)) {
            desktop_ = X11Desktop::readDisplays(*x_);
            desktopRead_ = now;
        }
        return desktop_ ? &*desktop_ : nullptr;
    }

    // The window's own area in root coordinates; nullopt when it no longer exists.
    std::optional<Rect> windowArea() {
        xcb_connection_t* c = x_->get();
        auto geometryCookie = xcb_get_geometry(c, source_.id);
        auto translateCookie = xcb_translate_coordinates(c, source_.id, x_->root(), 0, 0);
        auto geometry = reply<xcb_get_geometry_reply_t>(c, geometryCookie, xcb_get_geometry_reply);
        auto translated = reply<xcb_translate_coordinates_reply_t>(c, translateCookie, xcb_translate_coordinates_reply);
        if (!geometry || !translated) return std::nullopt;
        return Rect{{double(translated->dst_x), double(translated->dst_y)},
                    {double(geometry->width), double(geometry->height)}};
    }

    std::shared_ptr<XcbConnection> x_;
    FrameGrabber grabber_;
    std::unique_ptr<PictureConverter> converter_;
    std::unique_ptr<DamageWatch> changes_;
    std::optional<Point> lastPointer_;
    const Source source_;
    const Kit::StreamConfiguration configuration_;
    const std::shared_ptr<PixelBufferPool> pool_;
    std::optional<X11Desktop> desktop_;
    std::chrono::steady_clock::time_point desktopRead_;
    bool sent_ = false;
    std::uint64_t lastPrint_ = 0;
    Rect lastScreenRect_;
    Rect lastArea_;
};

class X11Stream final : public Kit::Stream {
public:
    X11Stream(MainQueue& main, std::string displayName, PictureConverterMaker makeConverter, Source source,
              Kit::StreamConfiguration configuration, Kit::StreamStopHandler onStop)
        : main_(main), displayName_(std::move(displayName)), makeConverter_(std::move(makeConverter)), source_(source),
          configuration_(configuration), onStop_(std::move(onStop)) {}

    ~X11Stream() override { halt(); }

    void addStreamOutput(Kit::OutputType type, std::shared_ptr<SerialQueue> queue, SampleHandler handler) override {
        std::lock_guard lock(mutex_);
        outputs_.add(type, std::move(queue), std::move(handler));
    }

    void removeStreamOutput(Kit::OutputType type) override {
        std::lock_guard lock(mutex_);
        outputs_.remove(type);
    }

    void startCapture(std::function<void(std::exception_ptr)> completion) override {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() || stopping_) {
            main_.post([completion] {
                completion(std::make_exception_ptr(
                    CaptureKitError(CaptureKitError::failedToStart, "The stream was already started.")));
            });
            return;
        }
        if (const auto& gate = configuration_.pictureGate) {
            gate->setListener([opened = opened_] {
                const std::uint64_t one = 1;
                [[maybe_unused]] auto written = ::write(opened->get(), &one, sizeof one);
            });
        }
        thread_ = std::thread([this, completion = std::move(completion)] { run(completion); });
    }

    void stopCapture(std::function<void(std::exception_ptr)> completion) override {
        halt();
        main_.post([completion] { completion(nullptr); });
    }

private:
    using Output = Kit::Stream::Outputs::Output;

    void halt() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (const auto& gate = configuration_.pictureGate) gate->setListener(nullptr);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    enum class Wake { time, change, opened, stop };

    // Waits until `until`, a stop, the picture gate opening, or (`changes` not negative) that
    // descriptor turning readable.
    Wake waitUntil(std::chrono::steady_clock::time_point until, int changes) {
        for (;;) {
            if (stopping()) return Wake::stop;
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return Wake::time;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
            pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {opened_->get(), POLLIN, 0}, {changes, POLLIN, 0}};
            const int ready = ::ppoll(fds, changes >= 0 ? 3 : 2, &timeout, nullptr);
            if (ready <= 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto read = ::read(opened_->get(), &count, sizeof count);
                return Wake::opened;
            }
            if (changes >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) return Wake::change;
        }
    }

    void run(std::function<void(std::exception_ptr)> completion) {
        std::unique_ptr<Producer> producer;
        std::optional<Kit::Sample> first;  // the picture that proved the source exists goes out first
        try {
            auto x = XcbConnection::open(displayName_);
            if (source_.window && !x->extensions().composite)
                Log("capture").info("The X server has no Composite extension: a covered window shows what covers it");
            producer = std::make_unique<Producer>(std::move(x), makeConverter_(), source_, configuration_,
                                                  PixelBufferPool::defaultMaximumIdle, true);
            first = producer->next(false);  // the source must exist now
        } catch (const CaptureKitError& error) {
            main_.post([completion, error] { completion(std::make_exception_ptr(error)); });
            return;
        } catch (const std::exception& error) {
            CaptureKitError failure(CaptureKitError::failedToStart, error.what());
            main_.post([completion, failure] { completion(std::make_exception_ptr(failure)); });
            return;
        }
        main_.post([completion] { completion(nullptr); });

        double rate = std::max(1, configuration_.minimumFrameIntervalTimescale);
        rate = std::min(rate, producer->refreshRate().value_or(X11CaptureKit::defaultRefreshRate));
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / rate));
        // Ticks come at the frame rate (the pointer and a window's place are checked there); a change
        // the server reports between two ticks is captured at once, as long as the last picture is at
        // least one frame interval old.
        // While the consumer's gate is shut no picture is read; a tick that came meanwhile is taken as
        // soon as it opens (at most one picture a frame interval still), or as much before the consumer
        // is expected to be free as a picture takes to read and convert.
        auto due = std::chrono::steady_clock::now();
        auto earliest = due;
        bool heldBack = false;
        double preparing = 0;  // seconds a picture takes to read and convert, a moving average
        for (;;) {
            const int changes = producer->changePending() ? -1 : producer->changeDescriptor();
            const Wake wake = waitUntil(due, changes);
            if (wake == Wake::stop) return;
            auto now = std::chrono::steady_clock::now();
            if (wake == Wake::change) {
                if (producer->changePending()) due = std::max(now, earliest);
                continue;
            }
            if (wake == Wake::opened) {
                if (std::exchange(heldBack, false)) due = std::max(now, earliest);
                continue;
            }
            due += interval;
            if (due < now) due = now + interval;  // fell behind: skip, never burst
            Output output;
            {
                std::lock_guard lock(mutex_);
                auto found = outputs_.find(Kit::OutputType::screen);
                if (!found) continue;
                output = std::move(*found);
            }
            if (waiting_->load() >= std::max(1, configuration_.queueDepth)) continue;
            if (const auto& gate = configuration_.pictureGate; gate && !gate->admits(preparing)) {
                heldBack = true;
                if (auto opening = gate->secondsToOpening()) {
                    const auto ready = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(0.0, *opening - preparing)));
                    due = std::max(now + ready, earliest);
                }
                continue;
            }
            Kit::Sample sample;
            try {
                const double started = clock::uptime();
                const bool fresh = !first;
                sample = first ? std::move(*std::exchange(first, std::nullopt)) : producer->next(true);
                if (fresh && sample.image) preparing = 0.75 * preparing + 0.25 * (clock::uptime() - started);
            } catch (const CaptureKitError& error) {
                stopBySystem(error);
                return;
            }
            if (sample.image) {
                earliest = now + interval;
                due = std::max(due, earliest);
            }
            if (!sample.image && waiting_->load() > 0) continue;  // an idle report can wait for the next tick
            ++*waiting_;
            output.queue->async([handler = output.handler, sample = std::move(sample), waiting = waiting_] {
                handler(sample);
                --*waiting;
            });
        }
    }

    void stopBySystem(const CaptureKitError& error) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        main_.post([onStop = onStop_, error] {
            if (onStop) onStop(error);
        });
    }

    MainQueue& main_;
    const std::string displayName_;
    const PictureConverterMaker makeConverter_;
    const Source source_;
    const Kit::StreamConfiguration configuration_;
    const Kit::StreamStopHandler onStop_;

    std::mutex mutex_;
    FileDescriptor wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // written once to stop the thread
    // Written each time the picture gate opens; the gate's listener holds it too.
    const std::shared_ptr<FileDescriptor> opened_ =
        std::make_shared<FileDescriptor>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    bool stopping_ = false;
    Kit::Stream::Outputs outputs_;
    std::thread thread_;
    // Samples handed to the output queue whose handler has not finished.
    std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
};

Kit::ShareableContent contentOf(const XcbConnection& x) {
    auto desktop = X11Desktop::readDisplays(x);
    auto windows = desktop ? X11Desktop::readWindows(x) : std::nullopt;
    if (!desktop || !windows)
        throw CaptureKitError(CaptureKitError::failedToStart, "The X server's displays and windows cannot be read.");
    Kit::ShareableContent content;
    for (const auto& o : desktop->outputs) content.displays.push_back(listedDisplay(o));
    for (const auto& w : *windows) {
        content.windows.push_back(listedWindow(w, desktop->rootOrigin));
        const auto& owner = content.windows.back().owningApplication;
        if (owner && std::none_of(content.applications.begin(), content.applications.end(),
                                  [&](const auto& a) { return a.processID == owner->processID; }))
            content.applications.push_back(*owner);
    }
    return content;
}

}  // namespace

struct X11CaptureKit::Shared {
    Shared(MainQueue& m, std::shared_ptr<XcbConnection> c, PictureConverterMaker converters)
        : main(m), connection(std::move(c)), makeConverter(std::move(converters)) {}
    MainQueue& main;
    std::shared_ptr<XcbConnection> connection;
    const PictureConverterMaker makeConverter;

    // Hands an answer to the main queue unless the kit is gone: the main queue may go right after it.
    void answer(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        if (!closed) main.post(std::move(fn));
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
    }
    bool isClosed() {
        std::lock_guard lock(mutex);
        return closed;
    }

private:
    std::mutex mutex;
    bool closed = false;
};

X11CaptureKit::X11CaptureKit(MainQueue& main, std::shared_ptr<XcbConnection> connection,
                             PictureConverterMaker converters)
    : shared_(std::make_shared<Shared>(main, std::move(connection), std::move(converters))),
      worker_(main.makeSerialQueue("dev.quendrift.x11-content")) {}

// Nothing answers after this, and no listing or screenshot is still running once it returns: the
// queued ones find the kit closed.
X11CaptureKit::~X11CaptureKit() {
    shared_->close();
    worker_.reset();
}

Kit::ShareableContent X11CaptureKit::readContent() const { return contentOf(*shared_->connection); }

void X11CaptureKit::getShareableContent(std::function<void(ShareableContent)> onContent,
                                        std::function<void(std::exception_ptr)> onError) {
    std::weak_ptr<Shared> weak = shared_;
    worker_->async([weak, onContent = std::move(onContent), onError = std::move(onError)] {
        auto shared = weak.lock();
        if (!shared || shared->isClosed()) return;
        try {
            auto content = contentOf(*shared->connection);
            shared->answer([onContent, content = std::move(content)] { onContent(content); });
        } catch (...) {
            shared->answer([onError, error = std::current_exception()] { onError(error); });
        }
    });
}

std::shared_ptr<Kit::Stream> X11CaptureKit::makeStream(const ContentFilter& filter,
                                                       const StreamConfiguration& configuration,
                                                       StreamStopHandler didStopWithError) {
    if (configuration.width < 1 || configuration.height < 1)
        throw CaptureKitError(CaptureKitError::failedToStart, "The stream configuration has no picture size.");
    if (!filter.window && !filter.display)
        throw CaptureKitError(CaptureKitError::failedToStart, "The stream has nothing to capture.");
    return std::make_shared<X11Stream>(shared_->main, shared_->connection->displayName(), shared_->makeConverter,
                                       sourceOf(filter), configuration, std::move(didStopWithError));
}

void X11CaptureKit::captureScreenshot(const ContentFilter& filter, const StreamConfiguration& configuration,
                                      std::function<void(std::optional<Sample>, std::exception_ptr)> completion) {
    std::weak_ptr<Shared> weak = shared_;
    Source source = sourceOf(filter);
    worker_->async([weak, source, configuration, completion = std::move(completion)] {
        auto shared = weak.lock();
        if (!shared || shared->isClosed()) return;
        try {
            if (configuration.width < 1 || configuration.height < 1)
                throw CaptureKitError(CaptureKitError::failedToStart,
                                      "The screenshot configuration has no picture size.");
            Producer producer(shared->connection, shared->makeConverter(), source, configuration, 0);
            Sample sample = producer.next(false);
            if (!sample.image) throw CaptureKitError(CaptureKitError::failedToStart, "The screenshot could not be taken.");
            shared->answer([completion, sample = std::move(sample)] { completion(sample, nullptr); });
        } catch (...) {
            shared->answer([completion, error = std::current_exception()] { completion(std::nullopt, error); });
        }
    });
}

}  // namespace quendrift::platform::x11
