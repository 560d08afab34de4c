#pragma once

#include "capture/AppAudio.hpp"
#include "capture/CaptureGeometry.hpp"
#include "capture/CaptureSource.hpp"
#include "capture/EncodedFrame.hpp"
#include "capture/FrameCounts.hpp"
#include "capture/LatestFrameMailbox.hpp"
#include "capture/VideoProfile.hpp"
#include "capture/WindowGeometry.hpp"
#include "capture/WorkspaceCadence.hpp"
#include "capture/limits.hpp"
#include "platform/AudioCapture.hpp"
#include "platform/CaptureKit.hpp"
#include "platform/MainQueue.hpp"
#include "platform/PictureGate.hpp"
#include "platform/Task.hpp"
#include "platform/VideoEncoder.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quendrift {

class SerialQueue;

// Turns one CaptureSource into pictures for one shared panel. It runs a capture stream, keeps the
// newest picture, holds pictures back to the panel's frame ceiling, and hands every picture that
// passes either to its encoder (H.264 or HEVC for the agent's own LAN stream, with 6 frames of credit)
// or, raw, to a callback on the main queue (the WebRTC engine), plus an optional browser preview. An
// encoding capture shuts its stream's picture gate while the encoder works on a picture, so the
// stream reads and converts only pictures the encoder can start on, and a slow encoder lowers the
// capture rate.
// It also defers a new display's first picture until released and then makes sure one arrives,
// tracks a window source's geometry frame by frame, and reports a vanished or unusable source.
//
// Threads: construction, start, stop, releaseInitialVideo, observeBrowserFrames and the raw and
// preview deliveries run on the main queue; samples, the picture path and all encoder state on the
// capture queue "dev.quendrift.video"; encoded output on the encoder's own thread. A running capture
// reports only through its callbacks; only start() throws.
class ScreenCapture : public std::enable_shared_from_this<ScreenCapture> {
public:
    static constexpr int encodeCreditLimit = capture::limits::encodeCreditLimit;

    // The platform pieces a capture works with; they outlive every capture.
    struct Services {
        MainQueue& main;
        platform::CaptureKit& captureKit;
        platform::VideoEncoderFactory& encoders;
        // The refresh rate (Hz) of a display's current mode, when it can be read.
        std::function<std::optional<double>(std::uint32_t displayID)> displayRefreshRate;
        // Application and system sound; none: captures are silent.
        platform::AudioCapture* audio = nullptr;
    };

    struct Callbacks {
        // Encoded frames, on the encoder's thread. Each holds one credit until releaseEncodedFrames.
        std::function<void(EncodedFrame)> output;
        // Fatal problems of this capture, with the Korean text; any thread, possibly more than once.
        std::function<void(const std::string& message)> failure;
        // Encoder credit exhausted (non-desktop profiles, at most every 250 ms); on the capture queue.
        std::function<void()> backpressure;
        // Sound packets are waiting (takeAppAudioPacket); on the main queue, on the transition from none.
        // A capture made without it carries no sound.
        std::function<void()> appAudioOutput;
        // The sound stopped for good for a reason of the system (the sound server went away, the sound
        // went where it cannot be followed); on the main queue, at most once, never after stopAppAudio.
        std::function<void(const std::string& reason)> appAudioEnded;
    };

    struct Options {
        VideoProfile profile = VideoProfile::mobile;
        // A display captured with the whole computer's sound (filter without excluded applications).
        bool systemAudio = false;
        // Hold every picture back until releaseInitialVideo().
        bool defersInitialVideo = false;
        // Count what happens to the frames (a development aid, see FrameCounts).
        bool frameCounts = FrameCounts::enabled();
    };

    static std::shared_ptr<ScreenCapture> make(Services services, CaptureSource source, Options options,
                                               Callbacks callbacks);
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // ---- Fixed at construction -------------------------------------------------------------------

