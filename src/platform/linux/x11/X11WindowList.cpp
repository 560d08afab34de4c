/*
 * Takes a snapshot of the screen's top-level windows, topmost first, each with its client, kind,
 * opacity, owner and title. The constructor interns the atoms and learns whether the server can
 * name a window's process; read() then asks for all attributes and geometry together, finds the
 * client inside each frame with clientOf(), and puts further questions to that client. Windows may
 * vanish between two requests, so one that fails to answer for its geometry is left out, while a
 * lost connection voids the whole list. Titles in the older COMPOUND_TEXT encoding are turned into
 * UTF-8 by a small parser of its escape sequences.
 */
#include "platform/linux/x11/X11WindowList.hpp"

#include <xcb/res.h>

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quendrift::platform::x11 {

namespace {

// A failed request gives XCB_ATOM_NONE, which the property readers below take as an absent
// property.
xcb_atom_t intern(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Reads at most 64 atoms. A property that is absent or of another form gives an empty list, so
// callers can loop over the result without a test.
std::vector<xcb_atom_t> atomList(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return {};
    auto r = reply<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, window, property, XCB_ATOM_ATOM, 0, 64),
                                             xcb_get_property_reply);
    if (!r || r->format != 32) return {};
    auto* items = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    return std::vector<xcb_atom_t>(items, items + xcb_get_property_value_length(r.get()) / 4);
}

// Asks for zero bytes of the value: the type in the reply is enough to tell whether the property
// exists.
bool hasProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return false;
    auto r = reply<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, window, property, XCB_ATOM_ANY, 0, 0),
                                             xcb_get_property_reply);
    return r && r->type != XCB_ATOM_NONE;
}

void appendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// One character of a legacy character set as UTF-8; U+FFFD when the set cannot say.
void appendConverted(std::string& out, const char* charset, const char* bytes, std::size_t size) {
    iconv_t opened = iconv_open("UTF-8", charset);
    // iconv_open reports failure as -1 and not as null, so it is tested before the owner takes the
    // handle; otherwise iconv_close would be called on it.
    if (opened == iconv_t(-1)) return appendReplacement(out);
    Owned<void, iconv_close> cd(opened);
    // `size` must not exceed these four bytes; the parser below passes a set's width, 1 or 2.
    char in[4];
    std::memcpy(in, bytes, size);
    char buffer[16];
    char* inPtr = in;
    char* outPtr = buffer;
    std::size_t inLeft = size, outLeft = sizeof buffer;
    // A character counts as converted only when every input byte was used up and, by the next
    // test, something came out.
    const bool ok = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft) != std::size_t(-1) && inLeft == 0;
    if (!ok || outPtr == buffer) return appendReplacement(out);
    out.append(buffer, std::size_t(outPtr - buffer));
}

// A designated set of COMPOUND_TEXT: its iconv name (nullptr: unknown) and its width in bytes.
struct Charset {
    const char* name = nullptr;
    int width = 1;
    // Bytes of such a set are copied as they are. A set with neither this flag nor a name gives a
    // replacement character for each `width` bytes.
    bool ascii = false;
};

// A final letter not listed gives an unknown set one byte wide.
Charset ninetySix(char final) {
    switch (final) {
    case 'A': return {"ISO-8859-1"};
    case 'B': return {"ISO-8859-2"};
    case 'C': return {"ISO-8859-3"};
    case 'D': return {"ISO-8859-4"};
    case 'F': return {"ISO-8859-7"};
    case 'G': return {"ISO-8859-6"};
    case 'H': return {"ISO-8859-8"};
    case 'L': return {"ISO-8859-5"};
    case 'M': return {"ISO-8859-9"};
    case 'b': return {"ISO-8859-15"};
    default: return {};
    }
}

// The EUC encodings hold these two-byte sets with the high bit of each byte set, which is how the
// parser hands the bytes over.
Charset doubleByte(char final) {
    switch (final) {
    case 'A': return {"EUC-CN", 2};
    case 'B': return {"EUC-JP", 2};
    case 'C': return {"EUC-KR", 2};
    // The width stays 2 for an unknown set, so the parser steps over whole pairs and writes one
    // replacement for each.
    default: return {nullptr, 2};
    }
}

}  // namespace

