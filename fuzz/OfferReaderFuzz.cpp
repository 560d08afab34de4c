// Arbitrary text as a viewer's offer: whatever the JSON holds, reading its share request never throws,
// and what it yields stays within the request's bounds.

#include "transport/RTCWorkspaceOffer.hpp"

#include <cstdlib>

using namespace quendrift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json json = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return 0;
    for (bool directOnly : {true, false}) {
        auto offer = RTCWorkspaceOffer::parse(json, directOnly);
        if (!offer) continue;
        const bool primary = offer->panel == WorkspacePanel::primary;
        if (offer->panelCount < 1 || offer->panelCount > WorkspacePanel::legacyCount) std::abort();
        if (offer->framesPerSecond != 30 && offer->framesPerSecond != 60) std::abort();
        if (primary == offer->workspace.has_value()) std::abort();
        if (primary && offer->wideMode) std::abort();
        if (offer->supportsWorkspaceSystemAudio && !offer->supportsAppAudio) std::abort();
        if (!directOnly && (!primary || offer->supportsAppAudio || offer->supportsReadyRequest ||
                            offer->supportsH264WindowPosition || offer->panelCount != 1 || offer->dynamic))
            std::abort();
    }
    return 0;
}
