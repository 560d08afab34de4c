#pragma once

// The video encoder: one compression session per capture, configured property by property before
// it is prepared, fed one picture at a time, with its output delivered on the encoder's own thread.
// Implemented with FFmpeg (ffmpeg/FfmpegVideoEncoder) and, for tests, by a scripted fake
// (sim::ScriptedVideoEncoderFactory).

#include "platform/Bytes.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quendrift::platform {

// Codecs by their four-character codes.
enum class VideoCodec : std::uint32_t {
    h264 = 0x61766331,  // 'avc1'
    hevc = 0x68766331,  // 'hvc1'
};

// A session could not be created; `status` is the encoder's error code (non-zero).
class VideoEncoderError : public std::runtime_error {
public:
    explicit VideoEncoderError(int status, const std::string& what = "video encoder unavailable")
        : std::runtime_error(what), status(status) {}
    int status;
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;

    // What the session is asked for when it is created.
    struct Specification {
        int width = 0;
        int height = 0;
        VideoCodec codec = VideoCodec::h264;
        // Rate control for interactive streams: frames leave the encoder as soon as they are coded.
        bool enableLowLatencyRateControl = false;
        // The stream is a desktop stream (up to 2160 lines at 60 frames a second): the encoder must keep
        // up, with hardware where the computer has it and otherwise with its fastest settings.
        bool requireHighThroughput = false;
        // When set, samples come already in Annex-B form (`annexB`) behind this many free bytes, where
        // the caller can write its own packet header without moving the frame; otherwise length-prefixed
        // (`data`).
        std::optional<std::size_t> annexBHeadroom;
    };

    enum class ProfileLevel { h264BaselineAuto, h264HighAuto, hevcMainAuto };

    // Properties, each answering a status (0: applied). Set before prepareToEncodeFrames(); the average
    // bit rate and the expected frame rate may also change while frames are being encoded.
    virtual int setRealTime(bool on) = 0;
    virtual int setAllowFrameReordering(bool allowed) = 0;
    virtual int setProfileLevel(ProfileLevel level) = 0;
    virtual int setExpectedFrameRate(double framesPerSecond) = 0;
    virtual int setMaxKeyFrameIntervalDuration(double seconds) = 0;
    virtual int setAverageBitRate(std::int64_t bitsPerSecond) = 0;
    virtual int setReferenceBufferCount(int count) = 0;

    virtual int prepareToEncodeFrames() = 0;

    // The codec's parameter sets and how NAL units are framed in the sample data.
    struct FormatDescription {
        VideoCodec codec = VideoCodec::h264;
        // In order: SPS, PPS for H.264; VPS, SPS, PPS for HEVC. Without start codes.
        std::vector<Bytes> parameterSets;
        int nalUnitHeaderLength = 4;
    };

    // One encoded access unit as the encoder delivers it: NAL units each preceded by its length
    // (big-endian, nalUnitHeaderLength bytes), the parameter sets apart in the format description.
    struct EncodedSample {
        std::optional<Bytes> data;
        std::optional<FormatDescription> format;
        // The sample's not-sync attachment; absent when the encoder attached nothing.
        std::optional<bool> notSync;
        // The Annex-B form, for sessions that asked for it: the specification's headroom in free bytes,
        // then every NAL unit behind a 4-byte start code, the parameter sets first on key frames. The
        // format description still comes with it.
        std::optional<Bytes> annexB;
    };

    // Called once per submitted picture, on the encoder's own thread: a non-zero status for an error;
    // `frameDropped` when the encoder dropped the picture; otherwise the encoded sample.
    using OutputHandler = std::function<void(int status, bool frameDropped, std::optional<EncodedSample> sample)>;

    // Submits one picture with its presentation time in microseconds. A non-zero status means it was
    // not accepted (and the handler is not called).
    virtual int encodeFrame(PixelBufferRef image, std::uint64_t presentationMicros, bool forceKeyFrame,
                            OutputHandler handler) = 0;

    // Ends the session: pictures not yet encoded are dropped without their handlers being called, and
    // later submissions fail. Idempotent.
    virtual void invalidate() = 0;
};

class VideoEncoderFactory {
public:
    virtual ~VideoEncoderFactory() = default;
    // Throws VideoEncoderError when no encoder for that codec and size can be had.
    virtual std::shared_ptr<VideoEncoder> makeEncoder(const VideoEncoder::Specification& specification) = 0;
};

}  // namespace quendrift::platform
