/*
 * Starts GStreamer, tells which needed element is absent, and makes connection factories that all
 * share the engine's one loop and its options.
 */
#include "platform/webrtc/gst/GstEngine.hpp"

#include "platform/webrtc/gst/GlibLoop.hpp"
#include "platform/webrtc/gst/GstFactory.hpp"
#include "platform/webrtc/gst/GstHolders.hpp"

namespace quendrift::platform::webrtc::gst {

namespace {

void ensureGstreamer() {
    // A static local is initialised once even when several threads arrive together, so make() and
    // missingElement() can both call this in either order.
    static const bool initialized = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)initialized;
}

}  // namespace

GstEngine::GstEngine(Options options) : options_(std::move(options)), loop_(std::make_shared<GlibLoop>()) {}

GstEngine::~GstEngine() = default;

std::shared_ptr<GstEngine> GstEngine::make(Options options) {
    ensureGstreamer();
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<GstEngine>(new GstEngine(std::move(options)));
}

std::optional<std::string> GstEngine::missingElement() {
    ensureGstreamer();
    for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "nicesrc", "nicesink", "dtlsdec", "dtlsenc", "sctpdec",
                             "sctpenc", "srtpenc", "srtpdec"}) {
        // The lookup returns a reference of its own, which the holder releases. The first missing
        // name in list order is returned.
        GstRef<GstElementFactory> factory(gst_element_factory_find(name));
        if (!factory) return std::string(name);
    }
    return std::nullopt;
}

std::shared_ptr<PeerConnectionFactory> GstEngine::makeFactory(const FactoryOptions& options) {
    return std::make_shared<GstFactory>(loop_, options_, options);
}

}  // namespace quendrift::platform::webrtc::gst
