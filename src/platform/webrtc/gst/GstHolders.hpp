#pragma once

// The names of the platform's one owner (`Owned.hpp`) for the GLib and GStreamer objects the engine
// keeps: each releases its object with the library's own function.

#include "platform/Owned.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace quendrift::platform::webrtc::gst {

using platform::Owned;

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
using GSourceOwned = Owned<GSource, g_source_unref>;
using GBytesOwned = Owned<GBytes, g_bytes_unref>;
using GstMessageOwned = Owned<GstMessage, gst_message_unref>;
using GstSampleOwned = Owned<GstSample, gst_sample_unref>;
using GstStructureOwned = Owned<GstStructure, gst_structure_free>;
using GstIteratorOwned = Owned<GstIterator, gst_iterator_free>;
using GstSdpMessageOwned = Owned<GstSDPMessage, gst_sdp_message_free>;
using SessionDescriptionOwned = Owned<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;

// A new reference to an object whose reference the caller borrows.
template <typename T>
GstRef<T> borrowed(T* object) {
    return GstRef<T>(object ? static_cast<T*>(gst_object_ref(object)) : nullptr);
}

}  // namespace quendrift::platform::webrtc::gst
