/*
 * Carries encoded images from the encoder's callback into a GStreamer app source and keeps the
 * encoder's backlog short. A picture is first admitted, then listed by its RTP timestamp when the
 * encoder takes it, and struck off when its image comes out in push() or when notInEncoder()
 * withdraws it. One mutex guards the list, the start times and the statistics, while the key-frame
 * and sending flags are atomics read without it.
 */
#include "platform/webrtc/gst/VideoOut.hpp"

#include "platform/webrtc/gst/CallbackData.hpp"
#include "platform/webrtc/gst/Handoff.hpp"

#include <gst/app/gstappsrc.h>

#include <algorithm>

namespace quendrift::platform::webrtc::gst {

std::shared_ptr<VideoOut> VideoOut::make(GstElement* appsrc, CoreRef core) {
    auto out = std::make_shared<VideoOut>();
    out->appsrc = borrowed(appsrc);
    out->core = std::move(core);
    // A viewer's picture-loss report reaches the source as a request for a key frame.
    GstRef<GstPad> appsrcPad(gst_element_get_static_pad(appsrc, "src"));
    gst_pad_add_probe(
        appsrcPad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            const GstStructure* structure = event ? gst_event_get_structure(event) : nullptr;
            if (structure && gst_structure_has_name(structure, "GstForceKeyUnit"))
                signalData<std::shared_ptr<VideoOut>>(data)->keyFrameRequested = true;
            // The probe only listens: the event still travels on upstream.
            return GST_PAD_PROBE_OK;
        },
        callbackData(out), &releaseData<std::shared_ptr<VideoOut>>);
    return out;
}

bool VideoOut::admit(std::atomic<int>& onItsWay) {
    std::lock_guard lock(mutex);
    // With one picture on its way and one in the encoder the sum is 2, so a third is refused and
    // the caller's count stays as it was.
    if (std::size_t(onItsWay.load()) + inEncoder.size() >= 2) return false;
    ++onItsWay;
    return true;
}

void VideoOut::handedToEncoder(std::uint32_t rtpTimestamp, std::atomic<int>& onItsWay) {
    std::lock_guard lock(mutex);
    inEncoder.push_back(rtpTimestamp);
    while (inEncoder.size() > 16) inEncoder.pop_front();
    --onItsWay;
}

void VideoOut::notInEncoder(std::uint32_t rtpTimestamp) {
    std::lock_guard lock(mutex);
    // A timestamp that is not listed is ignored, and of equal ones only the oldest goes.
    if (auto at = std::find(inEncoder.begin(), inEncoder.end(), rtpTimestamp); at != inEncoder.end()) inEncoder.erase(at);
}

int VideoOut::push(EncodedImage& image) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        // With 100, 200 and 300 listed, an image stamped 200 removes 100 and 200 and leaves 300.
        // An unknown timestamp removes nothing.
        if (auto out = std::find(inEncoder.begin(), inEncoder.end(), image.rtpTimestamp); out != inEncoder.end())
            inEncoder.erase(inEncoder.begin(), std::next(out));
        // An image without a recorded start still counts as a frame below but adds no encode time.
        auto found = started.find(image.rtpTimestamp);
        if (found != started.end()) {
            totalEncodeTime += std::chrono::duration<double>(now - found->second).count();
            started.erase(started.begin(), std::next(found));
        }
        ++framesEncoded;
        bytesEncoded += std::int64_t(image.data.size());
        frameWidth = image.width;
        frameHeight = image.height;
        // After the trim that follows, the deque's size is the number of images that came out
        // within the last second.
        recentFrames.push_back(now);
        while (!recentFrames.empty() && now - recentFrames.front() > std::chrono::seconds(1)) recentFrames.pop_front();
    }
    // Tested after the counting, so images held back here still appear in the statistics.
    if (!core->passes() || !sending) return 0;
    // The pipeline takes the encoded bytes over instead of a copy: the image ends here.
    // The buffer's last reference may go on any of the pipeline's threads.
    auto* bytes = new Bytes(std::move(image.data));
    handOver(bytes);
    // The buffer points into the heap-held bytes, which its release callback deletes. Read-only
    // makes an element that wants to write take a copy first.
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0,
                                                    bytes->size(), bytes, [](gpointer held) {
                                                        takeOver(held);
                                                        delete static_cast<Bytes*>(held);
                                                    });
    // A buffer without this flag is taken for a key frame downstream.
    if (!image.keyFrame) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // The app source takes over the buffer's reference even when it refuses it, so nothing is
    // released here.
    gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer);
    return 0;
}

}  // namespace quendrift::platform::webrtc::gst
