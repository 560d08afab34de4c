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
#include "platform/PointerInput.hpp"

#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quendrift {

// One session's remote input: the viewer's pointer, clicks, drags and scroll turned into events on the
// shared display or window, and nowhere else. Its display mapping lives in the core so that the
// coordinator can keep it with approvals. Every event passes the checks below against fresh readings
// of the desktop (the display's live mapping, the window list, the window a point hits) before it is
// posted through the platform's pointer layer; a message that fails a check is dropped without a word
// to the viewer. Keyboard kinds and gestures are not applied yet. The coordinator calls the event
// operations through this class only, so a test can put a recorder in its place.
class RemoteInput : public RemoteInputTypes {
public:
    using Button = platform::PointerInput::Button;
    using Window = platform::PointerInput::Window;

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

    // What the input posts through and reads. Without a pointer layer nothing is ever posted.
    struct Services {
        std::shared_ptr<platform::PointerInput> pointer;
        // A fresh reading of the source display's mapping; absent: the stored mapping counts as live.
        std::function<std::optional<DisplayMapping>()> liveMapping;
    };

    // The button the viewer holds down.
    struct HeldButton {
        Button button = Button::left;
        int count = 1;                  // the press's click count: 1 or 2
        bool positionedWindow = false;  // pressed at a position in a window video
        Point point;                    // global; follows every drag step
        bool operator==(const HeldButton&) const = default;
    };

    RemoteInput(CaptureSource source, std::optional<DisplayMapping> displayMapping, Services services = {})
        : source_(std::move(source)), displayMapping_(std::move(displayMapping)), services_(std::move(services)) {}
    virtual ~RemoteInput() = default;
    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;

    // Carries out one "input" message of the viewer on the source.
    virtual void apply(const Json& message, Application application);
    // Releases a held button whose pointer lies inside `inside` (global points).
    virtual void releaseButtons(const Rect& inside);
    // Raises the approved window of a window source without asking for keyboard focus; nothing for a
    // display.
    virtual void focusWindow() { focusApprovedWindow(false, [] { return true; }); }

    const CaptureSource& source() const { return source_; }
    bool isDisplay() const { return source_.displayID().has_value(); }
    const std::optional<DisplayMapping>& displayMapping() const { return displayMapping_; }
    const std::optional<HeldButton>& heldButton() const { return held_; }

    // The UUID of the stored mapping; absent for a window or when no mapping is stored.
    std::optional<std::string> displayUUID() const {
        if (!displayMapping_) return std::nullopt;
        return displayMapping_->uuid;
    }

    // Set while the physical monitor mirrors the agent's own wide display (or the wide display is being
    // put back after a neighbour went): the stored mapping then counts as current, although the system
    // shows the display differently for a while. No pointer event but a button release acts meanwhile:
    // the stored rectangle may by now belong to another display.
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

    // A button held inside `from` is released at the corresponding point of `to` when both rectangles
    // have the same size and that point lies in `to`; otherwise nothing happens.
    void releaseButtons(const Rect& from, const Rect& to);
    // Releases a button that was pressed at a position in a window video.
    void releasePositionedWindowButton() {
        if (held_ && held_->positionedWindow) releaseButtons();
    }

    // Whether a remote mouse button is held down.
    virtual bool holdsButton() const { return held_.has_value(); }
    // Posts the button-up of the held button; false only when the event could not be made (the button
    // then stays held and the caller tries again later). With no button held there is nothing to fail.
    virtual bool releaseButtons();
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

    // ---- The checks and the arithmetic every pointer event goes through --------------------------

    // Where events may land now: the display's approved rectangle while its live mapping equals the
    // stored one (never while held for the owned mirror); the shared window's listed bounds while it is
    // on screen. Absent otherwise.
    std::optional<Rect> activeBounds() const;
    // Whether an event at `point` reaches the shared window: always for a display; for a window it must
    // be the front ordinary window there (and match `expectedWindow` when given), and with `verifyHit`
    // the window the point hits must be it too, not covered by anything visible of another layer.
    bool allowsPointer(Point point, bool verifyHit, const std::optional<Rect>& expectedWindow) const;
    // Raises the shared window and gives it the focus while its bounds stay as they were and
    // `isCurrent` holds; false for a display or when any step fails.
    bool focusApprovedWindow(bool requestsKeyboardFocus, const std::function<bool()>& isCurrent);

    // A viewer position (0…1 each, a JSON number that is not a Boolean) as a global point of `bounds`,
    // within the window content `content` of the video when given: 0 maps to the first and 1 to the
    // last row or column of points.
    static std::optional<Point> positionInVideo(const Json* x, const Json* y, const Rect& bounds,
                                                const std::optional<Rect>& content);
    // A JSON number (not a Boolean), finite, clamped to -limit…limit.
    static std::optional<double> number(const Json* value, double limit);
    // Frames equal within less than 1 point in each of x, y, width and height.
    static bool matchesCapturedWindow(const Rect& a, const Rect& b);
    // The same within less than 3 points: the same window told apart from another.
    static bool sameBounds(const Rect& a, const Rect& b);
    // The first window of layer 0 containing the point; other layers never hide it.
    static std::optional<Window> frontOrdinaryWindow(Point point, const std::vector<Window>& windows);
    // Whether the shared window is what the pointer reaches at `point`: the topmost visible window there
    // that is ordinary or the owner's own is it, and exactly one of the owner's windows has the hit
    // window's bounds, the shared one.
    static bool windowAcceptsPointer(std::uint32_t windowID, std::int32_t owner, Point point, const Rect& hitBounds,
                                     const std::vector<Window>& windows);
    // A relative move from `from` that may cross into an adjacent rectangle of `rects` along its straight
    // path; it stops at the edge of the last one it reaches. Absent when `from` lies in none of them.
    static std::optional<Point> approvedDragPoint(Point from, double dx, double dy, const std::vector<Rect>& rects);
    // Half-open containment: the right and bottom edges lie outside.
    static bool contains(const Rect& r, Point p) {
        return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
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
    std::optional<std::int32_t> owner() const;
    bool sourceIsLive() const;
    bool hitsOwnWindow(Point point) const;
    std::optional<Point> clickPoint(const wire::Message& message, const Rect& bounds, std::optional<Point> pointer,
                                    const std::optional<Rect>& content) const;
    void movePointer(Point to);
    void moveWithinWindow(const wire::Message& message, std::optional<Point> pointer, const Application& application);
    void move(const wire::Message& message, Point pointer, const Rect& bounds, const Application& application);
    void press(const wire::Message& message, std::optional<Point> pointer, const Rect& bounds,
               const std::optional<Rect>& expected, const Application& application);
    void click(const wire::Message& message, std::optional<Point> pointer, const Rect& bounds,
               const std::optional<Rect>& expected, const Application& application);
    void clickAt(Point point, Button button, int count, const std::optional<Rect>& expected,
                 const std::function<bool()>& check);
    void scroll(const wire::Message& message, Point pointer, const Rect& bounds, const std::optional<Rect>& expected,
                const Application& application);

    CaptureSource source_;
    std::optional<DisplayMapping> displayMapping_;
    Services services_;
    std::optional<HeldButton> held_;
};

}  // namespace quendrift
