#pragma once

// The platform's one owner (`Owned.hpp`) for the FFmpeg objects the platform layer uses.

#include "platform/Owned.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <mutex>
#include <string>

namespace quendrift::platform::ffmpeg {

using CodecContextPtr = Owned<AVCodecContext, avcodec_free_context>;
using FramePtr = Owned<AVFrame, av_frame_free>;
using PacketPtr = Owned<AVPacket, av_packet_free>;
using ScaleContextPtr = Owned<SwsContext, sws_freeContext>;

// The text of an FFmpeg error code.
inline std::string errorText(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
}

// Keeps FFmpeg's own log (which goes to stderr) to errors only. Idempotent.
inline void quietLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace quendrift::platform::ffmpeg
