// The keyboard side of remote input: the viewer's "key", "text", "rawKey" and "inputLanguage"
// messages, the proof that the keyboard focus lies in the shared display or window before every post,
// the input-source switch, and the shortcut rules of window shares. Nothing typed is ever logged: only
// the names of outcomes.

#include "input/KeyboardTally.hpp"
#include "input/RemoteInput.hpp"

#include "platform/KeyChords.hpp"
#include "platform/Utf8.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quendrift {

namespace kc = platform::keychords;

namespace {

const Log inputLog("remote-input");

// Both sizes count UTF-16 units, so a character above U+FFFF costs two. Text over 512 units is
// dropped whole, not cut. 20 units is the size of one posted chunk and also the length above which
// text needs a known focused window.
constexpr std::size_t maxTextUnits = 512, chunkUnits = 20;
constexpr double searchWait = 0.5;  // seconds the keys wait for the system search's window

// UTF-8 as UTF-16; nullopt for text that is not well-formed.
std::optional<std::u16string> utf16(std::string_view text) {
    // An empty text gives an empty string, not nullopt, so callers can tell it from malformed
    // input.
    std::u16string out;
    while (!text.empty()) {
        const std::size_t n = utf8::sequenceLength(text);
        if (n == 0) return std::nullopt;
        // The cast to unsigned char matters where char is signed: a byte such as 0xe2 would
        // otherwise sign-extend and spoil the shifted bits.
        auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(text[i])); };
        std::uint32_t cp = n == 1 ? byte(0)
                         : n == 2 ? ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f)
                         : n == 3 ? ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f)
                                  : ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) |
                                        (byte(3) & 0x3f);
        if (cp >= 0x10000) {
            // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xf600
            // after the subtraction, which gives 0xd83d from the top ten bits and 0xde00 from the
            // low ten.
            cp -= 0x10000;
            out.push_back(char16_t(0xd800 + (cp >> 10)));
            out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(char16_t(cp));
        }
        text.remove_prefix(n);
    }
    return out;
}

// UTF-16 that never splits a pair (the chunks guarantee it) as code points.
std::u32string utf32(std::u16string_view units) {
    std::u32string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        // A high half counts as a pair only with a low half right behind it; the bounds test comes
        // first so that the look ahead stays inside the view.
        if (u >= 0xd800 && u < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
            out.push_back(char32_t(0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00)));
            // The low half was used up with the high one, so the loop must step over it.
            ++i;
        } else {
            // A half without its partner is not a code point, so it becomes the replacement
            // character instead of an invalid char32_t.
            out.push_back(u >= 0xd800 && u < 0xe000 ? U'\uFFFD' : char32_t(u));
        }
    }
    return out;
}

// Codes here are macOS virtual key codes, which follow no numeric order: these twelve are F1 to
// F12, so they must be listed and cannot be tested as a range.
bool isFunctionKey(std::uint16_t code) {
    switch (code) {
    case 122: case 120: case 99: case 118: case 96: case 97: case 98: case 100: case 101: case 109: case 103:
    case 111: return true;
    default: return false;
    }
}

// Return, Tab, the delete keys, Escape, keypad Enter, Help and the navigation keys. Space (49) is
// left to isPrintable, which gives it different shortcut rules.
bool isEditingOrNavigation(std::uint16_t code) {
    switch (code) {
    case 36: case 48: case 51: case 53: case 76: case 114: case 115: case 116: case 117: case 119: case 121:
    case 123: case 124: case 125: case 126: return true;
    default: return false;
    }
}

// Up to 50 everything but Return (36) and Tab (48) types a character, Space included; the codes
// listed below are the keypad's and the extra keys of Japanese keyboards. The four key classes do
// not overlap, so the order in which windowShareAllows asks them does not change its answer.
bool isPrintable(std::uint16_t code) {
    if (code <= 50) return code != 36 && code != 48;
    switch (code) {
    case 65: case 67: case 69: case 75: case 78: case 81: case 82: case 83: case 84: case 85: case 86: case 87:
    case 88: case 89: case 91: case 92: case 93: case 94: case 95: return true;
    default: return false;
    }
}

bool isModifierOrLanguageKey(std::uint16_t code) {
    return (code >= 54 && code <= 63) || code == 71 || code == 102 || code == 104;
}

}  // namespace

// ---- Names and pure rules ----------------------------------------------------------------------------

const char* RemoteInput::text(KeyboardScopeFailure failure) {
    switch (failure) {
    case KeyboardScopeFailure::sourceUnavailable: return "approved-source-unavailable";
    case KeyboardScopeFailure::pointerOutsideDisplay: return "pointer-outside-approved-display";
    case KeyboardScopeFailure::displayTopologyUnavailable: return "display-topology-unavailable";
    case KeyboardScopeFailure::windowOwnerUnavailable: return "window-owner-unavailable";
    case KeyboardScopeFailure::frontmostApplicationUnavailable: return "frontmost-application-unavailable";
    case KeyboardScopeFailure::frontmostApplicationChanged: return "frontmost-application-changed";
    case KeyboardScopeFailure::focusedWindowUnavailable: return "focused-window-unavailable";
    case KeyboardScopeFailure::focusedEditorUnavailable: return "focused-editor-unavailable";
    case KeyboardScopeFailure::agentWindowFocused: return "agent-window-focused";
    case KeyboardScopeFailure::scopeChanged: return "scope-changed-before-post";
    }
    return "";
}

