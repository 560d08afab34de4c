#pragma once

// Data for a callback the libraries run on their own threads: handed over with everything this thread
// did before, read there through signalData, and freed through releaseData on whichever thread the
// library lets it go.

#include "platform/webrtc/gst/Handoff.hpp"

#include <glib-object.h>

#include <utility>

namespace quendrift::platform::webrtc::gst {

template <typename Data>
gpointer callbackData(Data data) {
    auto* owned = new Data(std::move(data));
    handOver(owned);
    return owned;
}

template <typename Data>
Data& signalData(gpointer data) {
    takeOver(data);
    return *static_cast<Data*>(data);
}

template <typename Data>
void releaseData(gpointer data) {
    takeOver(data);
    delete static_cast<Data*>(data);
}

// Signal data owned by the signal's closure: released when the handler is disconnected or the
// object dies.
template <typename Data>
gulong connectSignal(gpointer instance, const char* name, GCallback callback, Data data) {
    return g_signal_connect_data(
        instance, name, callback, callbackData(std::move(data)),
        [](gpointer owned, GClosure*) { releaseData<Data>(owned); }, GConnectFlags(0));
}

}  // namespace quendrift::platform::webrtc::gst
