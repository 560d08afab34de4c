#pragma once

#include "platform/CaptureKit.hpp"
#include "platform/MainQueue.hpp"
#include "platform/sim/CaptureContent.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace quendrift::sim {

// The simulated computer's capture source. It lists the displays and windows of its CaptureContent
// and runs streams that render each source's TestPicture (or a DesktopScene) as NV12 pictures of the
// configured size, drawn off the main queue into recycled buffers, at
// the configured rate (at most the simulated 60 Hz refresh), on the main queue's clock: virtual time
// under a ManualQueue. Samples reach each stream output as jobs on the output's queue; completions,
// listings, screenshots and stop reports are posted to the main queue (the system's own thread).
//
// Tests script it: slow, failing or silent listings; per-source frame statuses, still pictures and
// withheld pictures (a new display that shows nothing); failing screenshots and stream starts; a stream
// stopped by the system; a source that vanishes (remove it from the content: its streams stop with
// CaptureKitError::sourceUnavailable at their next picture). Pictures can also be sent by hand.
//
// A stream with a picture gate draws nothing while the gate is shut; the source's frame number moves
// on each tick all the same, and when the gate opens the stream draws the frame of the last tick.
class SimCaptureKit final : public platform::CaptureKit {
public:
    SimCaptureKit(MainQueue& main, std::shared_ptr<const CaptureContent> content);
    ~SimCaptureKit() override;

    // A display or window of the simulated computer, by its id.
    struct Source {
        enum class Kind { display, window };
        Kind kind = Kind::display;
        std::uint32_t id = 0;
        static Source display(std::uint32_t id) { return {Kind::display, id}; }
        static Source window(std::uint32_t id) { return {Kind::window, id}; }
        friend auto operator<=>(const Source&, const Source&) = default;
    };

    // ---- Scripting ---------------------------------------------------------------------------------

    struct Listing {
        double delay = 0;             // seconds on the main queue's clock before the answer
        bool neverAnswers = false;    // the handlers are kept until answerPendingListings()
        std::optional<platform::CaptureKitError> error;
    };
    void setListing(Listing listing);
    // Answers every listing held back by neverAnswers, with the content (or error) of now.
    void answerPendingListings();

    // The status of the source's pictures from now on (complete by default). Statuses other than idle
    // carry a picture; blank, suspended and stopped ones are black.
    void setFrameStatus(Source source, FrameStatus status);
    // What a source's complete pictures show: the test picture (decodable frame numbers; the default),
    // or a desktop scene that compresses like a real screen (see DesktopScene).
    enum class Picture { testPicture, desktop };
    void setPicture(Source source, Picture picture);
    // A still source sends its first picture and then only idle samples without a picture.
    void setStill(Source source, bool still);
    // Streams of a withholding source deliver nothing at all; its screenshots still work.
    void setWithholdsPictures(Source source, bool withholds);
    // The next `count` screenshots fail.
    void failScreenshots(int count);
    // The next stream start fails with this error.
    void failNextStreamStart(platform::CaptureKitError error);
    // The system stops every running stream of the source with this error.
    void stopStreams(Source source, const platform::CaptureKitError& error);

    // With manual pictures on, streams send nothing by themselves; deliverPicture() sends one picture
    // (with the source's current status) to every running stream of the source.
    void setManualPictures(bool manual);
    void deliverPicture(Source source);

    // ---- Observation -------------------------------------------------------------------------------

    std::size_t runningStreamCount() const;
    int screenshotCount() const;
    std::optional<StreamConfiguration> lastStreamConfiguration() const;
    // Pictures the streams allocated so far: streams recycle theirs once every holder let go.
    std::size_t picturesAllocated() const;
    // Pictures the streams drew so far (the reads and conversions of a real capture).
    std::size_t picturesDrawn() const;

    // ---- CaptureKit --------------------------------------------------------------------------------

    void getShareableContent(std::function<void(ShareableContent)> onContent,
                             std::function<void(std::exception_ptr)> onError) override;
    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       StreamStopHandler didStopWithError) override;
    void captureScreenshot(const ContentFilter& filter, const StreamConfiguration& configuration,
                           std::function<void(std::optional<Sample>, std::exception_ptr)> completion) override;

    // The refresh rate of every simulated display: streams never send more pictures a second.
    static constexpr double refreshRate = 60;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quendrift::sim