const char* RemoteInput::text(KeyboardEvidence evidence) {
    switch (evidence) {
    case KeyboardEvidence::targetUnconfirmed: return "approved-target-unconfirmed";
    case KeyboardEvidence::eventsUnavailable: return "events-unavailable";
    case KeyboardEvidence::inputSourceUnavailable: return "hardware-input-source-unavailable";
    case KeyboardEvidence::submitted: return "submitted-to-quartz";
    }
    return "";
}

// Both languages must be found, otherwise the result is nullopt. Korean is the first source that
// types Hangul; English is any source whose name starts with "english" in any case. The current
// source wins if it is English, then "us", then the first found: with "gb" and "us" listed and
// "gb" current the choice is "gb", with a Korean source current it is "us".
std::optional<RemoteInput::HardwareLanguages> RemoteInput::chooseHardwareLanguages(
    const std::vector<platform::KeyboardInput::InputSource>& sources, const std::optional<std::string>& current) {
    std::optional<std::string> korean;
    std::vector<std::string> english;
    for (const auto& s : sources) {
        if (s.id.empty()) continue;
        if (!korean && s.typesHangul) korean = s.id;
        std::string name = s.name;
        // std::tolower is undefined for negative values other than EOF, hence the unsigned char
        // parameter for names with non-ASCII bytes.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (name.rfind("english", 0) == 0) english.push_back(s.id);
    }
    if (!korean || english.empty()) return std::nullopt;
    auto among = [&](const std::string& id) { return std::find(english.begin(), english.end(), id) != english.end(); };
    std::string chosen = english.front();
    if (current && among(*current))
        chosen = *current;
    else if (among("us"))
        chosen = "us";
    return HardwareLanguages{*korean, chosen};
}

// The old choice is cleared first, so a failed reading leaves no languages rather than stale ones.
// Messages that name a language are then ignored until a later refresh succeeds.
bool RemoteInput::refreshHardwareLanguages() {
    hardwareLanguages_.reset();
    if (!services_.keyboard) return false;
    auto sources = services_.keyboard->inputSources();
    if (sources) hardwareLanguages_ = chooseHardwareLanguages(*sources, services_.keyboard->currentInputSource());
    return hardwareLanguages_.has_value();
}

// Names the "key" message may use; others are ignored. "a" has code 0, so a lookup must be judged
// by the iterator and never by whether the code is zero.
const std::map<std::string, std::uint16_t, std::less<>>& RemoteInput::keys() {
    static const std::map<std::string, std::uint16_t, std::less<>> table = {
        {"enter", 36}, {"backspace", 51}, {"forwardDelete", 117}, {"tab", 48}, {"escape", 53}, {"left", 123},
        {"right", 124}, {"down", 125}, {"up", 126}, {"space", 49}, {"home", 115}, {"end", 119}, {"pageUp", 116},
        {"pageDown", 121}, {"a", 0}, {"b", 11}, {"c", 8}, {"d", 2}, {"e", 14}, {"f", 3}, {"g", 5}, {"h", 4},
        {"i", 34}, {"j", 38}, {"k", 40}, {"l", 37}, {"m", 46}, {"n", 45}, {"o", 31}, {"p", 35}, {"q", 12},
        {"r", 15}, {"s", 1}, {"t", 17}, {"u", 32}, {"v", 9}, {"w", 13}, {"x", 7}, {"y", 16}, {"z", 6},
        {"0", 29}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26}, {"8", 28},
        {"9", 25},
    };
    return table;
}

// Comparing with true treats a missing field like false. Caps lock is read here but not for the
// "key" message, which builds its own flags.
std::uint64_t RemoteInput::rawKeyFlags(const wire::Message& message) {
    std::uint64_t flags = 0;
    if (message.boolean("capsLock") == true) flags |= kc::capsLockFlag;
    if (message.boolean("shift") == true) flags |= kc::shiftFlag;
    if (message.boolean("ctrl") == true) flags |= kc::controlFlag;
    if (message.boolean("alt") == true) flags |= kc::optionFlag;
    if (message.boolean("meta") == true) flags |= kc::commandFlag;
    return flags;
}

// Shortcuts that act on the desktop rather than on one window, so a window share refuses them. In
// the masks 0x20000 is shift, 0x40000 control, 0x80000 option and 0x100000 command; caps lock lies
// outside them and has no influence.
bool RemoteInput::isDisplayOnlyShortcut(std::uint16_t code, std::uint64_t flags) {
    const std::uint64_t m = flags & 0x1e0000;
    switch (code) {
    // Comparing all four modifiers demands the exact chord: command and option with D or Escape
    // match, and adding shift does not.
    case 2: case 53: return m == 0x180000;
    case 12: return m == 0x120000 || m == 0x140000 || m == 0x1a0000;
    // The mask leaves control out, so command-shift with the keys 3 to 6 matches whether or not
    // control is also down.
    case 20: case 21: case 22: case 23: return (flags & 0x1a0000) == 0x120000;
    case 28: case 43: case 47: return m == 0x1c0000;
    // Shift is left out of the mask, so both directions of command-Tab match.
    case 48: return (flags & 0x1c0000) == 0x100000;
    case 49: return m == 0x100000 || m == 0x120000 || m == 0x180000;
    // Option is left out here, so command-F5 matches with it or without it.
    case 96: return (flags & 0x160000) == 0x100000;
    default: return false;
    }
}

