#include "platform/linux/x11/X11KeyboardInput.hpp"

#include "platform/linux/x11/X11Desktop.hpp"
#include "platform/linux/x11/X11WindowList.hpp"

// The XKB header names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace quendrift::platform::x11 {

namespace {

constexpr int evdevOffset = 8;  // X key code = Linux key code + 8 under the evdev rules
constexpr std::uint8_t shiftMask = 1 << 0, lockMask = 1 << 1, controlMask = 1 << 2, mod1Mask = 1 << 3,
                       mod4Mask = 1 << 6;


std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// Characters that are keys rather than symbols of their own.
std::uint32_t keysymFor(char32_t c) {
    switch (c) {
    case U'\n':
    case U'\r': return XKB_KEY_Return;
    case U'\t': return XKB_KEY_Tab;
    case U'\b': return XKB_KEY_BackSpace;
    default: return xkb_utf32_to_keysym(std::uint32_t(c));
    }
}

}  // namespace

// The keyboard map as the server has it now, with the server's group and locked modifiers.
struct X11KeyboardInput::Keymap {
    Owned<xkb_keymap, xkb_keymap_unref> keymap;
    std::uint8_t group = 0;
    std::uint8_t lockedMods = 0;
    std::uint8_t baseMods = 0;

    // The key and the extra modifier (none or Shift) that give `keysym` in the current group with the
    // locked modifiers as they are.
    std::optional<std::pair<std::uint8_t, unsigned>> find(std::uint32_t keysym) const {
        for (unsigned shift : {0u, unsigned(KeyboardInput::shift)}) {
            Owned<xkb_state, xkb_state_unref> state(xkb_state_new(keymap.get()));
            if (!state) return std::nullopt;
            xkb_state_update_mask(state.get(), shift ? shiftMask : 0, 0, lockedMods, 0, 0, group);
            for (xkb_keycode_t k = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap.get()), 8);
                 k <= std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap.get()), 255); ++k)
                if (xkb_state_key_get_one_sym(state.get(), k) == keysym) return std::pair(std::uint8_t(k), shift);
        }
        return std::nullopt;
    }
    // Whether most letter keys give Hangul in `group` without a modifier: only then does a person's
    // typing on that layout come out as Hangul. The Korean layouts of the XKB data give Latin letters
    // and leave composing to an input method, which the keys alone cannot tell.
    bool givesHangul(unsigned group) const {
        static constexpr int letters[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32,
                                          33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50};  // q … p, a … l, z … m
        int hangul = 0;
        for (int key : letters) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap.get(), xkb_keycode_t(key + evdevOffset), group, 0, &syms) != 1)
                continue;
            const std::uint32_t c = xkb_keysym_to_utf32(syms[0]);
            hangul += (c >= 0x1100 && c <= 0x11ff) || (c >= 0x3130 && c <= 0x318f) || (c >= 0xa960 && c <= 0xa97f) ||
                      (c >= 0xac00 && c <= 0xd7ff);
        }
        return 2 * hangul > int(std::size(letters));
    }
    // The first key whose first level in the first group is `keysym`.
    std::optional<std::uint8_t> keyOf(std::uint32_t keysym) const {
        for (xkb_keycode_t k = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap.get()), 8);
             k <= std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap.get()), 255); ++k) {
            const xkb_keysym_t* syms = nullptr;
            int n = xkb_keymap_key_get_syms_by_level(keymap.get(), k, 0, 0, &syms);
            if (n == 1 && syms[0] == keysym) return std::uint8_t(k);
        }
        return std::nullopt;
    }
};

