#pragma once

#include "capture/CaptureSource.hpp"
#include "capture/WindowGeometry.hpp"
#include "core/DisplayMirroring.hpp"
#include "core/JsonCoding.hpp"
#include "core/RemoteInputTypes.hpp"
#include "core/WireFields.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/Geometry.hpp"
#include "platform/Log.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quendrift {

// One session's remote input: the viewer's pointer, keys, scroll and gestures turned into events on the
// shared display or window. Its display mapping lives in the core so that the coordinator can keep it
// with approvals. So far it holds what the coordinator reads and writes: the source it is bound to,
// for a display the approved mapping, and the gestures the viewer may offer. The event handling (and
// with it the buttons that the release calls below let go of) is the input road's: until it is there,
// apply() changes nothing and says so once in the log, and no button is ever held. The coordinator
// calls the event operations through this class only, so a test can put a recorder in its place.
class RemoteInput : public RemoteInputTypes {
public:
    // What one input message is applied with besides the message itself.
    struct Application {
        // The approved rectangles of the other shared displays into which a drag may continue.
        std::vector<Rect> dragTargets;
        // Where the shared window's content lies in the video, for a positioned event on a window.
        std::optional<WindowVideoGeometry> windowGeometry;
        // When the control message was read (uptime nanoseconds), when known.
        std::optional<std::uint64_t> controlReadNs;
        // Asked before each event is posted: whether the session may still act.
        std::function<bool()> isCurrent = [] { return true; };
    };

    RemoteInput(CaptureSource source, std::optional<DisplayMapping> displayMapping)
        : source_(std::move(source)), displayMapping_(std::move(displayMapping)) {}
    virtual ~RemoteInput() = default;
    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;

    // Carries out one "input" message of the viewer on the source.
    virtual void apply(const Json& message, Application application) {
        (void)message;
        (void)application;
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true))
            Log("remote-input").info("Applying the viewer's input is not available yet: input messages change nothing");
    }
    // Releases a held button whose pointer lies inside `inside` (global points).
    virtual void releaseButtons(const Rect& inside) { (void)inside; }
    // Raises the approved window of a window source without asking for keyboard focus; nothing for a
    // display. Windows are not raised on this platform yet.
    virtual void focusWindow() {}

    const CaptureSource& source() const { return source_; }
    bool isDisplay() const { return source_.displayID().has_value(); }
    const std::optional<DisplayMapping>& displayMapping() const { return displayMapping_; }

    // The UUID of the stored mapping; absent for a window or when no mapping is stored.
    std::optional<std::string> displayUUID() const {
        if (!displayMapping_) return std::nullopt;
        return displayMapping_->uuid;
    }

    // Set while the physical monitor mirrors the agent's own wide display (or the wide display is being
    // put back after a neighbour went): the stored mapping then counts as current, although the system
    // shows the display differently for a while.
    bool holdsMappingForOwnedMirror = false;

    // Whether the stored mapping still describes the display: always for a window and while the mapping
    // is held for the owned mirror; otherwise only when a fresh reading equals it. Being the agent's
    // own mirror source is no pass: that display can still move or change its mode, and every check
    // built on this one must see it.
    bool sourceIsCurrent(const platform::DisplaySystem& displays,
                         const DisplayMirroring::OwnedMirrorSource& ownedMirror) const {
        auto display = source_.displayID();
        if (!display) return true;
        if (!displayMapping_) return false;
        if (holdsMappingForOwnedMirror) return true;
        return DisplayMapping::read(*display, displays, ownedMirror) == displayMapping_;
    }

    // Whether the system shows the approved display exactly as the stored mapping says, whatever the
    // hold: what the owned mirror's upkeep waits for before it lets go of the hold.
    bool mappingMatchesLiveDisplay(const platform::DisplaySystem& displays,
                                   const DisplayMirroring::OwnedMirrorSource& ownedMirror) const {
        auto display = source_.displayID();
        if (!display) return true;
        if (!displayMapping_) return false;
        return DisplayMapping::read(*display, displays, ownedMirror) == displayMapping_;
    }

    // Called when a key needs a keyboard input source that the computer has not enabled; the argument
    // says whether the viewer can recover by choosing another input language.
    std::function<void(bool recoverable)> onInputSourceUnavailable;

    // The display was only moved: its new geometry becomes the approved one.
    void adoptDisplayMapping(DisplayMapping mapping) { displayMapping_ = std::move(mapping); }

    // A button held inside `from` is released at the corresponding point of `to`. No button is held
    // before the input road applies pointer events, so there is nothing to release yet.
    void releaseButtons(const Rect& /*from*/, const Rect& /*to*/) {}
    // Releases a button held on a shared window through a positioned event; none is held yet.
    void releasePositionedWindowButton() {}

    // Whether a remote mouse button is held down. The input road is what presses buttons; until it
    // synthesises pointer events none is ever held here.
    virtual bool holdsButton() const { return false; }
    // Posts the button-up of every held button; false only when an event could not be made (the caller
    // then tries again later). With no button held there is nothing to fail.
    virtual bool releaseButtons() { return true; }
    // The approved display's global rectangle; absent for a window or when no mapping is stored.
    std::optional<Rect> approvedDisplayBounds() const {
        if (!source_.displayID() || !displayMapping_) return std::nullopt;
        return displayMapping_->bounds;
    }
    // Whether an "input" message carries a position in video coordinates, which on a shared window must
    // be checked against the frame it was made on: every "position"; a "click" with "x" or "y"; a
    // "button" press with "x" or "y"; a "scroll" with an anchor or a frame.
    static bool usesVideoPosition(const Json& message) {
        wire::Message fields(message);
        auto kind = fields.string("kind");
        if (!kind) return false;
        const bool at = fields.has("x") || fields.has("y");
        if (*kind == "position") return true;
        if (*kind == "click") return at;
        if (*kind == "button") return fields.boolean("down") == true && at;
        if (*kind == "scroll") return fields.has("anchorX") || fields.has("anchorY") || fields.has("positionFrame");
        return false;
    }

    // Whether the computer has both keyboard input sources a viewer's hardware keyboard needs for Korean
    // (the 2-Set input method and the English layout). Keyboard input sources are not read on this
    // platform yet, so the answer is no and the viewer is not told it may switch them.
    bool refreshHardwareLanguages() { return false; }

    // The gestures the viewer may offer for this source, in the order of the gesture catalogue: the
    // application shortcuts always; the display actions for a display; the launcher and the
    // notification centre only on the main display. Native pointer gestures (magnify, rotate, smart
    // zoom) need the system's native gesture events, which this platform does not synthesise.
    std::vector<std::string> gestureActions(platform::DisplayID mainDisplay) const {
        std::vector<std::string> actions = {"zoomIn", "zoomOut", "rotateLeft", "rotateRight",
                                            "pageBack", "pageForward", "lookUp"};
        auto display = source_.displayID();
        if (!display) return actions;
        for (const char* action : {"spotlight", "missionControl", "appExpose", "spaceLeft", "spaceRight", "showDesktop"})
            actions.emplace_back(action);
        if (*display == mainDisplay) {
            actions.emplace_back("appLauncher");
            actions.emplace_back("notificationCenter");
        }
        return actions;
    }

private:
    CaptureSource source_;
    std::optional<DisplayMapping> displayMapping_;
};

}  // namespace quendrift
