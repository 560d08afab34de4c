// The message that announces a capture to its viewer: "ready" the first time, "format" after a restart
// or a desktop format change. It tells the viewer the video's size, rate and codec, the input and
// gesture features, the window-position scheme, the sound features, the panel layout key and what the
// workspace may do. A "format" message repeats only what can change with the capture.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "core/PanelLayoutKey.hpp"
#include "input/RemoteInput.hpp"
#include "webrtc/RTCHostPeer.hpp"

namespace quendrift {

// Builds the message from the session's state at the moment of announcing, and also changes that
// state: it can mark sound unavailable, switch app audio off and renew the panel offer.
// announceCapture calls it even for a resumed WebRTC track, whose message is then not sent, so
// these effects happen there too.
Json Host::readyMessage(const std::shared_ptr<Session>& session, const ScreenCapture& capture,
                        const std::string& sourceKind) {
    const auto* rtc = session->peer()->webrtc();
    const bool lan = rtc == nullptr;
    // Still set here because announceCapture calls formatAnnounced only after the message is
    // built; clearing it earlier would turn a "format" into a "ready".
    const bool format = session->capture().changingFormat();
    const bool primary = session->panel() == WorkspacePanel::primary;
    const bool window = session->input()->source().window() != nullptr;
    const VideoProfile& profile = session->capture().profile();

    Json m = Json::object();
    m["type"] = format ? "format" : "ready";
    m["width"] = capture.width();
    m["height"] = capture.height();
    m["bitrate"] = lan ? profile.bitrate : 0;  // WebRTC finds its own rate
    m["fps"] = profile.framesPerSecond;
    m["codec"] = capture.codecName();
    m["sourceKind"] = sourceKind;
    m["keyboard"] = "physical-v1";
    m["inputPosition"] = true;
    m["adaptive"] = profile.adaptive;
    // A chosen desktop quality takes precedence; the profile's height limit serves only when there
    // is none.
    m["ceiling"] = session->capture().desktopQuality() ? session->capture().desktopQuality()->ceiling : profile.maxHeight;
    if (const auto& size = capture.sourceSize()) m["sourceSize"] = size->fields();
    m["inputGestures"] = session->input()->gestureActions(platform_.displays->mainDisplay());
    if (session->input()->refreshHardwareLanguages()) m["hardwareHangul"] = true;

    // On WebRTC the scheme is named under the same providesWindowPosition check that lets
    // rawFrameToken attach tokens, so both agree. Without it the key is left out.
    if (window) {
        if (lan)
            m["windowPosition"] = "timestamp-v1";
        else if (rtc->providesWindowPosition())
            m["windowPosition"] = RTCFrameIdentityCodec::h264WindowPositionMode;
    } else {
        m["inputScrollPosition"] = true;
        m["inputSpotlightPosition"] = true;
        m["inputDisplayActionPosition"] = true;
    }
    if (primary && !format) m["inputHandoff"] = true;
    if (workspaceSupportsPanelAudio(*session)) m["appAudioPanels"] = true;
    if (workspaceSupportsIndependentPanelAudio(*session)) m["independentPanelAudio"] = true;

    if (session->sound().allowed()) {
        // A scope the capture cannot serve, or that is no longer current, is switched off quietly.
        const auto& scope = *session->sound().scope();
        // Both conditions must hold before sound is announced. If either fails, "appAudio" stays
        // absent and the scope is disabled, but only a capture without sound marks it unavailable;
        // an outdated scope does not.
        if (capture.capturesAppAudio() && scope.isCurrent(*platform_.windowOwners, *platform_.displays)) {
            m["appAudio"] = true;
            if (std::holds_alternative<AppAudioScope::System>(scope.value)) m["appAudioScope"] = "system";
            if (session->sound().usesRemembered() && !format) m["appAudioAutoListen"] = true;
        } else {
            // No sound stream could be made (no sound server): a later listen is told so.
            if (!capture.capturesAppAudio()) session->sound().markUnavailable();
            disableAppAudio(session, false);
        }
    }

    if (!format)
        if (auto key = panelLayoutKey(*session)) m["panelLayoutKey"] = *key;
    // Filled only for an additional panel whose mapping matches its mode in points and pixels. A
    // mode of 1920 by 1080 points and 3840 by 2160 pixels goes unreported while the mapping reads
    // 1920 by 1080 pixels.
    if (auto mode = verifiedWorkspaceMode(*session)) {
        if (auto wide = mode->widePreset()) m["workspaceWideMode"] = *wide;
        if (auto portrait = mode->portraitPreset()) m["workspacePortraitMode"] = *portrait;
    }
    if (lan && primary && !format) m.update(localNetwork_->connectionDetails(*session->peer()));

    // Looks at the coordinator's session_, not the session being announced, so a panel can get
    // these keys from another session's workspace. The "workspace" set here is overwritten below
    // when this session has its own identifier.
    if (rtc && session_ && session_->workspace().identifier()) {
        m["workspaceFocusAck"] = true;
        if (const auto& offered = rtc->workspaceOffer().workspace) m["workspace"] = *offered;
    }
    if (session->workspace().identifier()) {
        m["secondDisplay"] = true;
        m["workspace"] = *session->workspace().identifier();
        // The offer is renewed before panelCount is read, so the message carries the count as it
        // stands afterwards.
        if (session->workspace().dynamic()) session->workspace().offerPanels(workspacePanelCapacity(*session));
        m["workspacePanels"] = session->workspace().panelCount();
        m["workspaceResume"] = true;
        if (!format) {
            m["workspaceVisibility"] = true;
            auto approved = workspaceApprovedPanels(*session, session->displays().initialWorkspaceDisplayIDs());
            // With no approved panels, a dynamic workspace still sends an empty list, while any
            // other leaves the key out.
            if (session->workspace().dynamic() || !approved.empty()) m["workspaceApprovedPanels"] = approved;
            if (canCreateVirtualDisplay(*session)) {
                m["workspaceCreateDisplay"] = true;
                Json wideModes = Json::array();
                // The dereference relies on each entry of widePresets having a preset value.
                for (const auto& wide : VirtualDisplayWorkspace::Mode::widePresets()) wideModes.push_back(*wide.widePreset());
                m["workspaceWideModes"] = wideModes;
                m["workspacePortraitModes"] = Json::array({*VirtualDisplayWorkspace::Mode(VirtualDisplayWorkspace::Mode::portrait).portraitPreset()});
                m["workspaceWideResize"] = true;
                m["workspaceWideMirror"] = true;
            }
        }
    }
    return m;
}

// Gives a key only for an independent display that workspaceDisplays_ still knows; a window, a
// mirrored display or an unknown one yields none, and the message then omits it.
std::optional<std::string> Host::panelLayoutKey(const Session& session) const {
    auto display = session.input()->source().displayID();
    if (!display) return std::nullopt;
    const auto& mapping = session.input()->displayMapping();
    if (!mapping || mapping->mirroring.role() != DisplayMirroring::Role::independent) return std::nullopt;
    const auto* live = workspaceDisplays_.find(*display);
    if (!live) return std::nullopt;
    // The approved epoch is handed on as an optional, without the check verifiedWorkspaceMode
    // makes, next to the live epoch and both display identifiers.
    return PanelLayoutKey::make(session.approvedWorkspaceEpoch(), live->epoch, mapping->uuid, live->uuid,
                                session.device().id(), session.device().tokenDigest());
}

}  // namespace quendrift