// Walks the bytes with two current sets: `gl` for those below 0x80 and `gr` for those from 0xA0
// up. They start as ASCII and Latin-1, the encoding's initial state, and escape sequences replace
// one or the other until the next change.
std::string compoundTextToUtf8(const std::string& text) {
    Charset gl{nullptr, 1, true};
    Charset gr{"ISO-8859-1"};
    std::string out;
    const std::size_t n = text.size();
    std::size_t i = 0;
    // Reading past the end gives NUL, so an escape sequence cut short needs no checks of its own:
    // `i` then moves beyond `n` and the loop ends.
    auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
    while (i < n) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0x1B) {
            const char a = at(i + 1), b = at(i + 2), f = at(i + 3);
            if (a == '(' ) {
                // 'J', the Japanese Roman set, passes as ASCII. Another letter makes the set
                // unknown, and its bytes other than spaces then become replacements.
                gl = b == 'B' || b == 'J' ? Charset{nullptr, 1, true} : Charset{};
                i += 3;
            } else if (a == ')') {
                // No one-byte set designated this way is converted, so the right half becomes
                // unknown until the next designation.
                gr = Charset{};
                i += 3;
            } else if (a == '-') {
                gr = ninetySix(b);
                i += 3;
            } else if (a == '$' && b == '(') {
                // The set's letter follows the bracket, so the sequence is four bytes long.
                gl = doubleByte(f);
                i += 4;
            } else if (a == '$' && b == ')') {
                gr = doubleByte(f);
                i += 4;
            } else if (a == '$' && (b == 'A' || b == 'B' || b == 'C')) {
                // The short form has no bracket: the letter is already the third byte, and the
                // sequence is one byte shorter.
                gl = doubleByte(b);
                i += 3;
            } else if (a == '%' && b == 'G') {
                // UTF-8 up to the return sequence ESC % @.
                std::size_t end = text.find("\x1B%@", i + 3);
                // Without a return sequence the rest of the text counts as UTF-8. The 'G' was
                // really read, so `i + 3` is at most `n` and the append below stays in range.
                if (end == std::string::npos) end = n;
                out.append(text, i + 3, end - (i + 3));
                i = end == n ? n : end + 3;
            } else if (a == '%' && b == '/') {
                // An extended segment: its length in two bytes after the final one; skipped.
                const std::size_t m = static_cast<unsigned char>(at(i + 4)), l = static_cast<unsigned char>(at(i + 5));
                // Each length byte carries seven bits under a set high bit: 0x81 and 0x85 give 1 *
                // 128 + 5 = 133, so 139 bytes are stepped over with the six before them. Bytes
                // without the high bit count as length 0.
                const std::size_t length = m >= 0x80 && l >= 0x80 ? (m - 0x80) * 0x80 + (l - 0x80) : 0;
                appendReplacement(out);
                // One replacement stands for the whole segment. A length that reaches past the end
                // simply ends the loop.
                i += 6 + length;
            } else {
                appendReplacement(out);
                // An unknown sequence has no known length, so just the escape and the byte after
                // it are dropped.
                i += 2;
            }
            continue;
        }
        if (byte == 0x9B) {  // a direction sequence: CSI parameters ]
            std::size_t end = text.find(']', i + 1);
            // A direction sequence that is not closed swallows the rest of the text.
            i = end == std::string::npos ? n : end + 1;
            continue;
        }
        // Must come before the test for control characters, which would drop both.
        if (byte == '\n' || byte == '\t') {
            out += char(byte);
            ++i;
            continue;
        }
        const bool right = byte >= 0xA0;
        if ((byte < 0x20) || (byte >= 0x80 && byte < 0xA0) || byte == 0x7F) {
            ++i;  // other control characters carry nothing
            continue;
        }
        const Charset& set = right ? gr : gl;
        // Only `gl` can be ASCII, so the byte here is a printable one below 0x7F and is valid
        // UTF-8 by itself.
        if (set.ascii) {
            out += char(byte);
            ++i;
            continue;
        }
        // A space stays a space even in an unknown one-byte set, so words remain apart among the
        // replacements.
        if (byte == ' ' && set.width == 1) {
            out += ' ';
            ++i;
            continue;
        }
        // A two-byte character cut off by the end of the text gives one replacement, and nothing
        // is left to read.
        if (i + std::size_t(set.width) > n) {
            appendReplacement(out);
            break;
        }
        if (!set.name) {
            appendReplacement(out);
        } else {
            char bytes[2];
            // Setting the high bit moves left-half bytes to where the named encodings keep these
            // characters. After ESC $ ( C, the bytes 0x30 0x21 become 0xB0 0xA1, which EUC-KR
            // reads as the syllable 가. Right-half bytes have the bit already.
            for (int k = 0; k < set.width; ++k) bytes[k] = char(static_cast<unsigned char>(text[i + k]) | 0x80);
            appendConverted(out, set.name, bytes, std::size_t(set.width));
        }
        i += std::size_t(set.width);
    }
    return out;
}