X11KeyboardInput::X11KeyboardInput(std::shared_ptr<XcbConnection> connection, Later later)
    : x_(std::move(connection)), later_(std::move(later)) {
    context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (context_ && x_->usable() &&
        xkb_x11_setup_xkb_extension(x_->get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        device_ = xkb_x11_get_core_keyboard_device_id(x_->get());
        xkb_ = device_ >= 0;
    }
}

X11KeyboardInput::~X11KeyboardInput() {
    *alive_ = false;
    restoreKeyboardMap();
}

bool X11KeyboardInput::trusted() const {
    if (!xkb_ || !x_->usable()) return false;
    const auto* test = xcb_get_extension_data(x_->get(), &xcb_test_id);
    return test && test->present;
}

std::unique_ptr<X11KeyboardInput::Keymap> X11KeyboardInput::readKeymap() const {
    if (!xkb_ || !context_) return nullptr;
    auto map = std::make_unique<Keymap>();
    map->keymap.reset(xkb_x11_keymap_new_from_device(context_.get(), x_->get(), device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!map->keymap) return nullptr;
    auto state = reply<xcb_xkb_get_state_reply_t>(x_->get(), xcb_xkb_get_state(x_->get(), device_),
                                                  xcb_xkb_get_state_reply);
    if (!state) return nullptr;
    map->group = state->group;
    map->lockedMods = state->lockedMods;
    map->baseMods = state->baseMods;
    return map;
}

bool X11KeyboardInput::fake(std::uint8_t type, std::uint8_t keycode) const {
    xcb_connection_t* c = x_->get();
    auto cookie = xcb_test_fake_input_checked(c, type, keycode, XCB_CURRENT_TIME, x_->root(), 0, 0, 0);
    Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    return !error && x_->usable();
}

std::optional<std::uint8_t> X11KeyboardInput::modifierKeycode(const Keymap& map, unsigned modifier) const {
    std::uint32_t keysym = 0;
    int fallback = 0;  // the Linux key of a PC keyboard, where the map names none
    switch (modifier) {
    case shift: keysym = XKB_KEY_Shift_L, fallback = 42; break;
    case control: keysym = XKB_KEY_Control_L, fallback = 29; break;
    case alt: keysym = XKB_KEY_Alt_L, fallback = 56; break;
    case super: keysym = XKB_KEY_Super_L, fallback = 125; break;
    case capsLock: keysym = XKB_KEY_Caps_Lock, fallback = 58; break;
    default: return std::nullopt;
    }
    if (auto k = map.keyOf(keysym)) return k;
    return std::uint8_t(fallback + evdevOffset);
}

// Presses the modifiers that are not down yet, then the key, then lets go of what it pressed in
// reverse. Caps Lock is a lock: it is tapped before and after when its state differs from the wanted.
bool X11KeyboardInput::pressWith(std::uint8_t keycode, unsigned modifiers, const Keymap& map) {
    auto keys = reply<xcb_query_keymap_reply_t>(x_->get(), xcb_query_keymap(x_->get()), xcb_query_keymap_reply);
    if (!keys) return false;
    auto down = [&](std::uint8_t k) { return (keys->keys[k / 8] >> (k % 8)) & 1; };
    std::vector<std::uint8_t> pressed;
    bool ok = true;
    const bool lockWanted = modifiers & capsLock;
    const bool lockOn = map.lockedMods & lockMask;
    std::optional<std::uint8_t> lockKey;
    if (lockWanted != lockOn) {
        lockKey = modifierKeycode(map, capsLock);
        ok = lockKey && fake(XCB_KEY_PRESS, *lockKey) && fake(XCB_KEY_RELEASE, *lockKey);
    }
    for (unsigned m : {shift, control, alt, super}) {
        if (!ok || !(modifiers & m)) continue;
        auto k = modifierKeycode(map, m);
        if (!k) {
            ok = false;
            break;
        }
        if (down(*k)) continue;
        ok = fake(XCB_KEY_PRESS, *k);
        if (ok) pressed.push_back(*k);
    }
    if (ok) ok = fake(XCB_KEY_PRESS, keycode) && fake(XCB_KEY_RELEASE, keycode);
    // Whatever failed, nothing stays held.
    for (auto k = pressed.rbegin(); k != pressed.rend(); ++k) ok = fake(XCB_KEY_RELEASE, *k) && ok;
    if (lockKey) ok = fake(XCB_KEY_PRESS, *lockKey) && fake(XCB_KEY_RELEASE, *lockKey) && ok;
    return ok;
}

bool X11KeyboardInput::key(int key, unsigned modifiers) {
    const int keycode = key + evdevOffset;
    if (!trusted() || key <= 0 || keycode > 255) return false;
    auto map = readKeymap();
    if (!map) return false;
    return pressWith(std::uint8_t(keycode), modifiers, *map);
}

bool X11KeyboardInput::writeBinding(std::uint8_t keycode, const std::vector<std::uint32_t>& keysyms) {
    Reply<xcb_generic_error_t> error(xcb_request_check(
        x_->get(), xcb_change_keyboard_mapping_checked(x_->get(), 1, keycode, std::uint8_t(keysyms.size()),
                                                       keysyms.data())));
    return !error && x_->usable();
}

// Gives each of `keysyms` (characters no key gives now) a spare key code, two characters a code with
// both levels written at once, before any key of the text goes out. A client looks a key up in the map
// it holds when it gets to the key, so a code is bound anew only once its binding has been put back
// (a second after its last use): of those codes, and the ones never used, the one used longest ago
// goes first (never-used ones from the top: the low key codes are the ones keyboards have). Only when
// every spare code still holds a recent text's characters is the one used longest ago bound anew; a
// code of this text never is. False when not every character found a code.
bool X11KeyboardInput::bindSpares(const std::vector<std::uint32_t>& keysyms) {
    xcb_connection_t* c = x_->get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = std::max<int>(setup->min_keycode, 8), last = setup->max_keycode;
    auto mapping = reply<xcb_get_keyboard_mapping_reply_t>(
        c, xcb_get_keyboard_mapping(c, std::uint8_t(first), std::uint8_t(last - first + 1)),
        xcb_get_keyboard_mapping_reply);
    if (!mapping) return false;
    const int per = mapping->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    if (per < 2 || xcb_get_keyboard_mapping_keysyms_length(mapping.get()) < per * (last - first + 1)) return false;
    auto lastUse = [&](int k) {
        auto it = lastUse_.find(std::uint8_t(k));
        return it == lastUse_.end() ? std::uint64_t(0) : it->second;
    };
    std::vector<int> codes;
    for (int k = last; k >= first; --k) {
        if (auto b = bound_.find(std::uint8_t(k)); b != bound_.end()) {
            if (b->second.text != texts_) codes.push_back(k);
            continue;
        }
        const xcb_keysym_t* at = syms + std::size_t(k - first) * per;
        if (std::all_of(at, at + per, [](xcb_keysym_t s) { return s == 0; })) codes.push_back(k);
    }
    std::stable_sort(codes.begin(), codes.end(), [&](int a, int b) {
        const bool heldA = bound_.count(std::uint8_t(a)), heldB = bound_.count(std::uint8_t(b));
        return heldA != heldB ? heldB : lastUse(a) < lastUse(b);
    });
    bool ok = true;
    auto code = codes.begin();
    for (std::size_t i = 0; i < keysyms.size(); i += 2, ++code) {
        if (code == codes.end()) return false;
        const auto k = std::uint8_t(*code);
        auto b = bound_.find(k);
        if (b == bound_.end()) {
            const xcb_keysym_t* at = syms + std::size_t(k - first) * per;
            b = bound_.emplace(k, Binding{std::vector<std::uint32_t>(at, at + per)}).first;
        }
        b->second.text = texts_;
        lastUse_[k] = ++uses_;
        std::vector<xcb_keysym_t> list(std::size_t(per), 0);
        list[0] = keysyms[i];
        list[1] = i + 1 < keysyms.size() ? keysyms[i + 1] : keysyms[i];  // one character: the same with Shift
        ok = writeBinding(k, list) && ok;
    }
    return ok;
}

bool X11KeyboardInput::lockModifiers(std::uint8_t mask, std::uint8_t locked) const {
    Reply<xcb_generic_error_t> error(xcb_request_check(
        x_->get(), xcb_xkb_latch_lock_state_checked(x_->get(), std::uint16_t(device_), mask, locked, 0, 0, 0, 0, 0)));
    return !error && x_->usable();
}

bool X11KeyboardInput::text(std::u32string_view text) {
    if (!trusted()) return false;
    std::lock_guard lock(mapMutex_);
    ++texts_;
    bool ok = true;
    auto map = readKeymap();
    if (!map) return false;
    // Text comes out as written whatever the person locked: Caps Lock is let go for the text (without
    // a key event of its own) and locked again after it, and every character is found and typed with
    // Caps Lock off. Num Lock stays as it is; the keys are found with it as it is.
    struct CapsLockLetGo {
        const X11KeyboardInput* self = nullptr;
        ~CapsLockLetGo() {
            if (self) self->lockModifiers(lockMask, lockMask);
        }
    } capsLock;
    if (map->lockedMods & lockMask) {
        if (!lockModifiers(lockMask, 0)) return false;
        capsLock.self = this;
        map = readKeymap();
        if (!map) return false;
    }
    // Every character that no key gives gets its key before the first key of the text goes out; a
    // key an earlier text bound and this one types again is kept.
    std::vector<std::uint32_t> missing;
    for (char32_t c : text) {
        const std::uint32_t keysym = keysymFor(c);
        if (keysym == XKB_KEY_NoSymbol) continue;
        if (auto found = map->find(keysym)) {
            if (auto b = bound_.find(found->first); b != bound_.end()) b->second.text = texts_;
        } else if (std::find(missing.begin(), missing.end(), keysym) == missing.end()) {
            missing.push_back(keysym);
        }
    }
    if (!missing.empty()) {
        ok = bindSpares(missing);
        // The bindings are part of the map now.
        map = readKeymap();
        if (!map) return false;
    }
    for (char32_t c : text) {
        const std::uint32_t keysym = keysymFor(c);
        auto found = keysym == XKB_KEY_NoSymbol ? std::nullopt : map->find(keysym);
        if (!found) {
            ok = false;
            continue;
        }
        if (bound_.count(found->first)) lastUse_[found->first] = ++uses_;
        ok = pressWith(found->first, found->second, *map) && ok;
    }
    if (!bound_.empty()) {
        if (!later_) {
            for (auto& [k, b] : bound_) writeBinding(k, b.original);
            bound_.clear();
        } else {
            // Each code is put back a delay after its own last use: a later text keeps the codes it
            // typed on for the whole delay.
            std::weak_ptr<bool> alive = alive_;
            later_(restoreDelay, [this, alive, usedUpTo = uses_] {
                auto living = alive.lock();
                if (!living || !*living) return;
                restoreUsedUpTo(usedUpTo);
            });
        }
    }
    return ok;
}

void X11KeyboardInput::restoreUsedUpTo(std::uint64_t use) {
    std::lock_guard lock(mapMutex_);
    for (auto it = bound_.begin(); it != bound_.end();) {
        if (lastUse_[it->first] > use) {
            ++it;
            continue;
        }
        writeBinding(it->first, it->second.original);
        it = bound_.erase(it);
    }
}

void X11KeyboardInput::restoreKeyboardMap() {
    std::lock_guard lock(mapMutex_);
    for (auto& [k, b] : bound_) writeBinding(k, b.original);
    bound_.clear();
}

std::size_t X11KeyboardInput::boundKeys() const {
    std::lock_guard lock(mapMutex_);
    return bound_.size();
}

std::optional<unsigned> X11KeyboardInput::heldModifiers() const {
    if (!xkb_) return std::nullopt;
    auto state = reply<xcb_xkb_get_state_reply_t>(x_->get(), xcb_xkb_get_state(x_->get(), device_),
                                                  xcb_xkb_get_state_reply);
    if (!state) return std::nullopt;
    unsigned m = 0;
    const std::uint8_t held = state->baseMods | state->latchedMods;
    if (held & shiftMask) m |= shift;
    if (held & controlMask) m |= control;
    if (held & mod1Mask) m |= alt;
    if (held & mod4Mask) m |= super;
    if (state->lockedMods & lockMask) m |= capsLock;
    return m;
}

std::optional<bool> X11KeyboardInput::keyDown(int key) const {
    const int keycode = key + evdevOffset;
    if (key <= 0 || keycode > 255) return std::nullopt;
    auto keys = reply<xcb_query_keymap_reply_t>(x_->get(), xcb_query_keymap(x_->get()), xcb_query_keymap_reply);
    if (!keys) return std::nullopt;
    return bool((keys->keys[keycode / 8] >> (keycode % 8)) & 1);
}

// How many groups the server switches through (its controls), with their names. A compiler may fold
// groups that give the same symbols into one per key, so the keymap alone can show fewer.
std::optional<std::vector<KeyboardInput::InputSource>> X11KeyboardInput::inputSources() const {
    auto map = readKeymap();
    return inputSources(map.get());
}

std::optional<std::vector<KeyboardInput::InputSource>> X11KeyboardInput::inputSources(const Keymap* map) const {
    if (!xkb_) return std::nullopt;
    xcb_connection_t* c = x_->get();
    auto controls = reply<xcb_xkb_get_controls_reply_t>(c, xcb_xkb_get_controls(c, std::uint16_t(device_)),
                                                        xcb_xkb_get_controls_reply);
    if (!controls) return std::nullopt;
    const unsigned count = std::max<unsigned>(controls->numGroups, 1);
    std::vector<std::string> names(count);
    auto namesReply = reply<xcb_xkb_get_names_reply_t>(
        c, xcb_xkb_get_names(c, std::uint16_t(device_), XCB_XKB_NAME_DETAIL_GROUP_NAMES), xcb_xkb_get_names_reply);
    if (namesReply) {
        xcb_xkb_get_names_value_list_t list{};
        xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(namesReply.get()), namesReply->nTypes,
                                            namesReply->indicators, namesReply->virtualMods, namesReply->groupNames,
                                            namesReply->nKeys, namesReply->nKeyAliases, namesReply->nRadioGroups,
                                            namesReply->which, &list);
        std::size_t next = 0;
        for (unsigned group = 0; group < 4; ++group) {
            if (!(namesReply->groupNames & (1u << group))) continue;
            const xcb_atom_t atom = list.groups ? list.groups[next++] : xcb_atom_t{XCB_ATOM_NONE};
            if (group >= count || atom == XCB_ATOM_NONE) continue;
            auto name = reply<xcb_get_atom_name_reply_t>(c, xcb_get_atom_name(c, atom), xcb_get_atom_name_reply);
            if (name)
                names[group].assign(xcb_get_atom_name_name(name.get()),
                                    std::size_t(xcb_get_atom_name_name_length(name.get())));
        }
    }
    // The layout tools' names: rules, model, layouts, variants, options, each ended by a NUL.
    std::vector<std::string> layouts, variants;
    static constexpr char rulesName[] = "_XKB_RULES_NAMES";
    auto atom = reply<xcb_intern_atom_reply_t>(c, xcb_intern_atom(c, 1, sizeof rulesName - 1, rulesName),
                                               xcb_intern_atom_reply);
    if (atom && atom->atom != XCB_ATOM_NONE) {
        auto property = reply<xcb_get_property_reply_t>(
            c, xcb_get_property(c, 0, x_->root(), atom->atom, XCB_ATOM_STRING, 0, 1024), xcb_get_property_reply);
        if (property && property->format == 8) {
            const char* data = static_cast<const char*>(xcb_get_property_value(property.get()));
            const int length = xcb_get_property_value_length(property.get());
            std::vector<std::string> fields;
            std::string field;
            for (int i = 0; i < length; ++i) {
                if (data[i] == '\0') {
                    fields.push_back(field);
                    field.clear();
                } else {
                    field.push_back(data[i]);
                }
            }
            if (!field.empty()) fields.push_back(field);
            if (fields.size() >= 3) layouts = splitCommas(fields[2]);
            if (fields.size() >= 4) variants = splitCommas(fields[3]);
        }
    }
    std::vector<InputSource> sources;
    for (unsigned i = 0; i < count; ++i) {
        InputSource s;
        s.name = names[i];
        s.typesHangul = map && map->givesHangul(i);
        if (layouts.size() == count && !layouts[i].empty()) {
            s.id = layouts[i];
            if (i < variants.size() && !variants[i].empty()) s.id += "(" + variants[i] + ")";
        } else {
            s.id = s.name.empty() ? "group" + std::to_string(i + 1) : s.name;
        }
        sources.push_back(std::move(s));
    }
    return sources;
}

std::optional<std::string> X11KeyboardInput::currentInputSource() const {
    auto map = readKeymap();
    auto sources = inputSources(map.get());
    if (!sources || !map || map->group >= sources->size()) return std::nullopt;
    return (*sources)[map->group].id;
}

bool X11KeyboardInput::selectInputSource(const std::string& id) {
    if (!xkb_) return false;
    auto sources = inputSources();
    if (!sources) return false;
    auto it = std::find_if(sources->begin(), sources->end(), [&](const InputSource& s) { return s.id == id; });
    if (it == sources->end()) return false;
    const auto index = std::uint8_t(it - sources->begin());
    Reply<xcb_generic_error_t> error(xcb_request_check(
        x_->get(), xcb_xkb_latch_lock_state_checked(x_->get(), std::uint16_t(device_), 0, 0, 1, index, 0, 0, 0)));
    return !error && currentInputSource() == id;
}

std::optional<KeyboardInput::FocusedWindow> X11KeyboardInput::focusedWindow() const {
    xcb_connection_t* c = x_->get();
    auto focus = reply<xcb_get_input_focus_reply_t>(c, xcb_get_input_focus(c), xcb_get_input_focus_reply);
    if (!focus || focus->focus == XCB_WINDOW_NONE) return std::nullopt;
    xcb_window_t window = focus->focus;
    if (window == XCB_INPUT_FOCUS_POINTER_ROOT || window == x_->root()) {
        // The keys go to the window under the pointer.
        auto pointer = reply<xcb_query_pointer_reply_t>(c, xcb_query_pointer(c, x_->root()), xcb_query_pointer_reply);
        if (!pointer || pointer->child == XCB_WINDOW_NONE) return std::nullopt;
        window = pointer->child;
    }
    // The root's child that holds the focused window.
    for (int depth = 0; depth < 64; ++depth) {
        auto tree = reply<xcb_query_tree_reply_t>(c, xcb_query_tree(c, window), xcb_query_tree_reply);
        if (!tree) return std::nullopt;
        if (tree->parent == x_->root()) break;
        if (tree->parent == XCB_WINDOW_NONE) return std::nullopt;
        window = tree->parent;
    }
    X11WindowList list(*x_);
    auto entries = list.read();
    if (!entries) return std::nullopt;
    auto entry = std::find_if(entries->begin(), entries->end(),
                              [&](const X11WindowList::Entry& e) { return e.topLevel == window && e.viewable; });
    if (entry == entries->end()) return std::nullopt;
    if (list.managerRuns()) {
        // The window manager's active window must be the same one.
        auto active = reply<xcb_get_property_reply_t>(
            c, xcb_get_property(c, 0, x_->root(), list.atoms().activeWindow, XCB_ATOM_WINDOW, 0, 1),
            xcb_get_property_reply);
        if (active && active->format == 32 && xcb_get_property_value_length(active.get()) >= 4) {
            xcb_window_t named = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
            if (named != XCB_WINDOW_NONE && named != entry->id && named != entry->topLevel) return std::nullopt;
        }
    }
    auto desktop = X11Desktop::readDisplays(*x_);
    const Point origin = desktop ? desktop->rootOrigin : Point{};
    FocusedWindow f;
    f.id = entry->id;
    f.pid = entry->processID.value_or(0);
    f.bounds = Rect{{entry->bounds.minX() - origin.x, entry->bounds.minY() - origin.y}, entry->bounds.size};
    return f;
}

}  // namespace quendrift::platform::x11
