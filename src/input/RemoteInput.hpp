#pragma once

#include "capture/CaptureSource.hpp"
#include "capture/WindowGeometry.hpp"
#include "core/DisplayMirroring.hpp"
#include "core/JsonCoding.hpp"
#include "core/RemoteInputTypes.hpp"
#include "core/WireFields.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/Geometry.hpp"
#include "platform/KeyboardInput.hpp"
#include "platform/Log.hpp"
#include "platform/PointerInput.hpp"

#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quendrift {

class KeyboardTally;

// One session's remote input: the viewer's pointer, clicks, drags and scroll turned into events on the
// shared display or window, and nowhere else. Its display mapping lives in the core so that the
// coordinator can keep it with approvals. Every event passes the checks below against fresh readings
// of the desktop (the display's live mapping, the window list, the window a point hits) before it is
// posted through the platform's pointer layer; a message that fails a check is dropped without a word
// to the viewer. Keys and text go through the platform's keyboard layer only while the keyboard focus
// is proven to lie in the shared display or window, checked again before every key press and every
// piece of text (RemoteKeyboard.cpp); the gestures this desktop has shortcuts for go the same way. The coordinator calls the event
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
        std::shared_ptr<platform::PointerInput> pointer{};
        // A fresh reading of the source display's mapping; absent: the stored mapping counts as live.
        std::function<std::optional<DisplayMapping>()> liveMapping{};
        // Without a keyboard layer no key or text is ever posted.
        std::shared_ptr<platform::KeyboardInput> keyboard{};
        // Counts the keyboard's outcomes; none: they are only logged.
        std::shared_ptr<KeyboardTally> tally{};
        // System uptime in seconds; absent: the process's steady clock.
        std::function<double()> now{};
        // How many displays show a picture of their own (a mirror set counts once); nullopt when it
        // cannot be read. Absent: one.
        std::function<std::optional<int>()> independentDisplays{};
    };

    // The button the viewer holds down.
    struct HeldButton {
        Button button = Button::left;
        int count = 1;                  // the press's click count: 1 or 2
        bool positionedWindow = false;  // pressed at a position in a window video
        Point point;                    // global; follows every drag step
        bool operator==(const HeldButton&) const = default;
    };

    RemoteInput(CaptureSource source, std::optional<DisplayMapping> displayMapping, Services services)
        : source_(std::move(source)), displayMapping_(std::move(displayMapping)), services_(std::move(services)) {}
    // Without services: no pointer, keyboard or tally. (Not a default argument: the services' member
    // initializers are not usable there while this class is incomplete.)
    RemoteInput(CaptureSource source, std::optional<DisplayMapping> displayMapping)
        : RemoteInput(std::move(source), std::move(displayMapping), Services{}) {}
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

    // ---- Keyboard --------------------------------------------------------------------------------

    // Why a keyboard target was refused; the text is tallied after "scope-" and logged.
    enum class KeyboardScopeFailure {
        sourceUnavailable,
        pointerOutsideDisplay,
        displayTopologyUnavailable,
        windowOwnerUnavailable,
        frontmostApplicationUnavailable,
        frontmostApplicationChanged,
        focusedWindowUnavailable,
        focusedEditorUnavailable,
        agentWindowFocused,
        scopeChanged,
    };
    // What became of a keyboard message (or of one piece of a text).
    enum class KeyboardEvidence { targetUnconfirmed, eventsUnavailable, inputSourceUnavailable, submitted };
    static const char* text(KeyboardScopeFailure failure);
    static const char* text(KeyboardEvidence evidence);

    // The two keyboard input sources a viewer's hardware keyboard types Korean with: the Korean 2-Set
    // layout and the English one hardware keys are typed with.
    enum class Language { korean, english };
    struct HardwareLanguages {
        std::string korean, english;
        const std::string& identifier(Language language) const {
            return language == Language::korean ? korean : english;
        }
        bool operator==(const HardwareLanguages&) const = default;
    };
    // The Korean source and an English one among the enabled sources. The Korean one is the first
    // whose letter keys give Hangul as they are (a Korean layout whose keys give Latin letters cannot
    // type Hangul from the viewer's raw keys; its text still arrives as "text"). The English one is the
    // current source if it is English, else "us", else the first English one. Nothing when either is
    // missing.
    static std::optional<HardwareLanguages> chooseHardwareLanguages(
        const std::vector<platform::KeyboardInput::InputSource>& sources, const std::optional<std::string>& current);
    // Reads the sources afresh into hardwareLanguages() (also when there are none now) and answers
    // whether both are known: the capture start advertises "hardwareHangul" only then.
    bool refreshHardwareLanguages();
    const std::optional<HardwareLanguages>& hardwareLanguages() const { return hardwareLanguages_; }

    // The key names of "key" with the viewer's virtual key codes (US ANSI positions).
    static const std::map<std::string, std::uint16_t, std::less<>>& keys();
    // The viewer's modifier bits of a "rawKey" ("shift", "ctrl", "alt", "meta", "capsLock").
    static std::uint64_t rawKeyFlags(const wire::Message& message);
    // System shortcuts that act on the whole screen; a window share swallows them.
    static bool isDisplayOnlyShortcut(std::uint16_t code, std::uint64_t flags);
    // The chords a window share lets through: plain keys and those with Shift, Option or Caps Lock
    // (but not Option with Tab, Escape, Space or a function key, which reach the desktop's window
    // switcher and menus), editing and navigation keys without Command or Control, Command or Control
    // with printable keys (the display-only shortcuts excepted), function keys F1–F12 alone or with
    // Shift, and the modifier and language keys alone. Everything else (Control with arrows or function
    // keys, F13 and up, which desktops bind to launchers, volume keys) is swallowed.
    static bool windowShareAllows(std::uint16_t code, std::uint64_t flags);
    // Command-Tab with Shift either way: the application switch.
    static bool isApplicationSwitch(std::uint16_t code, std::uint64_t flags);
    // Command-Space: the system search on a display share, swallowed on a window share.
    enum class SearchAction { forward, search, block };
    static SearchAction searchAction(std::uint16_t code, std::uint64_t flags, bool displayIsShared);

    // Cuts UTF-16 text into pieces of at most 20 units, never between the two halves of a surrogate
    // pair, and hands each to `post` while `isCurrent` holds before it; the first failed check calls
    // `onTargetUnconfirmed` and ends it.
    static void postScopedText(const std::u16string& text, const std::function<bool()>& isCurrent,
                               const std::function<void()>& onTargetUnconfirmed,
                               const std::function<void(std::u16string_view)>& post);
    // The switch of input source of "inputLanguage", every step a parameter.
    static void performScopedKey(const std::string& inputSource, const std::optional<std::string>& observedSource,
                                 const std::function<bool()>& isCurrent,
                                 const std::function<bool(const std::string&)>& selectInputSource,
                                 const std::function<std::optional<std::string>()>& currentInputSource,
                                 const std::function<void()>& sourceUnavailable,
                                 const std::function<void()>& onTargetUnconfirmed, const std::function<void()>& post);
    // The number of distinct displays once each is replaced by the one it mirrors (a non-zero answer).
    static int independentDisplayCount(const std::vector<platform::DisplayID>& displays,
                                       const std::function<platform::DisplayID(platform::DisplayID)>& mirrors);
    // True only when the candidates are exactly the one window.
    static bool identifiesKeyboardWindow(std::uint32_t id, const std::vector<std::uint32_t>& candidates);

    // A keyboard message's destination: the re-check run before each post. Absent: refused.
    struct KeyboardDestination {
        std::function<bool()> isCurrent;
    };
    std::optional<KeyboardDestination> keyboardDestination(Point pointer, const Rect& bounds, bool keepsFocusedEditor);

    // The gestures the viewer may offer for this source: those this desktop carries out (the shortcuts
    // of KeyChords), in the order of the viewer's catalogue: the application's zoom and page steps
    // always; the system search and the workspace switch for a display. Pinch, rotate and smart zoom
    // need native gesture events, which XTEST cannot post, and are never offered.
    std::vector<std::string> gestureActions(platform::DisplayID mainDisplay) const {
        (void)mainDisplay;  // no gesture here belongs to the main display alone
        std::vector<std::string> actions = {"zoomIn", "zoomOut", "pageBack", "pageForward"};
        if (!source_.displayID()) return actions;
        for (const char* action : {"spotlight", "spaceLeft", "spaceRight"}) actions.emplace_back(action);
        return actions;
    }

    // One "gesture" message, read strictly: an action of the viewer's catalogue with the fields it
    // allows ("x" and "y" only for the display actions, 0…1; "phase" and "value" only for pinch and
    // rotate, within their steps); nullopt for anything else.
    struct Gesture {
        std::string action;
        std::optional<std::string> phase;
        double value = 0;
        std::optional<Point> position;  // within the display, 0…1 each
    };
    static std::optional<Gesture> parseGesture(const wire::Message& message);