// The desktop shares layer 0 with ordinary windows, so a caller that must tell them apart has to
// look at `kind`.
int X11WindowList::Entry::layer() const {
    switch (kind) {
    case Kind::ordinary: return 0;
    case Kind::desktop: return 0;
    case Kind::above: return 3;
    case Kind::dock: return 20;
    case Kind::notification: return 23;
    case Kind::menu: return 101;
    case Kind::unmanaged: return 1000;
    }
    return 0;
}

X11WindowList::X11WindowList(const XcbConnection& connection) : x_(connection) {
    xcb_connection_t* c = x_.get();
    static constexpr std::array names = {
        "WM_STATE",
        "_NET_WM_STATE",
        "_NET_WM_STATE_ABOVE",
        "_NET_WM_STATE_HIDDEN",
        "_NET_WM_STATE_BELOW",
        "_NET_WM_WINDOW_TYPE_DESKTOP",
        "_NET_WM_WINDOW_TYPE_DOCK",
        "_NET_WM_WINDOW_TYPE_NOTIFICATION",
        "_NET_WM_WINDOW_TYPE_MENU",
        "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
        "_NET_WM_WINDOW_TYPE_POPUP_MENU",
        "_NET_WM_WINDOW_TYPE_TOOLTIP",
        "_NET_WM_WINDOW_TYPE_COMBO",
        "_NET_WM_WINDOW_TYPE_DND",
        "_NET_WM_WINDOW_TYPE_SPLASH",
        "_NET_WM_WINDOW_TYPE_TOOLBAR",
        "_NET_WM_WINDOW_OPACITY",
        "COMPOUND_TEXT",
        "_NET_ACTIVE_WINDOW",
        "_NET_SUPPORTING_WM_CHECK",
    };
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies;
    // All names are sent off before the first reply is read, so the whole table costs about one
    // round trip.
    for (std::size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(names[i])), names[i]);
    // Matched to `names` by position; an atom added to or moved in one array must follow in the
    // other.
    std::array<xcb_atom_t*, names.size()> slots = {
        &atoms_.wmState,          &atoms_.netWmState,     &atoms_.stateAbove,    &atoms_.stateHidden,
        &atoms_.stateBelow,       &atoms_.typeDesktop,    &atoms_.typeDock,      &atoms_.typeNotification,
        &atoms_.typeMenu,         &atoms_.typeDropdownMenu, &atoms_.typePopupMenu, &atoms_.typeTooltip,
        &atoms_.typeCombo,        &atoms_.typeDnd,        &atoms_.typeSplash,    &atoms_.typeToolbar,
        &atoms_.opacity,          &atoms_.compoundText,   &atoms_.activeWindow,  &atoms_.supportingWmCheck};
    for (std::size_t i = 0; i < names.size(); ++i) *slots[i] = intern(c, cookies[i]);

    // Client ids came with X-Resource 1.2.
    const auto* res = xcb_get_extension_data(c, &xcb_res_id);
    if (res && res->present) {
        Reply<xcb_res_query_version_reply_t> v(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
        // The server answers with the version it offers, which may be lower than the one asked
        // for: 1.1 leaves process ids off, 1.2 and 2.0 turn them on.
        xres_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
    }
}

// Looks first at the process id in the window's own property, then asks the X server which process
// its client is. Zero and values above 0x7FFFFFFF are passed over in both, so a result is a
// positive number.
std::optional<std::int32_t> X11WindowList::owner(std::uint32_t window) const {
    if (auto pid = x_.cardinalProperty(window, x_.atoms().wmPid); pid && *pid > 0 && *pid <= 0x7FFFFFFF)
        return std::int32_t(*pid);
    if (!xres_) return std::nullopt;
    xcb_connection_t* c = x_.get();
    // A window's id is enough to name its client, as the server finds a client from any resource
    // it owns.
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto r = reply<xcb_res_query_client_ids_reply_t>(c, xcb_res_query_client_ids(c, 1, &spec),
                                                     xcb_res_query_client_ids_reply);
    if (!r) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        // The length is in bytes: an answer of another kind, or one too short for a 32-bit number,
        // has no process id to read.
        if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || it.data->length < 4) continue;
        const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
        if (pid > 0 && pid <= 0x7FFFFFFF) return std::int32_t(pid);
    }
    return std::nullopt;
}

