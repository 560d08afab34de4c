#pragma once

// The encoded video's way into the pipeline, shared by a connection with its encoder's callback: the
// app source the access units go into, the pictures between the capture and the packetizer, and the
// counts the sender's statistics report.

#include "platform/webrtc/FrameEncoder.hpp"
#include "platform/webrtc/gst/ConnectionCore.hpp"
#include "platform/webrtc/gst/GstHolders.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quendrift::platform::webrtc::gst {

struct VideoOut {
    // Takes the pictures for `appsrc`, whose upstream key-frame requests it records.
    static std::shared_ptr<VideoOut> make(GstElement* appsrc, CoreRef core);

    GstRef<GstElement> appsrc;
    CoreRef core;
    std::atomic<bool> keyFrameRequested{true};
    std::atomic<bool> sending{true};  // the sender's encoding is active: a stopped track sends nothing more
    std::mutex mutex;
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> started;  // by RTP timestamp
    std::int64_t framesEncoded = 0;
    std::int64_t bytesEncoded = 0;
    double totalEncodeTime = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    std::deque<std::chrono::steady_clock::time_point> recentFrames;
    // The RTP timestamps of the frames handed to the encoder and not out of it yet, oldest first (the
    // encoder keeps their order; one it dropped goes when a later one comes out).
    std::deque<std::uint32_t> inEncoder;
    std::string implementation;  // the encoder's, once it started

    // Whether one more picture may go towards the encoder, counted in `onItsWay` when it may: at most
    // two are in the encoder or on their way to it. Read under the mutex that also covers a picture's
    // hand-over from one count to the other, so that a picture is never counted twice or not at all.
    bool admit(std::atomic<int>& onItsWay);
    // A picture on its way is now in the encoder.
    void handedToEncoder(std::uint32_t rtpTimestamp, std::atomic<int>& onItsWay);
    void notInEncoder(std::uint32_t rtpTimestamp);

    // The encoder's callback: counts the image and, once the viewer's certificate passed and while
    // the sender is active, hands its bytes to the app source.
    int push(EncodedImage& image);
};

}  // namespace quendrift::platform::webrtc::gst
