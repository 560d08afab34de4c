/*
 * Reads an X screen's RandR configuration into plain data and changes it as one transaction.
 * RandrState::read copies outputs, CRTCs and modes from the server, and decodes the agent's output
 * properties into VirtualOutputIdentity and mirror fields. A caller builds a Plan from that
 * snapshot and passes it to apply, which works out the screen size and sends the requests in an
 * order the server accepts, restoring the old arrangement on refusal. Nothing refreshes the
 * snapshot, so it describes the time before the change even after apply succeeds. The identity
 * code ties a display to its maker by process id, start time and host.
 */
#include "platform/linux/x11/RandrState.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace quendrift::platform::x11 {

namespace {

// Accepts a text only when the whole of it is one decimal number that fits T. "12x", " 12" and an
// overflowing value fail, and so does "-1" for an unsigned T.
template <class T>
bool parseNumber(std::string_view text, T& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The start time of a process in clock ticks since boot; nullopt when it does not run.
std::optional<std::uint64_t> processStart(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The name in parentheses may hold spaces and parentheses; the fields follow the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the parenthesis and the space after it, so the first token read is the state field.
    std::istringstream fields(line.substr(close + 2));
    // The loop overwrites this one string with each token, so after twenty reads it holds field
    // 22.
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    std::uint64_t start = 0;
    if (!parseNumber(std::string_view(field), start)) return std::nullopt;
    return start;
}

std::string hostName() {
    // The array is zeroed and gethostname is told of one byte less, so the text stays terminated
    // even if the name is cut. A failed call gives an empty name.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

// Values are written without escaping, so a name or host must not contain a newline; ofThisProcess
// cuts the display name for this reason. The keys here must match those parse knows, because parse
// rejects a text with an unknown or missing key.
std::string VirtualOutputIdentity::encode() const {
    std::ostringstream out;
    out << "name=" << name << "\nvendor=" << vendor << "\nproduct=" << product << "\nserial=" << serial
        << "\nwidthMM=" << widthMillimeters << "\nheightMM=" << heightMillimeters << "\nownerPID=" << ownerProcess
        << "\nownerStart=" << ownerStart << "\nownerHost=" << ownerHost << "\n";
    return out.str();
}

// Takes the text line by line, in any key order. The views in `seen` point into the caller's
// buffer, which has to stay in place during the call; the name and host are copied into the
// result.
std::optional<VirtualOutputIdentity> VirtualOutputIdentity::parse(std::string_view text) {
    VirtualOutputIdentity identity;
    std::set<std::string_view> seen;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // every line ends with a newline
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Only the first '=' separates, so "name=a=b" gives the key "name" and the value "a=b".
        auto equals = line.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
        if (!seen.insert(key).second) return std::nullopt;
        bool ok = true;
        if (key == "name") identity.name = value;
        else if (key == "vendor") ok = parseNumber(value, identity.vendor);
        else if (key == "product") ok = parseNumber(value, identity.product);
        else if (key == "serial") ok = parseNumber(value, identity.serial);
        else if (key == "widthMM") ok = parseNumber(value, identity.widthMillimeters);
        else if (key == "heightMM") ok = parseNumber(value, identity.heightMillimeters);
        else if (key == "ownerPID") ok = parseNumber(value, identity.ownerProcess) && identity.ownerProcess > 0;
        else if (key == "ownerStart") ok = parseNumber(value, identity.ownerStart);
        else if (key == "ownerHost") identity.ownerHost = value;
        else ok = false;
        if (!ok) return std::nullopt;
    }
    // Unknown and repeated keys were refused above, so nine distinct keys mean that each field was
    // given. A new field needs a line in encode, a branch above and a higher count here, and
    // properties written before that would no longer parse.
    if (seen.size() != 9) return std::nullopt;
    return identity;
}

VirtualOutputIdentity VirtualOutputIdentity::ofThisProcess(const DisplaySystem::VirtualDisplayDescriptor& d) {
    VirtualOutputIdentity identity;
    // A name is one line; the property's own line structure must stay intact.
    identity.name = d.name.substr(0, d.name.find('\n'));
    identity.vendor = d.vendor;
    identity.product = d.product;
    identity.serial = d.serial;
    // Negative sizes become 0 before the conversion to unsigned, where they would otherwise wrap
    // to huge values; the rest is rounded, so 344.6 becomes 345.
    identity.widthMillimeters = std::uint32_t(std::lround(std::max(0.0, d.sizeInMillimeters.width)));
    identity.heightMillimeters = std::uint32_t(std::lround(std::max(0.0, d.sizeInMillimeters.height)));
    identity.ownerProcess = std::int32_t(getpid());
    // An unreadable start time is stored as 0. ownedByThisProcess falls back to the same 0, so the
    // two still compare equal.
    identity.ownerStart = processStart(identity.ownerProcess).value_or(0);
    identity.ownerHost = hostName();
    return identity;
}

// The start time guards against a reused process id: if process 4200 started at tick 90000 and
// ended, and a new process 4200 started at tick 150000, the ids match but the answer is false.
bool VirtualOutputIdentity::ownerAlive() const {
    if (ownerHost != hostName()) return true;
    auto start = processStart(ownerProcess);
    return start && *start == ownerStart;
}

bool VirtualOutputIdentity::ownedByThisProcess() const {
    return ownerProcess == std::int32_t(getpid()) && ownerHost == hostName() &&
           processStart(ownerProcess).value_or(0) == ownerStart;
}

// The server gets the length with the name, so the view needs no terminating zero. The call waits
// for the reply, a full round trip for each atom.
xcb_atom_t internAtom(const XcbConnection& x, std::string_view name) {
    auto r = reply<xcb_intern_atom_reply_t>(x.get(), xcb_intern_atom(x.get(), 0, std::uint16_t(name.size()), name.data()),
                                            xcb_intern_atom_reply);
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The server handles a connection's requests in order, so the reply to this harmless query shows
// that all earlier ones are done. Its content does not matter; the answer comes from the state of
// the connection.
bool roundTrip(const XcbConnection& x) {
    Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
    return x.usable();
}

// The grab is only queued here, but the server takes it before any request sent later on this
// connection. The object keeps a reference, so the connection must outlive it.
ServerGrab::ServerGrab(const XcbConnection& x) : x_(x) { xcb_grab_server(x_.get()); }

ServerGrab::~ServerGrab() {
    xcb_ungrab_server(x_.get());
    // Without the flush the ungrab could wait in the output buffer, and other clients would stay
    // blocked until something else sent it.
    xcb_flush(x_.get());
}

// Worked example for 1920x1080 at 60 Hz: the horizontal values come out as 1920 2048 2248 2576,
// the vertical ones as 1080 1083 1088 1120, and the clock as 173000 kHz, which is about 59.96 Hz.
// A frame must last longer than 550 microseconds, or the line period is not positive.
xcb_randr_mode_info_t standardTimings(std::uint32_t width, std::uint32_t height, double refreshRate) {
    // VESA Coordinated Video Timings with normal blanking, as the X server's own mode generator makes them.
    constexpr int granularity = 8, minimumVPorch = 3, hsyncPercent = 8, clockStepKHz = 250;
    constexpr double minimumVSyncAndBackPorch = 550.0;  // microseconds
    constexpr double mPrime = 600.0 * 128 / 256, cPrime = (40.0 - 20) * 128 / 256 + 20;
    // The width is rounded down to a multiple of 8, so 1366 gives a mode 1360 wide; callers should
    // take the size from the result.
    int hDisplay = int(width) - int(width) % granularity;
    int vDisplay = int(height);
    // The sync width encodes the aspect ratio and 10 stands for any other. The test is exact
    // integer arithmetic on the rounded width: 1080 * 16 / 9 is 1920, so that size gets 5.
    int vSync = 10;
    if (vDisplay % 3 == 0 && vDisplay * 4 / 3 == hDisplay) vSync = 4;
    else if (vDisplay % 9 == 0 && vDisplay * 16 / 9 == hDisplay) vSync = 5;
    else if (vDisplay % 10 == 0 && vDisplay * 16 / 10 == hDisplay) vSync = 6;
    else if (vDisplay % 4 == 0 && vDisplay * 5 / 4 == hDisplay) vSync = 7;
    else if (vDisplay % 9 == 0 && vDisplay * 15 / 9 == hDisplay) vSync = 7;

    // Estimated line period in microseconds: the frame time without sync and back porch, shared
    // among the visible lines and the front porch. For 1080 lines at 60 Hz it is 16116.67 / 1083,
    // about 14.88.
    double hPeriod = (1000000.0 / refreshRate - minimumVSyncAndBackPorch) / (vDisplay + minimumVPorch);
    // The lines needed to fill 550 microseconds: 550 / 14.88 is 36.96, which gives 37. The next
    // line keeps at least three lines of back porch after the sync.
    int vSyncAndBackPorch = int(minimumVSyncAndBackPorch / hPeriod) + 1;
    if (vSyncAndBackPorch < vSync + minimumVPorch) vSyncAndBackPorch = vSync + minimumVPorch;
    int vTotal = vDisplay + vSyncAndBackPorch + minimumVPorch;
    double hBlankPercent = std::max(20.0, cPrime - mPrime * hPeriod / 1000.0);
    int hBlank = int(hDisplay * hBlankPercent / (100.0 - hBlankPercent));
    // Blanking is cut to a multiple of 16 so that its half, used for the sync end, is still a
    // multiple of 8: 658 becomes 656, and the sync ends at 1920 + 328 = 2248.
    hBlank -= hBlank % (2 * granularity);
    int hTotal = hDisplay + hBlank;
    int hSyncEnd = hDisplay + hBlank / 2;
    int hSyncStart = hSyncEnd - hTotal * hsyncPercent / 100;
    // Moves the start up to the next multiple of 8, here from 2042 to 2048. A value already on a
    // multiple moves a full 8 further.
    hSyncStart += granularity - hSyncStart % granularity;
    int clock = int(hTotal * 1000.0 / hPeriod);  // kHz
    // Rounding the clock down to a 250 kHz step makes the real refresh rate slightly lower than
    // the one asked for.
    clock -= clock % clockStepKHz;

    // The id and the name length stay zero; only size, timings and flags are filled in.
    xcb_randr_mode_info_t info{};
    info.width = std::uint16_t(hDisplay);
    info.height = std::uint16_t(vDisplay);
    info.dot_clock = std::uint32_t(clock) * 1000;
    info.hsync_start = std::uint16_t(hSyncStart);
    info.hsync_end = std::uint16_t(hSyncEnd);
    info.htotal = std::uint16_t(hTotal);
    info.vsync_start = std::uint16_t(vDisplay + minimumVPorch);
    info.vsync_end = std::uint16_t(vDisplay + minimumVPorch + vSync);
    info.vtotal = std::uint16_t(vTotal);
    info.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE | XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE;
    return info;
}

std::optional<RandrState> RandrState::read(const XcbConnection& x) {
    if (!x.usable() || !x.extensions().randr) return std::nullopt;
    xcb_connection_t* c = x.get();
    // The "current" request returns what the server already knows, without the slow probing of the
    // hardware that the plain resources request may cause.
    auto resources = reply<xcb_randr_get_screen_resources_current_reply_t>(
        c, xcb_randr_get_screen_resources_current(c, x.root()), xcb_randr_get_screen_resources_current_reply);
    if (!resources) return std::nullopt;
    RandrState state;
    // apply sends this stamp with each CRTC change, so the request names the configuration it was
    // planned on.
    state.configTimestamp = resources->config_timestamp;
    {
        auto* infos = xcb_randr_get_screen_resources_current_modes(resources.get());
        int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
        const char* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resources.get()));
        // The names arrive as one run of characters without separators, so each starts where the
        // lengths before it end: after "1920x1080" the next begins at offset 9.
        std::size_t offset = 0;
        for (int i = 0; i < count; ++i) {
            state.modes[infos[i].id] = infos[i];
            state.modeNames[infos[i].id] = std::string(names + offset, infos[i].name_len);
            offset += infos[i].name_len;
        }
    }
    // A failed query for the primary output or the size range does not fail the read. The fields
    // keep their defaults, and apply takes a maximum of 0 as no limit.
    if (auto primary = reply<xcb_randr_get_output_primary_reply_t>(c, xcb_randr_get_output_primary(c, x.root()),
                                                                    xcb_randr_get_output_primary_reply))
        state.primary = primary->output;
    if (auto range = reply<xcb_randr_get_screen_size_range_reply_t>(c, xcb_randr_get_screen_size_range(c, x.root()),
                                                                     xcb_randr_get_screen_size_range_reply)) {
        state.minWidth = range->min_width;
        state.minHeight = range->min_height;
        state.maxWidth = range->max_width;
        state.maxHeight = range->max_height;
    }

    auto* crtcIds = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.get()); ++i) {
        auto info = reply<xcb_randr_get_crtc_info_reply_t>(
            c, xcb_randr_get_crtc_info(c, crtcIds[i], state.configTimestamp), xcb_randr_get_crtc_info_reply);
        // One unreadable CRTC fails the whole read, because apply computes the screen size from
        // all of them and a missing one could leave the screen too small.
        if (!info) return std::nullopt;
        Crtc crtc;
        crtc.id = crtcIds[i];
        crtc.x = info->x;
        crtc.y = info->y;
        crtc.width = info->width;
        crtc.height = info->height;
        crtc.mode = info->mode;
        crtc.rotation = info->rotation;
        auto* outs = xcb_randr_get_crtc_info_outputs(info.get());
        crtc.outputs.assign(outs, outs + xcb_randr_get_crtc_info_outputs_length(info.get()));
        auto* possible = xcb_randr_get_crtc_info_possible(info.get());
        crtc.possible.assign(possible, possible + xcb_randr_get_crtc_info_possible_length(info.get()));
        state.crtcs.push_back(std::move(crtc));
    }

    xcb_atom_t identityAtom = internAtom(x, VirtualOutputIdentity::propertyName);
    xcb_atom_t mirrorAtom = internAtom(x, "_QUENDRIFT_MIRROR_OF");
    xcb_atom_t edidAtom = internAtom(x, "EDID");
    // Reads up to 4096 units of 32 bits, that is 16384 bytes, of any type, without deleting the
    // property. An output that lacks the property answers with format 0, which the format checks
    // below turn away.
    auto property = [&](xcb_randr_output_t output, xcb_atom_t atom) {
        return reply<xcb_randr_get_output_property_reply_t>(
            c, xcb_randr_get_output_property(c, output, atom, XCB_ATOM_ANY, 0, 4096, 0, 0),
            xcb_randr_get_output_property_reply);
    };
    auto* outputIds = xcb_randr_get_screen_resources_current_outputs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
        auto info = reply<xcb_randr_get_output_info_reply_t>(
            c, xcb_randr_get_output_info(c, outputIds[i], state.configTimestamp), xcb_randr_get_output_info_reply);
        if (!info) return std::nullopt;
        Output o;
        o.id = outputIds[i];
        o.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                      std::size_t(xcb_randr_get_output_info_name_length(info.get())));
        o.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
        o.crtc = info->crtc;
        auto* crtcs = xcb_randr_get_output_info_crtcs(info.get());
        o.crtcs.assign(crtcs, crtcs + xcb_randr_get_output_info_crtcs_length(info.get()));
        auto* clones = xcb_randr_get_output_info_clones(info.get());
        o.clones.assign(clones, clones + xcb_randr_get_output_info_clones_length(info.get()));
        auto* modes = xcb_randr_get_output_info_modes(info.get());
        o.modes.assign(modes, modes + xcb_randr_get_output_info_modes_length(info.get()));
        // 128 bytes is the size of an EDID base block; anything shorter does not count as one.
        if (edidAtom != XCB_ATOM_NONE)
            if (auto r = property(o.id, edidAtom); r && r->format == 8 && r->num_items >= 128) o.edid = true;
        if (identityAtom != XCB_ATOM_NONE)
            if (auto r = property(o.id, identityAtom); r && r->format == 8)
                o.identity = VirtualOutputIdentity::parse(
                    std::string_view(reinterpret_cast<const char*>(xcb_randr_get_output_property_data(r.get())),
                                     std::size_t(xcb_randr_get_output_property_data_length(r.get()))));
        // The property must hold exactly two 32-bit items, the master output and the earlier mode,
        // hence the 8 bytes.
        if (mirrorAtom != XCB_ATOM_NONE)
            if (auto r = property(o.id, mirrorAtom);
                r && r->format == 32 && xcb_randr_get_output_property_data_length(r.get()) == 8) {
                const auto* items = reinterpret_cast<const std::uint32_t*>(xcb_randr_get_output_property_data(r.get()));
                o.mirrorOf = items[0];
                o.modeBeforeMirror = items[1];
            }
        state.outputs.push_back(std::move(o));
    }
    // Some failed replies above are tolerated, so a connection that broke during one of them is
    // caught here instead of passing as a complete state.
    if (!x.usable()) return std::nullopt;
    return state;
}

