#pragma once

// GLib and GStreamer are not built with ThreadSanitizer: the ordering their reference counts and locks
// give between two of their threads is invisible to it (a callback's data set up on our thread and read
// on a streaming thread the library's pool started long before; a promise's handler run on the thread
// that answers it and freed on whichever thread drops the promise's last reference). Where our own data
// crosses such an ordering, the two ends are marked here, so that the sanitizer sees that one handoff and
// nothing more: any other access to the same data from another thread is still reported. Without the
// sanitizer both are nothing.

#if defined(__SANITIZE_THREAD__)
#define QUENDRIFT_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENDRIFT_TSAN_HANDOFF 1
#endif
#endif

#ifdef QUENDRIFT_TSAN_HANDOFF
#include <sanitizer/tsan_interface.h>
#endif

namespace quendrift::platform::webrtc::gst {

// What this thread did to `data` so far is handed on, through the library, to whoever takes it over.
inline void handOver([[maybe_unused]] const void* data) {
#ifdef QUENDRIFT_TSAN_HANDOFF
    __tsan_release(const_cast<void*>(data));
#endif
}

// This thread now owns `data`, after everything done to it before the matching handOver.
inline void takeOver([[maybe_unused]] const void* data) {
#ifdef QUENDRIFT_TSAN_HANDOFF
    __tsan_acquire(const_cast<void*>(data));
#endif
}

}  // namespace quendrift::platform::webrtc::gst