    const CaptureSource& source() const { return source_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const std::optional<CaptureGeometry::SourceSize>& sourceSize() const { return sourceSize_; }
    const VideoProfile& profile() const { return profile_; }
    // Pictures a second asked of the stream.
    int captureTimescale() const { return captureTimescale_; }

    // The codec of the encoded stream, known after start(): H.264 also when HEVC was asked for and
    // the encoder refused it. "h264" or "hevc" for the viewer.
    platform::VideoCodec codec() const { return codec_; }
    std::string codecName() const;

    // Set before the failure callback when the stream stopped because its source disappeared.
    bool lostSource() const { return lostSource_; }

    // ---- Main queue ------------------------------------------------------------------------------

    // Pictures go to this callback (pixels, uptime nanoseconds when the picture passed, window
    // geometry) on the main queue instead of to an encoder. Set before start().
    using RawOutput = std::function<void(platform::PixelBufferRef, std::int64_t, std::optional<WindowGeometrySnapshot>)>;
    void setRawOutput(RawOutput output);

    // Creates the encoder (unless raw), then the stream, and starts capturing. Throws the encoder's
    // QuendriftError or the capture system's error; a failed start leaves the capture stopped.
    Task<void> start();

    // Stops for good: outputs closed, stream stopped, encoder gone. A new share builds a new capture.
    void stop();

    // Lets pictures through from now on, and makes sure a first picture reaches the consumer: up to 5
    // attempts (0.35 s to 2.5 s apart) re-send the newest picture, or take a screenshot while there is none.
    void releaseInitialVideo();

    // Installs (or, with an empty function, removes) the browser preview sink; it gets the newest
    // picture at once. Nothing is installed once the capture's output was discarded.
    using BrowserOutput = std::function<void(platform::PixelBufferRef, std::int64_t)>;
    void observeBrowserFrames(BrowserOutput sink);
    bool canShareBrowserFrames() const;

    // What one reader of the window geometry has seen. Each purpose (the frame path, the check of an
    // input event) keeps its own, so that one purpose's reading never hides a change from the other.
    // A new capture starts from nothing: its reader starts afresh too.
    struct WindowGeometryReader {
        std::uint64_t seenChanges = 0;
    };
    struct WindowGeometryState {
        std::optional<WindowGeometrySnapshot> snapshot;
        bool changed = false;  // the layout changed or the geometry was lost since this reader's last read
    };
    WindowGeometryState windowGeometryState(WindowGeometryReader& reader) const;

    // Closes every output: no picture reaches the raw or browser sinks and no encoded frame reaches
    // `output` afterwards. Any thread.
    void discardPendingOutput();

    // ---- Sound (main queue, except takeAppAudioPacket: any thread) -----------------------------------

    // A window's capture carries its application's sound, a display's with systemAudio the whole
    // computer's, when made with an appAudioOutput callback and a sound layer. Packets of 3840 bytes
    // (20 ms) wait, at most 6, for the current listening subscription.
    bool capturesAppAudio() const;
    // Starts a new subscription (nothing captured before reaches it), or ends listening.
    void setAppAudioListening(bool on);
    std::optional<Bytes> takeAppAudioPacket();
    // Ends sound for the rest of the capture's life.
    void stopAppAudio();

    // ---- Frame counts (any thread; nothing at all without frame counts) -------------------------------

    using FrameCount = quendrift::FrameCount;
    void countFrame(FrameCount kind);
    void countFrameAcknowledgement(int frames, double latency);
    // Writes the report line (debug level, category "frame-counts") when one is due, and returns it.
    std::optional<std::string> reportFrameCounts(double now, long writing, long inFlight);

    // ---- Encoder (bodies run on the capture queue) -------------------------------------------------

    void setRate(std::int64_t bitsPerSecond);
    // Gates pictures to `limit` a second (none: no gate) and tells the encoder the expected rate.
    void setWorkspaceFrameLimit(std::optional<int> limit);
    // Adopts the generation, forces the next frame to be a key frame, resumes a paused non-desktop
    // stream and re-sends the newest picture.
    void requestKeyFrame(std::uint64_t generation);
    // Returns `count` credits; re-sends the newest picture when a key frame or a refused picture waits.
    void releaseEncodedFrames(int count);
    // Pauses encoding: a desktop stream until it is replaced, others until the next key-frame request.
    // pauseDesktop takes effect before it returns.
    void pauseDesktop();
    void pauseEncoding();

    // One encoder sample as an Annex-B EncodedFrame: parameter sets first on key frames, each
    // 4-byte length replaced by a start code. A sample already in Annex-B form behind the frame's
    // headroom is taken over as it is, without a copy. Nothing when the sample is malformed or its
    // payload is shorter than 5 bytes or longer than maximumBytes.
    static std::optional<EncodedFrame> annexB(platform::VideoEncoder::EncodedSample sample,
                                              std::uint64_t timestamp, std::uint64_t generation, int maximumBytes,
                                              std::optional<WindowGeometrySnapshot> windowGeometry);

    // Creates and configures one encoder session for the profile; throws QuendriftError.
    static std::shared_ptr<platform::VideoEncoder> makeEncoder(platform::VideoEncoderFactory& factory, int width,
                                                               int height, platform::VideoCodec codec,
                                                               const VideoProfile& profile, bool lowLatency);

    // The stream configuration: a new one every time.
    platform::CaptureKit::StreamConfiguration configuration(bool appAudio) const;

private:
    struct Passkey {};

public:
    ScreenCapture(Passkey, Services services, CaptureSource source, Options options, Callbacks callbacks);

private:
    struct CapturedImage {
        platform::PixelBufferRef pixels;
        std::optional<WindowGeometrySnapshot> windowGeometry;
    };
    struct RawFrame {
        platform::PixelBufferRef pixels;
        std::int64_t time;
        std::optional<WindowGeometrySnapshot> windowGeometry;
    };
    struct BrowserFrame {
        platform::PixelBufferRef pixels;
        std::int64_t time;
    };
    using BrowserMailbox = LatestFrameMailbox<BrowserFrame>;

    static Task<void> startTask(std::shared_ptr<ScreenCapture> self);
    // Creates the stream with its screen output and makes it the capture's stream; throws.
    std::shared_ptr<platform::CaptureKit::Stream> openStream();
    // Awaits the stream's start: nullptr, or the error it failed with.
    static detail::SuspendAwaiter<std::exception_ptr> startCapture(std::shared_ptr<platform::CaptureKit::Stream> stream);
    static Task<void> firstPictureTask(std::weak_ptr<ScreenCapture> weak);
    // Lets go of a reference that another thread took, on the main queue: whoever drops the last
    // reference ends the capture, which joins its own threads, so that never happens on one of them.
    static void releaseOnMain(std::shared_ptr<ScreenCapture>&& self);
    // Runs `job` on the capture queue with the capture kept alive for it, let go on the main queue.
    void onQueue(std::function<void(ScreenCapture*)> job);
    // The steps of the first-picture task, kept out of the coroutine's body.
    void resendLastImage();
    detail::SuspendAwaiter<platform::PixelBufferRef> takeScreenshot() const;
    void adoptFirstPicture(platform::PixelBufferRef picture);

    std::uint64_t uptimeNanos() const;
    std::optional<WindowGeometrySnapshot> observeGeometry(const std::optional<WindowVideoGeometry>& geometry);

    // Capture queue.
    void handleScreenSample(const platform::CaptureKit::Sample& sample);
    void screenUnavailable();
    void outputImage(const CapturedImage& image, bool requested);
    void scheduleTrailingFrame(std::uint64_t now);
    void cancelTrailingFrame();
    void setLastImage(std::optional<CapturedImage> image);
    void reemitLastImage(bool requested);
    void encode(const CapturedImage& image);
    void dropEncoder();

    // Any thread.
    void didStopWithError(const platform::CaptureKitError& error);
    void fail(const std::string& message) const;

    // Main queue, before the stream exists.
    void createEncoder();
    void attachAudio();

    // Fixed at construction.
    const Services services_;
    const CaptureSource source_;
    const VideoProfile profile_;
    const Callbacks callbacks_;
    const platform::CaptureKit::ContentFilter filter_;
    const bool tracksWindowGeometry_;
    const bool defersInitialVideo_;
    int width_ = 16;
    int height_ = 16;
    std::optional<CaptureGeometry::SourceSize> sourceSize_;
    int captureTimescale_ = 30;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<SerialQueue> audioQueue_;
    // Shared with the sound layer's jobs on audioQueue_; none for a silent capture.
    std::shared_ptr<AppAudioSubscriptionBuffer> audioPackets_;
    std::optional<platform::AudioCapture::Target> audioTarget_;
    const std::unique_ptr<FrameCounts> frameCounts_;
    // Shut while the encoder works on a picture, so the stream reads no picture it would not take.
    const std::shared_ptr<platform::PictureGate> pictureGate_ =
        std::make_shared<platform::PictureGate>([&main = services_.main] { return main.now(); });

    // Main queue.
    platform::VideoCodec codec_ = platform::VideoCodec::h264;
    RawOutput rawOutput_;  // written before start, read on the capture queue afterwards
    BrowserOutput browserOutput_;
    std::shared_ptr<platform::CaptureKit::Stream> stream_;
    std::function<void()> appAudioOutput_;
    std::function<void(const std::string&)> appAudioEnded_;
    std::shared_ptr<platform::AudioCapture::Stream> audioStream_;
    bool audioOutputAttached_ = false;

    // Any thread.
    std::atomic<bool> lostSource_{false};
    std::atomic<bool> outputClosed_{false};
    std::atomic<bool> encodingPaused_{false};
    std::atomic<bool> hasLastImage_{false};  // mirrors lastImage_ for the first-picture task
    mutable std::mutex windowGeometryMutex_;
    WindowGeometryTracker windowGeometry_;
    LatestFrameMailbox<RawFrame> rawFrames_;
    mutable std::mutex browserFrameMutex_;
    std::shared_ptr<BrowserMailbox> browserFrames_;
    bool browserCaptureEnded_ = false;

    // Capture queue.
    std::optional<std::uint64_t> firstAuthorizedDisplayTime_;
    std::optional<CapturedImage> lastImage_;
    std::shared_ptr<platform::VideoEncoder> encoder_;
    std::uint64_t generation_ = 0;
    bool forceKey_ = true;
    std::uint64_t lastTimestamp_ = 0;
    int pendingEncodedFrames_ = 0;
    bool deferredFrame_ = false;
    std::uint64_t lastBackpressureReport_ = 0;
    WorkspaceCadence::FrameGate workspaceFrameGate_;
    struct TrailingFrame {
        WorkItem timer;
        std::uint64_t id;
    };
    std::optional<TrailingFrame> trailingWorkspaceFrame_;
    std::uint64_t trailingFrameIds_ = 0;
};

}  // namespace quendrift