// The pointer leads into the vector of this state, so it is valid only while the state lives and
// its outputs are not changed. The same holds for crtc().
const RandrState::Output* RandrState::output(xcb_randr_output_t id) const {
    for (const auto& o : outputs)
        if (o.id == id) return &o;
    return nullptr;
}

const RandrState::Crtc* RandrState::crtc(xcb_randr_crtc_t id) const {
    for (const auto& c : crtcs)
        if (c.id == id) return &c;
    return nullptr;
}

// A CRTC that is off becomes the default setting whatever position or rotation the server
// reported, so that two settings that are off compare equal in apply. The order of outputs does
// count in that comparison.
RandrState::CrtcSetting RandrState::current(const Crtc& c) const {
    if (c.mode == XCB_NONE) return {};
    return {c.x, c.y, c.mode, c.rotation, c.outputs};
}

// A quarter turn swaps the sides, so 1920x1080 at 90 degrees takes 1080x1920; a half turn or a
// reflection changes nothing. An unknown mode gives 0x0.
std::pair<std::uint32_t, std::uint32_t> RandrState::extent(xcb_randr_mode_t mode, std::uint16_t rotation) const {
    auto found = modes.find(mode);
    if (found == modes.end()) return {0, 0};
    std::uint32_t w = found->second.width, h = found->second.height;
    if (rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) std::swap(w, h);
    return {w, h};
}

