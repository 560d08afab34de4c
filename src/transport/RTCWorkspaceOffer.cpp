/*
 * Turns a viewer's offer into a checked set of fields in one pass, without keeping state. The
 * panel is settled first, because it decides which other keys are allowed; whether the offer is
 * fresh or a resume then limits display creation, wide modes and app audio. A bad panel,
 * workspace, display creation or wide mode rejects the whole offer, whereas a capability that is
 * missing or has another value just stays off.
 */
#include "transport/RTCWorkspaceOffer.hpp"

#include "capture/VideoProfile.hpp"
#include "core/Uuid.hpp"
#include "core/WireFields.hpp"

#include <algorithm>
#include <limits>

namespace quendrift {

namespace {

// The app-audio frame format and the frame-identity scheme a viewer may name; their writers live with
// the WebRTC peer.
constexpr const char* appAudioMode = "pcm-v1";
constexpr const char* windowPositionMode = "h264-sei-v1";

}  // namespace

std::optional<RTCWorkspaceOffer> RTCWorkspaceOffer::parse(const Json& json, bool directOnly) {
    if (!json.is_object()) return std::nullopt;
    const wire::Message offer(json);
    auto holdsTrue = [&](std::string_view key) { return offer.boolean(key) == true; };
    auto isString = [&](std::string_view key, std::string_view value) { return offer.string(key) == value; };

    RTCWorkspaceOffer out;

    if (offer.has("display")) {
        auto panel = WorkspacePanel::fromWireValue(offer.field("display"));
        if (!panel) return std::nullopt;
        out.panel = *panel;
    }
    const bool primary = out.panel == WorkspacePanel::primary;

    if (primary) {
        if (offer.has("workspace")) return std::nullopt;
        if (directOnly) {
            // The whole 64-bit range is let through so that the limits apply here: 9 is cut to
            // legacyCount, while 1, 0, a negative or an unreadable count gives 1.
            auto count = wire::wholeNumber(offer.field("workspacePanels"), std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max());
            out.panelCount = count && *count >= 2 ? std::min(*count, WorkspacePanel::legacyCount) : 1;
            out.dynamic = WorkspacePanel::wantsDynamic(json);
        }
    } else {
        if (!directOnly) return std::nullopt;
        auto workspace = offer.string("workspace");
        // The UUID parse is only a check; the received text itself is kept, so its spelling is not
        // normalised.
        if (!workspace || !Uuid::parse(*workspace)) return std::nullopt;
        out.workspace = *workspace;
    }

    // A plain single first panel gets false here even if the viewer declares the key. A later
    // panel always meets the middle condition, since its workspace was required above.
    out.supportsReadyRequest = directOnly && (out.panelCount >= 2 || out.workspace || out.dynamic) &&
                               holdsTrue("workspaceReadyRequest");

    // A resume is any "resume" but the literal false.
    const bool fresh = !offer.has("resume") || offer.boolean("resume") == false;

    auto creation = WorkspacePanel::displayCreationRequest(json, directOnly, out.panel, fresh);
    if (!creation) return std::nullopt;
    out.displayCreation = *creation;

    // The mere presence of the key commits the viewer: an unknown preset, a first panel or a
    // resume refuses the offer instead of falling back to a normal mode. Mirroring is read only
    // along with a valid mode.
    if (offer.has("workspaceWideMode")) {
        if (!directOnly || primary || !fresh) return std::nullopt;
        auto preset = offer.string("workspaceWideMode");
        auto mode = preset ? VirtualDisplayWorkspaceTypes::Mode::fromWidePreset(*preset) : std::nullopt;
        if (!mode) return std::nullopt;
        out.wideMode = *mode;
        out.wideMirror = holdsTrue("workspaceWideMirror");
    }

    // Without directOnly these fields keep their defaults, whatever the offer declares.
    if (directOnly) {
        out.wideNativeVideo = !primary && isString("workspaceWideVideo", "native");
        out.framesPerSecond = VideoProfile::mobileFramesPerSecond(json);
        out.acceptsViewShortcut = holdsTrue("viewShortcut");
        out.supportsH264WindowPosition = isString("windowPosition", windowPositionMode);
        out.extendedDirectGathering = holdsTrue("extendedDirectGathering");

        // The order matters from here on, as later flags build on earlier ones.
        out.supportsPanelAppAudio = holdsTrue("appAudioPanels");
        out.supportsIndependentPanelAudio = out.supportsPanelAppAudio && holdsTrue("independentPanelAudio");
        out.supportsAppAudioAutoListen = primary && holdsTrue("appAudioAutoListen");
        // Auto-listen alone is enough, even on a resume. Without it, a resumed offer naming the
        // right format still gets no app audio, and a later panel also needs appAudioPanels.
        out.supportsAppAudio = out.supportsAppAudioAutoListen ||
                               (fresh && (primary || out.supportsPanelAppAudio) && isString("appAudio", appAudioMode));
        out.supportsWorkspaceSystemAudio = primary && out.supportsAppAudio && out.supportsIndependentPanelAudio &&
                                           holdsTrue("workspaceSystemAudio");
        out.supportsAppAudioHandoff = out.supportsAppAudio && holdsTrue("appAudioHandoff");
    }
    return out;
}

}  // namespace quendrift
