#pragma once

#include "platform/MainQueue.hpp"
#include "platform/VideoEncoder.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quendrift {
class SerialQueue;
}

namespace quendrift::sim {

// A video encoder that does no coding, for the flow-control and fault cases: tests choose what
// creating, configuring and preparing a session answer and what each submitted picture turns into.
// Outputs run as jobs of a serial queue of the main queue (the encoder's "own thread"), so a
// ManualQueue runs them in order with everything else.
//
// A picture without a scripted outcome becomes a well-formed sample: its parameter sets (an SPS and a
// PPS, for HEVC also a VPS) and one slice NAL unit that holds the presentation time (8 bytes,
// big-endian); it is a key frame when forced or when it is the session's first picture.
class ScriptedVideoEncoderFactory final : public platform::VideoEncoderFactory {
public:
    using Specification = platform::VideoEncoder::Specification;
    using EncodedSample = platform::VideoEncoder::EncodedSample;
    using VideoCodec = platform::VideoCodec;

    explicit ScriptedVideoEncoderFactory(MainQueue& main);
    ~ScriptedVideoEncoderFactory() override;

    // What happens to one submitted picture.
    struct Outcome {
        struct Encode {};                   // the default sample
        struct Drop {};                     // the encoder drops the picture
        struct Fail { int status; };        // the output handler gets an error
        struct Refuse { int status; };      // encodeFrame answers the status
        struct Custom { EncodedSample sample; };  // this sample instead
        std::variant<Encode, Drop, Fail, Refuse, Custom> what;
    };

    // ---- Script ------------------------------------------------------------------------------------

    // makeEncoder throws for these codecs.
    void refuseCodec(VideoCodec codec);
    // setReferenceBufferCount answers this status (the low-latency setting refused).
    void setReferenceBufferStatus(int status);
    void setPrepareStatus(int status);
    // Outcomes for the next pictures, in submission order; later pictures encode normally.
    void enqueueOutcome(Outcome outcome);
    // Each picture's output comes this long (on the main queue's clock) after the encoder started on it,
    // one picture after the other: a slow encoder. 0 (the default): at once.
    void setEncodingTime(double seconds);
    // While held, outputs wait (in order) until releaseHeldOutputs().
    void holdOutputs(bool hold);
    void releaseHeldOutputs();

    // ---- Observation -------------------------------------------------------------------------------

    struct Submission {
        std::uint64_t presentationMicros = 0;
        bool forceKeyFrame = false;
        platform::PixelBufferRef image;
    };
    // Every session created, in order.
    struct SessionRecord {
        Specification specification;
        std::optional<platform::VideoEncoder::ProfileLevel> profileLevel;
        std::optional<bool> allowFrameReordering;
        std::optional<bool> realTime;
        std::optional<double> expectedFrameRate;
        std::optional<double> maxKeyFrameInterval;
        std::vector<std::int64_t> averageBitRates;  // every value set, in order
        std::optional<int> referenceBufferCount;
        bool prepared = false;
        bool invalidated = false;
        std::vector<Submission> submissions;
    };
    std::vector<SessionRecord> sessions() const;
    std::size_t heldOutputCount() const;

    std::shared_ptr<platform::VideoEncoder> makeEncoder(const Specification& specification) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quendrift::sim