bool RandrState::apply(const XcbConnection& x, const Plan& plan) const {
    xcb_connection_t* c = x.get();
    // The arrangement after the plan, and the screen it needs.
    std::map<xcb_randr_crtc_t, CrtcSetting> before, after;
    for (const auto& crtc : crtcs) before[crtc.id] = after[crtc.id] = current(crtc);
    for (const auto& [id, setting] : plan.crtcs) {
        // A plan that names an unknown CRTC is refused before any request goes out, as is one
        // whose screen size does not work out below.
        if (!after.count(id)) return false;
        after[id] = setting;
    }
    // The screen reaches from the origin to the farthest right and bottom edges, raised to the
    // server's minimum. 1920x1080 at 0,0 beside 1280x1024 at 1920,0 needs 3200x1080. The sums use
    // 64 bits so they cannot wrap before the limits are checked.
    auto screenFor = [&](const std::map<xcb_randr_crtc_t, CrtcSetting>& settings)
        -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
        std::int64_t right = 0, bottom = 0;
        for (const auto& [id, s] : settings) {
            if (s.mode == XCB_NONE) continue;
            if (s.x < 0 || s.y < 0) return std::nullopt;
            auto [w, h] = extent(s.mode, s.rotation);
            right = std::max<std::int64_t>(right, s.x + std::int64_t(w));
            bottom = std::max<std::int64_t>(bottom, s.y + std::int64_t(h));
        }
        right = std::max<std::int64_t>(right, minWidth);
        bottom = std::max<std::int64_t>(bottom, minHeight);
        if ((maxWidth && right > maxWidth) || (maxHeight && bottom > maxHeight) || right <= 0 || bottom <= 0)
            return std::nullopt;
        return std::pair{std::uint32_t(right), std::uint32_t(bottom)};
    };
    auto target = screenFor(after);
    auto previous = screenFor(before);
    if (!target) return false;

    auto setCrtc = [&](xcb_randr_crtc_t id, const CrtcSetting& s) {
        auto r = reply<xcb_randr_set_crtc_config_reply_t>(
            c,
            xcb_randr_set_crtc_config(c, id, XCB_CURRENT_TIME, configTimestamp, std::int16_t(s.x), std::int16_t(s.y),
                                      s.mode, s.rotation, std::uint32_t(s.mode == XCB_NONE ? 0 : s.outputs.size()),
                                      s.outputs.data()),
            xcb_randr_set_crtc_config_reply);
        return r && r->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    };
    auto setScreen = [&](std::pair<std::uint32_t, std::uint32_t> size) {
        // The physical size is derived from 96 dots per inch, so 1920 pixels give 508 mm. The
        // checked form lets the next call wait for the server's verdict, where an unchecked error
        // would arrive later among the events.
        auto cookie = xcb_randr_set_screen_size_checked(c, x.root(), std::uint16_t(size.first), std::uint16_t(size.second),
                                                        std::uint32_t(std::lround(size.first * 25.4 / 96)),
                                                        std::uint32_t(std::lround(size.second * 25.4 / 96)));
        Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
        return !error;
    };
    // Switches every changed CRTC off, sizes the screen and switches them on as `to` says.
    auto arrange = [&](const std::map<xcb_randr_crtc_t, CrtcSetting>& from,
                       const std::map<xcb_randr_crtc_t, CrtcSetting>& to, std::pair<std::uint32_t, std::uint32_t> size) {
        // The order matters: the server refuses a screen that does not contain a lit CRTC, and a
        // CRTC that reaches outside the screen. Switching all changed ones off first also frees
        // their outputs, so two CRTCs can swap them. Each step runs even after a failure, because
        // `&& ok` stands last. Both maps need the same keys, or at() throws.
        bool ok = true;
        for (const auto& [id, s] : to)
            if (!(from.at(id) == s) && from.at(id).mode != XCB_NONE) ok = setCrtc(id, {}) && ok;
        ok = setScreen(size) && ok;
        for (const auto& [id, s] : to)
            if (!(from.at(id) == s) && s.mode != XCB_NONE) ok = setCrtc(id, s) && ok;
        return ok;
    };
    if (!arrange(before, after, *target)) {
        // Put back what was: every CRTC as before (they may be anything now).
        std::map<xcb_randr_crtc_t, CrtcSetting> unknown = before;
        // This impossible mode equals no earlier setting, so arrange treats each planned CRTC as
        // changed and lit: it is switched off, then set again if it was on before. CRTCs outside
        // the plan compare equal and are left alone.
        for (const auto& [id, s] : plan.crtcs) unknown[id] = CrtcSetting{-1, -1, xcb_randr_mode_t(~0u), 0, {}};
        if (previous) arrange(unknown, before, *previous);
        return false;
    }
    // Plan::primary defaults to XCB_NONE, which clears the primary output. A caller that wants to
    // keep it must copy it from the state into the plan.
    if (plan.primary != primary) xcb_randr_set_output_primary(c, x.root(), plan.primary);
    return roundTrip(x);
}

}  // namespace quendrift::platform::x11