std::optional<std::string> X11WindowList::title(std::uint32_t window) const {
    const auto& atoms = x_.atoms();
    // The UTF-8 title needs no conversion and wins when present; the older property below is read
    // in whatever type the client chose.
    if (auto utf8 = x_.textProperty(window, atoms.netWmName, atoms.utf8String)) return utf8;
    xcb_connection_t* c = x_.get();
    // The length counts 4-byte units, so at most 65536 bytes of the title are read.
    auto r = reply<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 16384),
                                             xcb_get_property_reply);
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    std::string bytes(static_cast<const char*>(xcb_get_property_value(r.get())),
                      std::size_t(xcb_get_property_value_length(r.get())));
    if (r->type == atoms_.compoundText) return compoundTextToUtf8(bytes);
    if (r->type == atoms.utf8String) return bytes;
    // STRING is Latin-1.
    std::string out;
    for (unsigned char ch : bytes) {
        if (ch < 0x80) {
            out += char(ch);
        } else {
            // Latin-1 codes equal the Unicode ones, so a high byte becomes two: 0xE9 gives 0xC3
            // (0xC0 | 3) and 0xA9 (0x80 | 0x29), which is é.
            out += char(0xC0 | (ch >> 6));
            out += char(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

// Follows the property from the root to the manager's own window and reads it there again. A
// manager that died can leave the root's property behind, but its window went with its connection,
// so the second read fails.
bool X11WindowList::managerRuns() const {
    xcb_connection_t* c = x_.get();
    auto check = [&](xcb_window_t w) -> std::optional<xcb_window_t> {
        auto r = reply<xcb_get_property_reply_t>(
            c, xcb_get_property(c, 0, w, atoms_.supportingWmCheck, XCB_ATOM_WINDOW, 0, 1), xcb_get_property_reply);
        if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    };
    if (atoms_.supportingWmCheck == XCB_ATOM_NONE) return false;
    auto child = check(x_.root());
    // The child names itself when the manager that set it still runs.
    return child && check(*child) == child;
}

// `hidden` is written on every call, also when the state list is absent. The kind starts from
// `overrideRedirect` and a type the window names may replace it.
X11WindowList::Kind X11WindowList::kindOf(std::uint32_t client, bool overrideRedirect, bool& hidden) const {
    xcb_connection_t* c = x_.get();
    const auto states = atomList(c, client, atoms_.netWmState);
    hidden = false;
    bool above = false;
    for (auto s : states) {
        if (s == atoms_.stateHidden) hidden = true;
        if (s == atoms_.stateAbove) above = true;
    }
    const auto types = atomList(c, client, x_.atoms().wmWindowType);
    Kind kind = overrideRedirect ? Kind::unmanaged : Kind::ordinary;
    // The first type the list names that this reader knows decides, as EWMH asks.
    for (auto t : types) {
        const auto& a = atoms_;
        // These types end the search without changing the kind, so an override-redirect window
        // that calls itself normal stays unmanaged.
        if (t == x_.atoms().typeNormal || t == x_.atoms().typeDialog || t == x_.atoms().typeUtility) break;
        if (t == a.typeDesktop) { kind = Kind::desktop; break; }
        if (t == a.typeDock || t == a.typeToolbar) { kind = Kind::dock; break; }
        if (t == a.typeNotification || t == a.typeSplash) { kind = Kind::notification; break; }
        if (t == a.typeMenu || t == a.typeDropdownMenu || t == a.typePopupMenu || t == a.typeTooltip ||
            t == a.typeCombo || t == a.typeDnd) {
            kind = Kind::menu;
            break;
        }
    }
    // The above state lifts ordinary windows only: a dock or menu that also has it keeps its own
    // kind.
    if (kind == Kind::ordinary && above) kind = Kind::above;
    return kind;
}

// The window inside a manager's frame that carries WM_STATE; the top-level itself when it does.
std::optional<std::uint32_t> X11WindowList::clientOf(std::uint32_t window, int depth) const {
    xcb_connection_t* c = x_.get();
    if (hasProperty(c, window, atoms_.wmState)) return window;
    // Tested after the property, so windows at the deepest level are still looked at. The limit
    // bounds the search in large window trees, where each window visited costs round trips.
    if (depth == 0) return std::nullopt;
    auto tree = reply<xcb_query_tree_reply_t>(c, xcb_query_tree(c, window), xcb_query_tree_reply);
    if (!tree) return std::nullopt;
    auto* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // Children come bottom to top, so walking backwards finds the topmost client first when a
    // frame holds several.
    for (int i = count - 1; i >= 0; --i)
        if (auto found = clientOf(children[i], depth - 1)) return found;
    return std::nullopt;
}

std::optional<std::vector<X11WindowList::Entry>> X11WindowList::read() const {
    if (!x_.usable()) return std::nullopt;
    xcb_connection_t* c = x_.get();
    auto tree = reply<xcb_query_tree_reply_t>(c, xcb_query_tree(c, x_.root()), xcb_query_tree_reply);
    if (!tree) return std::nullopt;
    auto* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());

    // The attributes and geometry of every top-level in one round of requests.
    std::vector<xcb_get_window_attributes_cookie_t> attributeCookies(static_cast<std::size_t>(count));
    std::vector<xcb_get_geometry_cookie_t> geometryCookies(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        attributeCookies[std::size_t(i)] = xcb_get_window_attributes(c, children[i]);
        geometryCookies[std::size_t(i)] = xcb_get_geometry(c, children[i]);
    }
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
        // Both replies are taken before either is tested; skipping one would leave its answer
        // waiting in the connection.
        auto attributes = reply<xcb_get_window_attributes_reply_t>(c, attributeCookies[std::size_t(i)],
                                                                   xcb_get_window_attributes_reply);
        auto geometry = reply<xcb_get_geometry_reply_t>(c, geometryCookies[std::size_t(i)], xcb_get_geometry_reply);
        // A window destroyed since the tree was read has no replies. Input-only windows are left
        // out because they show nothing.
        if (!attributes || !geometry || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        Entry e;
        e.topLevel = children[i];
        e.overrideRedirect = attributes->override_redirect;
        e.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // X gives the outer corner but a size without the border, so both sides are added: 200
        // wide with a border of 2 covers 204.
        e.frame = Rect{{double(geometry->x), double(geometry->y)},
                       {double(geometry->width + 2 * geometry->border_width),
                        double(geometry->height + 2 * geometry->border_width)}};
        // Managers leave override-redirect windows unframed, so these are not searched. Where no
        // client is found within three levels, the top-level stands for itself.
        e.id = e.overrideRedirect ? e.topLevel : clientOf(e.topLevel, 3).value_or(e.topLevel);
        if (e.id == e.topLevel) {
            // Bounds leave the border out: a window at x = 10 with a border of 2 has its content
            // from x = 12.
            e.bounds = Rect{{double(geometry->x + geometry->border_width), double(geometry->y + geometry->border_width)},
                            {double(geometry->width), double(geometry->height)}};
        } else {
            auto geometryCookie = xcb_get_geometry(c, e.id);
            // The client's own position is relative to its frame, so its corner is translated to
            // the root to match the unframed windows.
            auto translateCookie = xcb_translate_coordinates(c, e.id, x_.root(), 0, 0);
            auto inner = reply<xcb_get_geometry_reply_t>(c, geometryCookie, xcb_get_geometry_reply);
            auto translated =
                reply<xcb_translate_coordinates_reply_t>(c, translateCookie, xcb_translate_coordinates_reply);
            if (!inner || !translated) continue;  // went away while being read
            e.bounds = Rect{{double(translated->dst_x), double(translated->dst_y)},
                            {double(inner->width), double(inner->height)}};
        }
        // Also fills in `e.hidden`, through the reference.
        e.kind = kindOf(e.id, e.overrideRedirect, e.hidden);
        // A compositing manager reads the opacity from the frame, where managers copy the client's.
        auto opacity = x_.cardinalProperty(e.id, atoms_.opacity);
        if (!opacity && e.id != e.topLevel) opacity = x_.cardinalProperty(e.topLevel, atoms_.opacity);
        // The property spans the full 32-bit range: 0xFFFFFFFF gives 1.0 and 0x7FFFFFFF about 0.5.
        // Without it the entry keeps its default.
        if (opacity) e.opacity = double(*opacity) / double(0xFFFFFFFFu);
        // Asked of the client and not the frame, since the frame belongs to the window manager's
        // process.
        e.processID = owner(e.id);
        e.title = title(e.id);
        entries.push_back(std::move(e));
    }
    // A connection lost during the loop makes the remaining windows look destroyed, so a shortened
    // list is thrown away.
    if (!x_.usable()) return std::nullopt;
    // Hit tests rely on this order, as they take the first entry that matches.
    std::reverse(entries.begin(), entries.end());  // the server lists bottom to top
    return entries;
}

}  // namespace quendrift::platform::x11
