/*
 * Works out a viewer's sound and video abilities from its connect message. The panel flags are
 * read first because later choices rest on them; appAudio is then forced on, cleared or read from
 * its own flag, and workspaceSystemAudio builds on both.
 */
#include "transport/ViewerAbilities.hpp"

#include "core/WireFields.hpp"

#include <string_view>

namespace quendrift {

void ViewerAbilities::readConnect(const Json& json, WorkspacePanel panel, bool fresh) {
    wire::Message message(json);
    auto flag = [&](std::string_view key) { return message.boolean(key).value_or(false); };
    panelAppAudio = flag("appAudioPanels");
    independentPanelAudio = panelAppAudio && flag("independentPanelAudio");
    bool readsAppAudio = false;
    auto autoListen = message.boolean("appAudioAutoListen");
    if (panel == WorkspacePanel::primary && autoListen) {
        appAudioAutoListen = *autoListen;
        if (*autoListen) {
            // Listening by itself implies taking the sound.
            appAudio = true;
            appAudioHandoff = flag("appAudioHandoff");
        } else if (!fresh) {
            // A resume does not consult the "appAudio" flag: with auto-listen false it ends
            // without sound even if that flag is true.
            appAudio = false;
            appAudioHandoff = false;
        } else {
            readsAppAudio = true;
        }
    } else {
        appAudioAutoListen = false;
        if (fresh && (panel == WorkspacePanel::primary || panelAppAudio)) {
            readsAppAudio = true;
        } else {
            appAudio = false;
            appAudioHandoff = false;
        }
    }
    if (readsAppAudio) {
        appAudio = flag("appAudio");
        // A handoff needs the sound itself: "appAudio" false with "appAudioHandoff" true leaves
        // both false.
        appAudioHandoff = appAudio && flag("appAudioHandoff");
    }
    if (panel == WorkspacePanel::primary) {
        // Tested after appAudio is settled, since it needs the final value.
        workspaceSystemAudio = appAudio && independentPanelAudio && flag("workspaceSystemAudio");
        videoProfile = VideoProfile::requested(json);
        dynamicWorkspace = WorkspacePanel::wantsDynamic(json);
    } else {
        workspaceSystemAudio = false;
        const auto& base = message.string("workspaceWideVideo") == "native" ? VideoProfile::mobileWide : VideoProfile::mobile;
        videoProfile = base.atFramesPerSecond(VideoProfile::mobileFramesPerSecond(json));
    }
}

}  // namespace quendrift