bool RemoteInput::windowShareAllows(std::uint16_t code, std::uint64_t flags) {
    if (isDisplayOnlyShortcut(code, flags)) return false;
    // Control and command are folded into one condition, so the rules below treat a chord with
    // either of them alike.
    const bool control = flags & (kc::controlFlag | kc::commandFlag);
    const bool option = flags & kc::optionFlag;
    // Control-C or option-E passes, while control or command together with option is refused for
    // every printable key, and option-Space is refused as well. Shift plays no part.
    if (isPrintable(code)) return !(control && option) && !(option && code == 49);
    // Option-Left passes and command-Left does not. Option with Tab or Escape is refused
    // separately, since option alone would otherwise be allowed here.
    if (isEditingOrNavigation(code)) return !control && !(option && (code == 48 || code == 53));
    if (isFunctionKey(code)) return !control && !option;
    if (isModifierOrLanguageKey(code)) return true;
    return false;  // F13 and up, volume keys, codes without a key
}

// Shift is missing from the mask, so command-Tab matches with or without it; control or option
// turns the chord into an ordinary key.
bool RemoteInput::isApplicationSwitch(std::uint16_t code, std::uint64_t flags) {
    return code == 48 && (flags & 0x9c0000) == kc::commandFlag;
}

// Shifting by 17 leaves shift, control, option and command as bits 1, 2, 4 and 8, so 8 means
// command alone and caps lock is ignored. Command-shift-Space gives 9 and is forwarded, to be
// judged by the window rules in applyKey.
RemoteInput::SearchAction RemoteInput::searchAction(std::uint16_t code, std::uint64_t flags, bool displayIsShared) {
    if (((flags >> 17) & 0xf) != 8 || code != 49) return SearchAction::forward;
    return displayIsShared ? SearchAction::search : SearchAction::block;
}

// The target is proved again before each chunk, so a focus change in the middle of a text stops
// the rest; chunks already posted stay. An empty text posts nothing and asks for no proof.
void RemoteInput::postScopedText(const std::u16string& text, const std::function<bool()>& isCurrent,
                                 const std::function<void()>& onTargetUnconfirmed,
                                 const std::function<void(std::u16string_view)>& post) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        if (!isCurrent()) {
            onTargetUnconfirmed();
            return;
        }
        std::size_t end = std::min(offset + chunkUnits, text.size());
        // If the cut would fall after a high surrogate, the chunk gives that unit to the next one:
        // 19 units instead of 20. As a chunk that is cut short has at least 19 units, the loop
        // always moves on.
        if (end < text.size() && text[end - 1] >= 0xd800 && text[end - 1] < 0xdc00) --end;
        post(std::u16string_view(text).substr(offset, end - offset));
        offset = end;
    }
}

void RemoteInput::performScopedKey(const std::string& inputSource, const std::optional<std::string>& observedSource,
                                   const std::function<bool()>& isCurrent,
                                   const std::function<bool(const std::string&)>& selectInputSource,
                                   const std::function<std::optional<std::string>()>& currentInputSource,
                                   const std::function<void()>& sourceUnavailable,
                                   const std::function<void()>& onTargetUnconfirmed, const std::function<void()>& post) {
    // The first proof comes before the switch, so a message without a confirmed target does not
    // change the input source of the person at the computer.
    if (!isCurrent()) {
        onTargetUnconfirmed();
        return;
    }
    // An unreadable source (nullopt) differs from any wanted one, so it leads to a switch rather
    // than to the assumption that the right one is active.
    if (observedSource != inputSource && !selectInputSource(inputSource)) {
        sourceUnavailable();
        return;
    }
    // A successful call is not taken as proof: the source is read back, and if it is not the
    // wanted one nothing is posted and nothing is recorded.
    if (currentInputSource() != inputSource) return;
    // The switch lies between the first proof and the post, and the focus may have moved
    // meanwhile.
    if (!isCurrent()) {
        onTargetUnconfirmed();
        return;
    }
    post();
}

// Displays that mirror another count once, under the id of the one they show. With displays 1, 2
// and 3, where 2 mirrors 1, the ids are 1, 1 and 3 and the result is 2.
int RemoteInput::independentDisplayCount(const std::vector<platform::DisplayID>& displays,
                                         const std::function<platform::DisplayID(platform::DisplayID)>& mirrors) {
    std::vector<platform::DisplayID> distinct;
    for (auto d : displays) {
        const auto shown = mirrors(d);
        const auto id = shown != platform::nullDisplay ? shown : d;
        if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
    }
    return int(distinct.size());
}

// The match must be the only one: {7} identifies window 7, but {7, 9} does not, because the
// readings cannot tell which of the two has the focus.
bool RemoteInput::identifiesKeyboardWindow(std::uint32_t id, const std::vector<std::uint32_t>& candidates) {
    return candidates.size() == 1 && candidates.front() == id;
}

