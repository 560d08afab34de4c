#pragma once

// Shareable content and screen-capture streams: what the system offers to capture, and the streams
// that deliver a display's or a window's pictures. The simulated computer (sim::SimCaptureKit)
// implements it; a real backend may follow.

#include "platform/Geometry.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quendrift {
class SerialQueue;
}

namespace quendrift::platform {

class PictureGate;

// An error of the capture system: a numeric code and the system's own description of it.
class CaptureKitError : public std::runtime_error {
public:
    CaptureKitError(std::int64_t code, const std::string& localizedDescription)
        : std::runtime_error(localizedDescription), code(code) {}

    std::int64_t code;

    // The stream's source (display or window) is gone.
    static constexpr std::int64_t sourceUnavailable = -3815;
    // The user or the system refused capture.
    static constexpr std::int64_t userDeclined = -3801;
    // A stream could not be started.
    static constexpr std::int64_t failedToStart = -3802;
};

class CaptureKit {
public:
    virtual ~CaptureKit() = default;

    // ---- Shareable content ------------------------------------------------------------------------

    struct RunningApplication {
        std::int32_t processID = 0;
        std::string applicationName;  // may be empty
        std::string bundleIdentifier;
        friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
    };

    struct Display {
        std::uint32_t displayID = 0;
        int width = 0;   // points
        int height = 0;  // points
        Rect frame;      // global display space, points
        double pointPixelScale = 1;
        friend bool operator==(const Display&, const Display&) = default;
    };

    struct Window {
        std::uint32_t windowID = 0;
        std::optional<std::string> title;
        std::optional<RunningApplication> owningApplication;
        int windowLayer = 0;
        Rect frame;  // global display space, points
        bool onScreen = true;
        double pointPixelScale = 1;  // of the display the window is on
        friend bool operator==(const Window&, const Window&) = default;
    };

    struct ShareableContent {
        std::vector<Display> displays;
        std::vector<Window> windows;
        std::vector<RunningApplication> applications;
    };

    // Lists what can be captured. Exactly one of the handlers is called, once, on a thread of the
    // kit's choosing, possibly much later or (when the system hangs) never: callers wait with a deadline.
    virtual void getShareableContent(std::function<void(ShareableContent)> onContent,
                                     std::function<void(std::exception_ptr)> onError) = 0;

    // ---- What a stream captures ------------------------------------------------------------------

    struct ContentFilter {
        enum class Kind {
            window,                         // one window, wherever it is
            display,                        // a display, minus excludedWindows
            displayExcludingApplications,   // a display with its sound, minus excludedApplications
        };
        Kind kind = Kind::display;
        std::optional<Display> display;
        std::optional<Window> window;
        std::vector<Window> excludedWindows;
        std::vector<RunningApplication> excludedApplications;
        std::vector<Window> exceptedWindows;

        static ContentFilter desktopIndependentWindow(const Window& window);
        static ContentFilter displayExcludingWindows(const Display& display, std::vector<Window> excluded = {});
        static ContentFilter displayExcludingApplications(const Display& display,
                                                          std::vector<RunningApplication> applications = {},
                                                          std::vector<Window> exceptingWindows = {});

        // The captured area in points (origin 0, 0) and the points-to-pixels factor of its display.
        Rect contentRect() const;
        double pointPixelScale() const;
    };

    enum class PixelFormat { yuv420BiPlanarVideoRange };
    enum class ColorSpace { sRGB };

    struct StreamConfiguration {
        int width = 0;   // pixels of each delivered picture
        int height = 0;
        // At most one picture per 1/minimumFrameIntervalTimescale seconds.
        int minimumFrameIntervalTimescale = 60;
        int queueDepth = 3;
        bool showsCursor = true;
        bool capturesAudio = false;
        int sampleRate = 48000;
        int channelCount = 2;
        bool excludesCurrentProcessAudio = false;
        bool captureMicrophone = false;
        bool ignoreShadowsSingleWindow = false;
        bool preservesAspectRatio = true;
        PixelFormat pixelFormat = PixelFormat::yuv420BiPlanarVideoRange;
        ColorSpace colorSpace = ColorSpace::sRGB;
        // When set, the stream reads and converts a picture only while the gate is open, and takes one
        // as soon as it opens again if a picture was due meanwhile (see PictureGate).
        std::shared_ptr<PictureGate> pictureGate;
    };

    // ---- Samples ---------------------------------------------------------------------------------

    // The frame statuses of screen samples, by their system values.
    enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

    // What the system says about one screen sample. A value the system left out, or gave in a form
    // that cannot be read, is absent.
    struct FrameInfo {
        std::optional<std::int64_t> status;       // a FrameStatus value, or an unknown one above 5
        std::optional<std::uint64_t> displayTime;  // system uptime in nanoseconds when it was shown
        std::optional<Rect> contentRect;           // the window content inside the picture, in points
        std::optional<Rect> screenRect;            // the source on screen, global display space
        std::optional<double> scaleFactor;         // points to pixels of contentRect
    };

    struct Sample {
        bool valid = true;
        std::optional<FrameInfo> info;  // absent: the sample carries no attachments
        PixelBufferRef image;           // may be empty
    };

    enum class OutputType { screen, audio };

    // ---- Streams ---------------------------------------------------------------------------------

    class Stream {
    public:
        virtual ~Stream() = default;
        using SampleHandler = std::function<void(const Sample&)>;

        // Samples of `type` are delivered to `handler` as jobs on `queue`. Throws CaptureKitError.
        virtual void addStreamOutput(OutputType type, std::shared_ptr<SerialQueue> queue, SampleHandler handler) = 0;
        // Throws CaptureKitError when no such output was added.
        virtual void removeStreamOutput(OutputType type) = 0;
        // Completion with nullptr on success, else the error; any thread.
        virtual void startCapture(std::function<void(std::exception_ptr)> completion) = 0;
        virtual void stopCapture(std::function<void(std::exception_ptr)> completion) = 0;

        // The output table each stream keeps, with the errors the interface promises; the stream
        // guards it with its own lock.
        class Outputs {
        public:
            struct Output {
                std::shared_ptr<SerialQueue> queue;
                SampleHandler handler;
            };
            void add(OutputType type, std::shared_ptr<SerialQueue> queue, SampleHandler handler) {
                auto& slot = outputs_[type];
                if (slot.handler) throw CaptureKitError(-3805, "The stream already has an output of this type.");
                slot = {std::move(queue), std::move(handler)};
            }
            void remove(OutputType type) {
                if (!outputs_.erase(type)) throw CaptureKitError(-3805, "The stream has no output of this type.");
            }
            std::optional<Output> find(OutputType type) const {
                auto it = outputs_.find(type);
                if (it == outputs_.end()) return std::nullopt;
                return it->second;
            }

        private:
            std::map<OutputType, Output> outputs_;
        };
    };

    // Called, on a thread of the kit's choosing, when the system stops a running stream by itself.
    using StreamStopHandler = std::function<void(const CaptureKitError&)>;

    virtual std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                               StreamStopHandler didStopWithError) = 0;

    // One picture of the filter's content, without a stream. The completion gets the sample or an
    // error, once, on a thread of the kit's choosing.
    virtual void captureScreenshot(const ContentFilter& filter, const StreamConfiguration& configuration,
                                   std::function<void(std::optional<Sample>, std::exception_ptr)> completion) = 0;
};

}  // namespace quendrift::platform
