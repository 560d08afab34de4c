#pragma once

// Owners for the GLib and GStreamer objects the engine keeps: each releases its object with the
// library's own function.

#include <gst/gst.h>

#include <memory>

namespace quendrift::platform::webrtc::gst {

template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* object) const {
        if (object) Release(object);
    }
};

template <typename T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

template <typename T>
using GstRef = Owned<T, gst_object_unref>;
template <typename T>
using GObjectRef = Owned<T, g_object_unref>;
using GCharOwned = Owned<gchar, g_free>;
using GErrorOwned = Owned<GError, g_error_free>;
using GstCapsOwned = Owned<GstCaps, gst_caps_unref>;
using GstPromiseOwned = Owned<GstPromise, gst_promise_unref>;
using GMainContextOwned = Owned<GMainContext, g_main_context_unref>;
using GMainLoopOwned = Owned<GMainLoop, g_main_loop_unref>;

// A new reference to an object whose reference the caller borrows.
template <typename T>
GstRef<T> borrowed(T* object) {
    return GstRef<T>(object ? static_cast<T*>(gst_object_ref(object)) : nullptr);
}

}  // namespace quendrift::platform::webrtc::gst