// ---- Recording ---------------------------------------------------------------------------------------

double RemoteInput::now() const {
    if (services_.now) return services_.now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void RemoteInput::tally(const std::string& kind) {
    if (services_.tally) services_.tally->record(kind, now());
}

// The "scope-" prefix keeps the reason for a refusal apart from the evidence names in the same
// tally.
void RemoteInput::recordKeyboardScopeFailure(KeyboardScopeFailure failure) {
    tally(std::string("scope-") + text(failure));
    inputLog.debug("Remote keyboard scope: ", text(failure));
}

void RemoteInput::recordKeyboardEvidence(KeyboardEvidence evidence) {
    tally(text(evidence));
    inputLog.debug("Remote keyboard evidence: ", text(evidence));
}

// ---- Readings ----------------------------------------------------------------------------------------

std::optional<int> RemoteInput::independentDisplays() const {
    if (!services_.independentDisplays) return 1;
    return services_.independentDisplays();
}

// The process of the window with the keyboard focus: on this desktop the application in front is the
// one whose window has the focus.
std::optional<std::int32_t> RemoteInput::foregroundProcess() const {
    auto focus = services_.keyboard->focusedWindow();
    if (!focus || focus->pid <= 0) return std::nullopt;
    return focus->pid;
}

// ---- Targets -----------------------------------------------------------------------------------------

std::optional<RemoteInput::KeyboardDestination> RemoteInput::keyboardDestination(Point pointer, const Rect& bounds,
                                                                                 bool keepsFocusedEditor) {
    // Every kind of keyboard message gets its target here; nullopt makes the caller record the
    // target as unconfirmed and drop the message.
    if (!services_.keyboard || !services_.pointer) return std::nullopt;
    // Right after the system search was asked for, its window may not hold the focus yet: keys typed
    // now would land in the window it is about to replace.
    if (searchRequestedAt_) {
        // Keys are dropped during the wait, not queued. For a search asked for at 10.0, a key at
        // 10.3 is refused, and one at 10.5 clears the mark and goes on.
        if (now() - *searchRequestedAt_ < searchWait) return std::nullopt;
        searchRequestedAt_.reset();
    }
    auto target = keyboardTarget(pointer, bounds, keepsFocusedEditor);
    if (!target) return std::nullopt;
    return KeyboardDestination{std::move(target)};
}

// The agent's own windows never take a viewer's keys: the dashboard comes forward with the focus when
// a request arrives, and Tab, Space and Return would answer it or end the share. The person at the
// computer types into it as ever; only what a viewer sends is held back.
bool RemoteInput::ownWindowFocused() const {
    auto focus = services_.keyboard->focusedWindow();
    return focus && focus->pid > 0 && services_.pointer && focus->pid == services_.pointer->ownProcessID();
}

// Records the refusal itself, so callers just return. It is asked when a target is made and again
// at each check, because the agent's window can come forward between the two.
bool RemoteInput::refusesOwnWindowFocus() {
    if (!ownWindowFocused()) return false;
    recordKeyboardScopeFailure(KeyboardScopeFailure::agentWindowFocused);
    return true;
}

// An empty function means refusal, with its reason already recorded. Otherwise the result is a
// check to run right before a post, not a lasting permission. It captures this, so it must not
// outlive the object.
std::function<bool()> RemoteInput::keyboardTarget(Point pointer, const Rect& bounds, bool keepsFocusedEditor) {
    if (refusesOwnWindowFocus()) return nullptr;
    auto inner = isDisplay() ? displayKeyboardTarget(pointer, bounds, keepsFocusedEditor) : windowKeyboardTarget();
    if (!inner) return nullptr;
    return [this, bounds, inner] {
        if (refusesOwnWindowFocus()) return false;
        const auto& keyboard = *services_.keyboard;
        // Bounds and trust are read on both sides of inner(), which takes several readings of its
        // own; a share that moved or a permission withdrawn during them still fails the check.
        const bool current = keyboard.trusted() && activeBounds() == bounds && inner() && activeBounds() == bounds &&
                             keyboard.trusted();
        if (!current) recordKeyboardScopeFailure(KeyboardScopeFailure::scopeChanged);
        return current;
    };
}

// A shared window takes keys only while it is the focused window of the application in front, and
// the window list tells it apart from every other window of that application.
std::function<bool()> RemoteInput::windowKeyboardTarget() {
    // Each refusal below records its own reason. This part only decides whether a target can be
    // made; the returned check compares the focused window with the shared one.
    auto pid = owner();
    if (!pid || *pid <= 0) {
        recordKeyboardScopeFailure(KeyboardScopeFailure::windowOwnerUnavailable);
        return nullptr;
    }
    auto focus = services_.keyboard->focusedWindow();
    if (!focus || focus->pid <= 0) {
        recordKeyboardScopeFailure(KeyboardScopeFailure::frontmostApplicationUnavailable);
        return nullptr;
    }
    if (focus->pid != *pid) {
        recordKeyboardScopeFailure(KeyboardScopeFailure::frontmostApplicationChanged);
        return nullptr;
    }
    if (focus->bounds.isEmpty()) {
        recordKeyboardScopeFailure(KeyboardScopeFailure::focusedWindowUnavailable);
        return nullptr;
    }
    // Reached only when the source is not a display, so window() is expected to hold a value. The
    // two ids come from different readings and are never compared with each other: process and
    // bounds link them.
    const std::uint32_t windowID = source_.window()->windowID;
    const std::uint32_t focusedID = focus->id;
    const std::int32_t ownerPID = *pid;
    return [this, windowID, focusedID, ownerPID] {
        auto approved = activeBounds();
        // This local hides the member function now() inside the lambda.
        auto now = services_.keyboard->focusedWindow();
        if (!approved || !now || !sameBounds(now->bounds, *approved)) return false;
        auto windows = services_.pointer->windows(false);
        if (!windows) return false;
        // Collects the owner's layer 0 windows that lie where the focused window lies. Two of its
        // windows stacked at the same bounds give two candidates, and the check fails rather than
        // guess.
        std::vector<std::uint32_t> candidates;
        for (const auto& w : *windows)
            if (w.pid == ownerPID && w.layer == 0 && sameBounds(w.bounds, now->bounds)) candidates.push_back(w.id);
        if (!identifiesKeyboardWindow(windowID, candidates)) return false;
        // The focused window must still be the one seen when the target was made, even if another
        // window of the same process now has the same bounds.
        if (now->pid != ownerPID || now->id != focusedID) return false;
        // A fresh reading, since the window list was fetched after the focus was read.
        return foregroundProcess() == ownerPID;
    };
}

// A shared display takes keys while the pointer is on it. With one independent display and a short
// key, the application in front must stay the same; otherwise its focused window must be known, and
// with several displays lie wholly on the shared one (this desktop has no reading of the focused text
// field inside a window to fall back on).
std::function<bool()> RemoteInput::displayKeyboardTarget(Point pointer, const Rect& bounds, bool keepsFocusedEditor) {
    if (!contains(bounds, pointer)) {
        recordKeyboardScopeFailure(KeyboardScopeFailure::pointerOutsideDisplay);
        return nullptr;
    }
    auto count = independentDisplays();
    if (!count || *count <= 0) {
        recordKeyboardScopeFailure(KeyboardScopeFailure::displayTopologyUnavailable);
        return nullptr;
    }
    // Reads the pointer anew at each check, so moving it off the shared display stops the keys.
    // Without trust there is no location and the answer is false.
    auto pointerInside = [this, bounds] {
        auto p = services_.pointer->trusted() ? services_.pointer->pointerLocation() : std::nullopt;
        return p && contains(bounds, *p);
    };
    const int displays = *count;
    // The light case: a short key on a single display has no other screen to land on, so it is
    // enough that the process in front stays the same. Its window may change between target and
    // post.
    if (displays == 1 && !keepsFocusedEditor) {
        const auto front = foregroundProcess();
        return [this, pointerInside, front] {
            return independentDisplays() == 1 && pointerInside() && foregroundProcess() == front;
        };
    }
    auto focus = services_.keyboard->focusedWindow();
    if (!focus || focus->pid <= 0) {
        recordKeyboardScopeFailure(KeyboardScopeFailure::frontmostApplicationUnavailable);
        return nullptr;
    }
    if (focus->bounds.isEmpty()) {
        recordKeyboardScopeFailure(KeyboardScopeFailure::focusedWindowUnavailable);
        return nullptr;
    }
    // With several displays, a window that reaches even partly onto another one is refused.
    if (displays > 1 && !bounds.contains(focus->bounds)) {
        recordKeyboardScopeFailure(KeyboardScopeFailure::focusedEditorUnavailable);
        return nullptr;
    }
    // A copy, because the check must compare later readings with the focus as it was when the
    // target was made.
    const auto captured = *focus;
    return [this, pointerInside, captured, displays] {
        if (!pointerInside() || independentDisplays() != displays) return false;
        auto now = services_.keyboard->focusedWindow();
        if (!now || now->pid != captured.pid || now->id != captured.id) return false;
        // With one display the window may move or resize between target and post; with several, a
        // move could take it off the shared one, so the bounds must be unchanged.
        if (displays > 1 && now->bounds != captured.bounds) return false;
        return foregroundProcess() == captured.pid && pointerInside() && foregroundProcess() == captured.pid;
    };
}

// ---- Messages ----------------------------------------------------------------------------------------

void RemoteInput::applyKeyboard(const wire::Message& message, const std::string& kind, const Application& application) {
    // The pointer's location is required for every keyboard message, window shares included, and
    // is read only when both layers exist and are trusted.
    const bool layers = services_.pointer && services_.keyboard;
    std::optional<Point> location;
    if (layers && services_.pointer->trusted() && services_.keyboard->trusted())
        location = services_.pointer->pointerLocation();
    auto bounds = location ? activeBounds() : std::nullopt;
    if (!location || !bounds) {
        recordKeyboardScopeFailure(KeyboardScopeFailure::sourceUnavailable);
        recordKeyboardEvidence(KeyboardEvidence::targetUnconfirmed);
        return;
    }
    // When the message comes with window geometry, it must match the present bounds; a viewer that
    // still sees the window elsewhere gets nothing typed.
    if (application.windowGeometry && !matchesCapturedWindow(*bounds, application.windowGeometry->window)) {
        recordKeyboardEvidence(KeyboardEvidence::targetUnconfirmed);
        return;
    }
    auto& keyboard = *services_.keyboard;
    auto unconfirmed = [this] { recordKeyboardEvidence(KeyboardEvidence::targetUnconfirmed); };
    // The send check: the coordinator's, the destination's, the coordinator's again.
    auto sendCheck = [&application](const KeyboardDestination& destination) {
        // Both checks are copied into the lambda, so it does not depend on the local destination.
        // The coordinator is asked again because the destination's readings take time in which its
        // answer may change.
        return [isCurrent = application.isCurrent, destination] {
            return isCurrent() && destination.isCurrent() && isCurrent();
        };
    };

    if (kind == "key") {
        auto name = message.string("key");
        if (!name) return;
        auto code = keys().find(*name);
        if (code == keys().end()) return;
        auto destination = keyboardDestination(*location, *bounds, false);
        if (!destination) return unconfirmed();
        std::uint64_t flags = 0;
        if (message.boolean("shift") == true) flags |= kc::shiftFlag;
        if (message.boolean("ctrl") == true) flags |= kc::controlFlag;
        if (message.boolean("alt") == true) flags |= kc::optionFlag;
        if (message.boolean("meta") == true) flags |= kc::commandFlag;
        // A named key never touches the input source: it passes no wanted source, so applyKey
        // skips the switch and its second check.
        applyKey(code->second, flags, std::nullopt, std::nullopt, false, false, sendCheck(*destination));
    } else if (kind == "text") {
        auto value = message.string("text");
        if (!value) return;
        auto units = utf16(*value);
        // Malformed or too long text is dropped without a record, before any target is sought.
        if (!units || units->size() > maxTextUnits) return;
        // Text of more than 20 units is posted in several chunks, so it needs a pinned focused
        // window even on a single display.
        auto destination = keyboardDestination(*location, *bounds, units->size() > chunkUnits);
        if (!destination) return unconfirmed();
        // Each chunk is recorded on its own: 45 units give chunks of 20, 20 and 5 and three
        // entries. A failed chunk does not stop the following ones.
        postScopedText(*units, sendCheck(*destination), unconfirmed, [this, &keyboard](std::u16string_view chunk) {
            recordKeyboardEvidence(keyboard.text(utf32(chunk)) ? KeyboardEvidence::submitted
                                                               : KeyboardEvidence::eventsUnavailable);
        });
    } else if (kind == "rawKey") {
        auto code = message.integer("code");
        // The range is checked before the cast to 16 bits further down, so that no out-of-range
        // number wraps into a valid code.
        if (!code || *code < 0 || *code > 126) return;
        const bool hardwareLanguage = message.has("inputLanguage");
        // A key may name a language or a source but not both, as the two could contradict each
        // other.
        if (hardwareLanguage && message.has("inputSource")) return;
        std::optional<std::string> wanted;
        if (hardwareLanguage) {
            auto language = message.string("inputLanguage");
            // A raw key relies on the languages chosen earlier and does not refresh them, so until
            // refreshHardwareLanguages has succeeded such a key is dropped.
            if (!language || !hardwareLanguages_) return;
            if (*language == "ko")
                wanted = hardwareLanguages_->identifier(Language::korean);
            else if (*language == "en")
                wanted = hardwareLanguages_->identifier(Language::english);
            else
                return;
        } else {
            // This may stay empty; the key then goes out under whatever source is active.
            wanted = message.string("inputSource");
        }
        std::optional<std::string> observed;
        if (wanted) observed = keyboard.currentInputSource();
        // An unreadable source also counts as a switch. A switch asks for the stricter target with
        // a known focused window, since it puts more steps between the proof and the key.
        const bool switches = wanted && observed != wanted;
        auto destination = keyboardDestination(*location, *bounds, switches);
        if (!destination) return unconfirmed();
        const bool canRecover = message.boolean("recoverableKeyboardSource").value_or(false);
        applyKey(std::uint16_t(*code), rawKeyFlags(message), wanted, observed, hardwareLanguage, canRecover,
                 sendCheck(*destination));
    } else if (kind == "inputLanguage") {
        if (message.has("code") || message.has("inputSource")) return;
        auto language = message.string("language");
        if (!language) return;
        Language target;
        if (*language == "toggle") {
            // Only the toggle looks up the languages on demand; "ko" and "en" are ignored until
            // they are known.
            if (!hardwareLanguages_) refreshHardwareLanguages();
            if (!hardwareLanguages_) return;
            // From any source other than the chosen Korean one, an unreadable one included, the
            // toggle goes to Korean.
            target = keyboard.currentInputSource() == hardwareLanguages_->korean ? Language::english : Language::korean;
        } else if (*language == "ko" || *language == "en") {
            if (!hardwareLanguages_) return;
            target = *language == "ko" ? Language::korean : Language::english;
        } else {
            return;
        }
        const std::string wanted = hardwareLanguages_->identifier(target);
        const auto observed = keyboard.currentInputSource();
        auto destination = keyboardDestination(*location, *bounds, observed != wanted);
        if (!destination) return unconfirmed();
        // The post is empty because the switch itself is the whole effect. Success therefore
        // records nothing; an unconfirmed target or a refused switch does.
        performScopedKey(
            wanted, observed, sendCheck(*destination),
            [&keyboard](const std::string& id) { return keyboard.selectInputSource(id); },
            [&keyboard] { return keyboard.currentInputSource(); },
            [this] { recordKeyboardEvidence(KeyboardEvidence::inputSourceUnavailable); }, unconfirmed, [] {});
    }
}

void RemoteInput::applyKey(std::uint16_t code, std::uint64_t flags, const std::optional<std::string>& inputSource,
                           const std::optional<std::string>& observedSource, bool hardwareLanguage,
                           bool canRecoverInputSource, const std::function<bool()>& check) {
    // The rules on the chord come first and drop it without a record, before the target is checked
    // or the input source touched.
    const auto action = searchAction(code, flags, isDisplay());
    if (action == SearchAction::block) return;
    // A window share lets through only what cannot reach the desktop around the window.
    if (!isDisplay() && !windowShareAllows(code, flags)) return;
    if (!check()) return recordKeyboardEvidence(KeyboardEvidence::targetUnconfirmed);
    auto& keyboard = *services_.keyboard;
    if (inputSource) {
        // The same order as in performScopedKey: proof, switch, reading back, proof again. A
        // failed switch is recorded for a language, while for a named source it is reported
        // through the callback, if one is set.
        if (observedSource != inputSource && !keyboard.selectInputSource(*inputSource)) {
            if (hardwareLanguage)
                recordKeyboardEvidence(KeyboardEvidence::inputSourceUnavailable);
            else if (onInputSourceUnavailable)
                onInputSourceUnavailable(canRecoverInputSource);
            return;
        }
        if (keyboard.currentInputSource() != inputSource) return;
        if (!check()) return recordKeyboardEvidence(KeyboardEvidence::targetUnconfirmed);
    }
    // Search and application switch are tested after the source is settled and leave by their own
    // functions, which also look at the keys held at the computer.
    if (action == SearchAction::search) return postSystemSearch();
    if (isApplicationSwitch(code, flags)) return postApplicationSwitch(flags, check);
    postKey(code, flags);
}

// A code without a Linux key is never sent and is recorded as unavailable events, just like a post
// that failed.
void RemoteInput::postKey(std::uint16_t code, std::uint64_t flags) {
    auto key = kc::linuxKey(code);
    const bool posted = key && services_.keyboard->key(*key, kc::modifiers(flags));
    recordKeyboardEvidence(posted ? KeyboardEvidence::submitted : KeyboardEvidence::eventsUnavailable);
}

// Nothing is typed over keys the person at the computer holds: the chord would become another one.
void RemoteInput::postSystemSearch() {
    auto& keyboard = *services_.keyboard;
    // Comparing with false demands a definite "not down": an unknown state stops the chord just as
    // a pressed key does.
    if (!keyboard.trusted() || keyboard.keyDown(kc::keySpace) != false) return;
    auto held = keyboard.heldModifiers();
    // Caps lock is masked out because it is a lock that can stay on with no key held. Any other
    // modifier, or an unreadable state, stops the chord.
    if (!held || (*held & ~unsigned(platform::KeyboardInput::capsLock))) return;
    const auto chord = kc::systemSearch();
    if (!keyboard.key(chord.key, chord.modifiers)) return;
    // Set only after the chord was accepted, so a failed search does not hold up the keys that
    // follow.
    searchRequestedAt_ = now();
    inputLog.info("Remote system search shortcut posted");
}

void RemoteInput::postApplicationSwitch(std::uint64_t flags, const std::function<bool()>& check) {
    auto& keyboard = *services_.keyboard;
    if (held_ || !keyboard.trusted() || keyboard.keyDown(kc::keyTab) != false) return;
    auto held = keyboard.heldModifiers();
    if (!held || (*held & ~unsigned(platform::KeyboardInput::capsLock))) return;
    // The key state was read after applyKey's last proof, so the target is proved once more right
    // before the chord.
    if (!check()) return;
    const auto chord = kc::applicationSwitch(flags);
    recordKeyboardEvidence(keyboard.key(chord.key, chord.modifiers) ? KeyboardEvidence::submitted
                                                                    : KeyboardEvidence::eventsUnavailable);
}

// ---- Gestures ----------------------------------------------------------------------------------------

std::optional<RemoteInput::Gesture> RemoteInput::parseGesture(const wire::Message& message) {
    static const char* const catalogue[] = {"magnify",   "rotate",         "smartZoom",  "zoomIn",    "zoomOut",
                                            "rotateLeft", "rotateRight",   "pageBack",   "pageForward", "lookUp",
                                            "spotlight",  "missionControl", "appExpose", "spaceLeft", "spaceRight",
                                            "showDesktop", "appLauncher",  "notificationCenter"};
    auto action = message.string("gesture");
    if (!action || std::find(std::begin(catalogue), std::end(catalogue), *action) == std::end(catalogue))
        return std::nullopt;
    // Fields that gestures do not support here make the whole message invalid; they are not
    // ignored.
    if (message.has("anchorX") || message.has("anchorY") || message.has("positionFrame")) return std::nullopt;
    auto unit = [](const Json* v) -> std::optional<double> {
        if (!v || !v->is_number()) return std::nullopt;
        const double d = v->get<double>();
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too. 0 and 1 themselves are allowed.
        if (!(d >= 0 && d <= 1)) return std::nullopt;
        return d;
    };
    Gesture g{*action, std::nullopt, 0, std::nullopt};
    const bool continuous = *action == "magnify" || *action == "rotate";
    // One coordinate is enough to enter this branch, and both must then be valid, so a message
    // with x but no y is refused rather than treated as having no position.
    if (message.has("x") || message.has("y")) {
        static const char* const positioned[] = {"spotlight", "missionControl", "spaceLeft", "spaceRight", "showDesktop"};
        if (std::find(std::begin(positioned), std::end(positioned), *action) == std::end(positioned)) return std::nullopt;
        auto x = unit(message.field("x")), y = unit(message.field("y"));
        if (!x || !y || message.has("phase") || message.has("value")) return std::nullopt;
        g.position = Point{*x, *y};
        return g;
    }
    if (!continuous) {
        if (message.has("phase") || message.has("value")) return std::nullopt;
        return g;
    }
    auto phase = message.string("phase");
    if (!phase || (*phase != "begin" && *phase != "change" && *phase != "end" && *phase != "cancel"))
        return std::nullopt;
    const Json* value = message.field("value");
    if (!value || !value->is_number()) return std::nullopt;
    const double v = value->get<double>();
    // The value must be present in every phase but may differ from zero only in "change": "begin"
    // with 0 passes, "begin" with 0.2 does not.
    if (!std::isfinite(v) || (*phase != "change" && v != 0)) return std::nullopt;
    // Rotation is limited to 90 either way, while magnification runs from -0.9 to 1, so -0.95 is
    // refused for one and allowed for the other.
    if (*action == "rotate" ? std::abs(v) > 90 : (v < -0.9 || v > 1)) return std::nullopt;
    g.phase = *phase;
    g.value = v;
    return g;
}

// A gesture becomes this desktop's shortcut for it (KeyChords): an application's own shortcut goes to
// the application in front under the same proof as a key; a display's goes to the desktop while the
// pointer is on the shared display (moved there first when the viewer gave a position). Gestures
// without a shortcut here are dropped, and so is anything typed over keys the person holds.
void RemoteInput::applyGesture(const wire::Message& message, Point pointer, const Rect& bounds,
                               const Application& application) {
    if (held_ || !services_.keyboard) return;
    auto gesture = parseGesture(message);
    if (!gesture) return;
    auto chord = kc::gesture(gesture->action);
    if (!chord || refusesOwnWindowFocus()) return;
    auto& keyboard = *services_.keyboard;
    // These four belong to the application in front, so they also work in a window share; the
    // others need a shared display.
    const bool focusedApp = gesture->action == "zoomIn" || gesture->action == "zoomOut" ||
                            gesture->action == "pageBack" || gesture->action == "pageForward";
    std::function<bool()> check;
    std::optional<Point> moveTo;
    if (focusedApp) {
        check = keyboardTarget(pointer, bounds, false);
        if (!check) return;
    } else {
        if (!isDisplay()) return;
        // A pointer already on the display stays where it is, and the viewer's position is used
        // only when it is elsewhere.
        if (!contains(bounds, pointer)) {
            if (!gesture->position) return;
            // Scaling by the size less one keeps 1.0 on the last pixel: on a display 1920 wide
            // starting at 0, x = 1 gives 1919, not 1920.
            moveTo = Point{bounds.minX() + gesture->position->x * (bounds.width() - 1),
                           bounds.minY() + gesture->position->y * (bounds.height() - 1)};
        }
        // The pointer is read when the check runs, after any move, so a move that did not bring it
        // onto the display stops the gesture.
        check = [this, bounds] {
            if (refusesOwnWindowFocus()) return false;
            auto p = services_.pointer->trusted() ? services_.pointer->pointerLocation() : std::nullopt;
            return activeBounds() == bounds && p && contains(bounds, *p) && services_.keyboard->trusted();
        };
    }
    if (!keyboard.trusted() || keyboard.keyDown(chord->key) != false) return;
    auto held = keyboard.heldModifiers();
    if (!held || (*held & ~unsigned(platform::KeyboardInput::capsLock))) return;
    if (!application.isCurrent()) return;
    if (moveTo) {
        // The display and the pointer must be as they were when the message was taken up; if the
        // person has moved the mouse since, it is not pulled away.
        if (activeBounds() != bounds || services_.pointer->pointerLocation() != pointer) return;
        if (!services_.pointer->move(*moveTo, std::nullopt)) return;
    }
    // This comes after the move on purpose: before it, the pointer would still be outside and the
    // check would fail.
    if (!check() || !application.isCurrent()) return;
    if (!keyboard.key(chord->key, chord->modifiers)) return;
    // Starts the same wait as postSystemSearch, so keys sent right after the gesture do not land
    // in the old window.
    if (gesture->action == "spotlight") searchRequestedAt_ = now();
}

}  // namespace quendrift
