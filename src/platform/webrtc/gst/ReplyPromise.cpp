/*
 * Bridges a GStreamer promise to a C++ handler. The handler is moved to the heap as the promise's
 * user data, runs inside the change callback, and gets either the reply or an error text.
 */
#include "platform/webrtc/gst/ReplyPromise.hpp"

#include "platform/webrtc/gst/CallbackData.hpp"
#include "platform/webrtc/gst/GstHolders.hpp"
#include "platform/webrtc/gst/Handoff.hpp"

namespace quendrift::platform::webrtc::gst {

GstPromise* promiseFor(ReplyHandler handler) {
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& handler = signalData<ReplyHandler>(data);
            const GstStructure* reply = nullptr;
            std::optional<std::string> error;
            // The result is already set when this callback runs, so the wait returns at once. An
            // interrupted or expired promise takes the else branch.
            if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
                reply = gst_promise_get_reply(promise);
                GError* failure = nullptr;
                // A refusal also counts as replied: `reply` is then set together with `error`, so
                // handlers must look at `error` first.
                if (reply && gst_structure_has_field(reply, "error") &&
                    gst_structure_get(reply, "error", G_TYPE_ERROR, &failure, nullptr) && failure) {
                    const GErrorOwned owned(failure);
                    error = owned->message ? owned->message : "failed";
                }
            } else {
                error = "the engine dropped the request";
            }
            handler(reply, std::move(error));
            // The handler (and what it captured) is freed with the promise's last reference, which
            // another thread may drop.
            handOver(&handler);
        },
        callbackData(std::move(handler)), &releaseData<ReplyHandler>);
}

}  // namespace quendrift::platform::webrtc::gst