private:
    void applyKeyboard(const wire::Message& message, const std::string& kind, const Application& application);
    void applyKey(std::uint16_t code, std::uint64_t flags, const std::optional<std::string>& inputSource,
                  const std::optional<std::string>& observedSource, bool hardwareLanguage, bool canRecoverInputSource,
                  const std::function<bool()>& check);
    void postKey(std::uint16_t code, std::uint64_t flags);
    void postSystemSearch();
    void postApplicationSwitch(std::uint64_t flags, const std::function<bool()>& check);
    void applyGesture(const wire::Message& message, Point pointer, const Rect& bounds, const Application& application);
    std::function<bool()> keyboardTarget(Point pointer, const Rect& bounds, bool keepsFocusedEditor);
    std::function<bool()> windowKeyboardTarget();
    std::function<bool()> displayKeyboardTarget(Point pointer, const Rect& bounds, bool keepsFocusedEditor);
    std::optional<int> independentDisplays() const;
    std::optional<std::int32_t> foregroundProcess() const;
    double now() const;
    void recordKeyboardScopeFailure(KeyboardScopeFailure failure);
    void recordKeyboardEvidence(KeyboardEvidence evidence);
    void tally(const std::string& kind);

    std::optional<std::int32_t> owner() const;
    bool sourceIsLive() const;
    bool hitsOwnWindow(Point point) const;
    // Whether the keyboard focus is on one of the agent's own windows.
    bool ownWindowFocused() const;
    // The same, tallied as a scope failure when it holds: nothing a viewer sends may go there.
    bool refusesOwnWindowFocus();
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
    std::optional<HardwareLanguages> hardwareLanguages_;
    // When the system search shortcut was last posted (uptime seconds): keys wait 0.5 s for its window.
    std::optional<double> searchRequestedAt_;
};

}  // namespace quendrift
