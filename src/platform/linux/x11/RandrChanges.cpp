/*
 * Changes the X server's display arrangement through RandR: moves, mirrors and mode switches
 * collected in a transaction, and virtual displays put on idle outputs. Both read the state under
 * a server grab, build a RandrState::Plan from it, shift that to the root's origin and apply it as
 * a whole. Mode names and output properties stay in the server and tell later calls, and later
 * runs, what was done before. removeLeftovers finds displays of dead processes that way and takes
 * them down with the same function as a live display's destructor.
 */
#include "platform/linux/x11/RandrChanges.hpp"

#include "platform/Log.hpp"
#include "platform/linux/x11/X11Desktop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace quendrift::platform::x11 {

namespace {

constexpr const char* mirrorPropertyName = "_QUENDRIFT_MIRROR_OF";
// Modes the agent makes are named after their output, so that a later run finds those of a killed one.
constexpr const char* modeNamePrefix = "quendrift:";

std::string modeName(const std::string& output, std::uint32_t width, std::uint32_t height, double rate) {
    char text[64];
    std::snprintf(text, sizeof text, ":%ux%u@%.3f", width, height, rate);
    return modeNamePrefix + output + text;
}

bool ourMode(const RandrState& state, xcb_randr_mode_t mode, const std::string& output) {
    auto name = state.modeNames.find(mode);
    // The colon after the output's name keeps VIRTUAL1 from claiming the modes of VIRTUAL10.
    return name != state.modeNames.end() && name->second.rfind(modeNamePrefix + output + ":", 0) == 0;
}

// The master an output mirrors and the mode it showed before, so that it shows that mode again when
// the mirroring ends.
void setMirrorProperty(const XcbConnection& x, xcb_randr_output_t output, xcb_randr_output_t master,
                       xcb_randr_mode_t modeBefore = XCB_NONE) {
    xcb_atom_t atom = internAtom(x, mirrorPropertyName);
    if (atom == XCB_ATOM_NONE) return;
    std::uint32_t items[2] = {master, modeBefore};
    // An output that mirrors nothing carries no property at all, so ending a mirror also forgets
    // the mode before it.
    if (master == XCB_NONE)
        xcb_randr_delete_output_property(x.get(), output, atom);
    else
        xcb_randr_change_output_property(x.get(), output, atom, XCB_ATOM_CARDINAL, 32, XCB_PROP_MODE_REPLACE, 2, items);
}

// Shifts every shown CRTC of the plan's result so that the arrangement starts at the root's origin.
void normalise(const RandrState& state, RandrState::Plan& plan) {
    // Starts from what is shown now and lays the plan over it, because displays that the plan
    // leaves alone must move along. With one planned at x -1280 and another staying at 0, they end
    // at 0 and 1280, and the second enters the plan too.
    std::map<xcb_randr_crtc_t, RandrState::CrtcSetting> result;
    for (const auto& crtc : state.crtcs) result[crtc.id] = state.current(crtc);
    for (const auto& [id, s] : plan.crtcs) result[id] = s;
    std::int32_t minX = INT32_MAX, minY = INT32_MAX;
    for (const auto& [id, s] : result)
        if (s.mode != XCB_NONE) minX = std::min(minX, s.x), minY = std::min(minY, s.y);
    // With nothing shown the minimum is still its start value, which must not be subtracted.
    if (minX == INT32_MAX || (minX == 0 && minY == 0)) return;
    for (auto& [id, s] : result) {
        if (s.mode == XCB_NONE) continue;
        s.x -= minX;
        s.y -= minY;
        plan.crtcs[id] = s;
    }
}

// The right edge of everything shown, leaving out one output.
std::int32_t rightEdge(const RandrState& state, xcb_randr_output_t except) {
    std::int32_t right = 0;
    for (const auto& crtc : state.crtcs) {
        if (crtc.mode == XCB_NONE) continue;
        // A CRTC that the output shares still counts, since the other outputs go on showing it.
        if (crtc.outputs.size() == 1 && crtc.outputs.front() == except) continue;
        right = std::max(right, crtc.x + std::int32_t(crtc.width));
    }
    return right;
}

// A CRTC that drives nothing now, can drive `output` and is not taken by `taken`.
xcb_randr_crtc_t freeCrtc(const RandrState& state, const RandrState::Output& output,
                          const std::set<xcb_randr_crtc_t>& taken) {
    // The first match in the output's own list wins. `taken` holds what the plan being built has
    // given out, which `state` still shows as idle.
    for (auto id : output.crtcs) {
        const auto* crtc = state.crtc(id);
        if (crtc && crtc->mode == XCB_NONE && crtc->outputs.empty() && !taken.count(id)) return id;
    }
    return XCB_NONE;
}

// Takes an output's display away: its CRTC off (or the output off a shared CRTC), the rest moved to
// start at the root's origin, the screen shrunk, the agent's modes and properties removed.
bool release(const XcbConnection& x, xcb_randr_output_t output) {
    // Callers hold the server grab. The state is read afresh because removeLeftovers calls this
    // for one output after another, and each release changes the arrangement.
    auto state = RandrState::read(x);
    if (!state) return false;
    const auto* o = state->output(output);
    if (!o) return false;
    RandrState::Plan plan;
    plan.primary = state->primary == output ? xcb_randr_output_t(XCB_NONE) : state->primary;
    for (const auto& crtc : state->crtcs) {
        if (std::find(crtc.outputs.begin(), crtc.outputs.end(), output) == crtc.outputs.end()) continue;
        auto setting = state->current(crtc);
        setting.outputs.erase(std::remove(setting.outputs.begin(), setting.outputs.end(), output), setting.outputs.end());
        // A CRTC left without outputs gets an empty setting, which turns it off; a shared one
        // keeps its mode and place for the others.
        plan.crtcs[crtc.id] = setting.outputs.empty() ? RandrState::CrtcSetting{} : setting;
    }
    // Outputs that mirrored it by showing the same area go back to their own place beside the others.
    for (const auto& other : state->outputs)
        if (other.mirrorOf == output) setMirrorProperty(x, other.id, XCB_NONE);
    normalise(*state, plan);
    bool ok = state->apply(x, plan);
    // Modes go after the apply, once the CRTC no longer shows them, and leave the output before
    // they are destroyed: the server refuses to destroy a mode that an output still lists.
    for (auto mode : o->modes)
        if (ourMode(*state, mode, o->name)) {
            xcb_randr_delete_output_mode(x.get(), output, mode);
            xcb_randr_destroy_mode(x.get(), mode);
        }
    xcb_randr_delete_output_property(x.get(), output, internAtom(x, VirtualOutputIdentity::propertyName));
    setMirrorProperty(x, output, XCB_NONE);
    // The clean-up above runs even when the apply failed, and the failure is still reported.
    return roundTrip(x) && ok;
}

// One of the agent's virtual displays on a RandR output: claimed while this object lives.
class RandrVirtualDisplay final : public DisplaySystem::VirtualDisplay {
public:
    RandrVirtualDisplay(std::shared_ptr<XcbConnection> x, xcb_randr_output_t output, std::string outputName)
        : x_(std::move(x)), output_(output), outputName_(std::move(outputName)) {}

    ~RandrVirtualDisplay() override {
        // Without a connection nothing can be undone here. A server that still runs keeps the
        // identity property, by which removeLeftovers can find the output later.
        if (!x_->usable()) return;
        ServerGrab grab(*x_);
        if (!release(*x_, output_)) Log("displays").error("The virtual display on ", outputName_, " was not fully removed");
    }

    DisplayID displayID() const override { return output_; }

    bool applySettings(const DisplaySystem::VirtualDisplaySettings& settings) override {
        // X modes have no points apart from pixels: a mode of twice the pixels cannot be said.
        if (settings.hiDPI || settings.modes.empty()) return false;
        // Held from the read to the end, so that no other client changes the outputs between the
        // state the plan is built on and its apply.
        ServerGrab grab(*x_);
        auto state = RandrState::read(*x_);
        if (!state) return false;
        const auto* output = state->output(output_);
        if (!output) return false;
        xcb_connection_t* c = x_->get();

        std::vector<xcb_randr_mode_t> modes;
        std::vector<xcb_randr_mode_t> made;
        for (const auto& wanted : settings.modes) {
            if (wanted.width == 0 || wanted.height == 0 || wanted.width > 16384 || wanted.height > 16384) return false;
            double rate = wanted.refreshRate > 0 ? wanted.refreshRate : 60;
            auto info = standardTimings(wanted.width, wanted.height, rate);
            if (info.width != wanted.width) return false;  // not a multiple of the timing granularity
            std::string name = modeName(outputName_, wanted.width, wanted.height, rate);
            xcb_randr_mode_t id = XCB_NONE;
            // A mode of this name may remain from an earlier setting or run. It is reused, as
            // RandR refuses to create a second mode under an existing name.
            for (const auto& [mode, modeName] : state->modeNames)
                if (modeName == name) id = mode;
            if (id == XCB_NONE) {
                info.name_len = std::uint16_t(name.size());
                auto r = reply<xcb_randr_create_mode_reply_t>(
                    c, xcb_randr_create_mode(c, x_->root(), info, std::uint32_t(name.size()), name.data()),
                    xcb_randr_create_mode_reply);
                if (!r) return false;
                id = r->mode;
                made.push_back(id);
                // Entered in the local state too, so that a repeated size in the settings finds it
                // and the apply below knows the new mode.
                state->modes[id] = info;
                state->modeNames[id] = name;
            }
            if (std::find(output->modes.begin(), output->modes.end(), id) == output->modes.end())
                xcb_randr_add_output_mode(c, output_, id);
            modes.push_back(id);
        }

        // Its own CRTC: the one it has (unless it shares another's), else a free one.
        xcb_randr_crtc_t crtc = XCB_NONE;
        RandrState::CrtcSetting setting;
        if (const auto* current = state->crtc(output->crtc); current && current->outputs.size() == 1) {
            crtc = current->id;
            setting = state->current(*current);
        } else {
            crtc = freeCrtc(*state, *output, {});
            // A display that shows nothing of its own yet starts right of all others: beside one
            // that ends at 1920 it gets x 1920. One that already has its CRTC keeps its place.
            setting.x = rightEdge(*state, output_);
        }
        // Takes back only the modes made in this call; reused ones may be on show at this moment.
        auto undo = [&] {
            for (auto mode : made) {
                xcb_randr_delete_output_mode(c, output_, mode);
                xcb_randr_destroy_mode(c, mode);
            }
            roundTrip(*x_);
        };
        if (crtc == XCB_NONE) {
            Log("displays").error("No display controller is free for a virtual display on ", outputName_);
            undo();
            return false;
        }
        // The first mode of the settings is the one shown; the others are only offered on the
        // output.
        setting.mode = modes.front();
        setting.rotation = XCB_RANDR_ROTATION_ROTATE_0;
        setting.outputs = {output_};
        RandrState::Plan plan;
        plan.primary = state->primary;
        plan.crtcs[crtc] = setting;
        normalise(*state, plan);
        if (!state->apply(*x_, plan)) {
            undo();
            return false;
        }
        // Modes of an earlier setting that this one no longer offers.
        for (auto mode : output->modes)
            if (ourMode(*state, mode, outputName_) && std::find(modes.begin(), modes.end(), mode) == modes.end()) {
                // By now the CRTC shows a mode of the new setting, so the old one is free to go.
                xcb_randr_delete_output_mode(c, output_, mode);
                xcb_randr_destroy_mode(c, mode);
            }
        return roundTrip(*x_);
    }

private:
    std::shared_ptr<XcbConnection> x_;
    xcb_randr_output_t output_;
    std::string outputName_;
};

// A transaction over the shown outputs: steps are checked against the displays when made and applied
// together in complete().
class RandrConfiguration final : public DisplaySystem::Configuration {
public:
    explicit RandrConfiguration(std::shared_ptr<XcbConnection> x) : x_(std::move(x)) {}

    bool setOrigin(DisplayID display, std::int32_t x, std::int32_t y) override {
        if (!open_ || !shown(display)) return false;
        // Only recorded here; a later step for the same display replaces it.
        origins_[display] = Point{double(x), double(y)};
        return true;
    }
    bool setMirror(DisplayID display, DisplayID master) override {
        // nullDisplay as the master ends the mirroring. Longer loops are found in applyChanges,
        // when the masters of all displays are known.
        if (!open_ || display == master || !shown(display) || (master != nullDisplay && !shown(master))) return false;
        mirrors_[display] = master;
        return true;
    }
    bool setMode(DisplayID display, std::int32_t modeID) override {
        if (!open_) return false;
        auto desktop = X11Desktop::readDisplays(*x_);
        const auto* o = desktop ? desktop->output(display) : nullptr;
        if (!o || std::none_of(o->modes.begin(), o->modes.end(), [&](auto& m) { return m.id == modeID; })) return false;
        modes_[display] = xcb_randr_mode_t(modeID);
        return true;
    }
    bool complete() override {
        if (!open_) return false;
        // Closed before the work starts, so a transaction is used once, whether or not it
        // succeeds.
        open_ = false;
        ServerGrab grab(*x_);
        return applyChanges();
    }
    void cancel() override { open_ = false; }

private:
    bool shown(DisplayID display) const {
        auto desktop = X11Desktop::readDisplays(*x_);
        // The root's id stands for the screen as a whole, which can be neither moved nor mirrored.
        return desktop && desktop->output(display) && display != x_->root();
    }

    // The wanted state of one display. It starts as what is shown, and the recorded modes, mirrors
    // and origins then change it in that order.
    struct Entry {
        xcb_randr_crtc_t crtc = XCB_NONE;
        std::int32_t x = 0, y = 0;
        xcb_randr_mode_t mode = XCB_NONE;
        std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
        DisplayID master = nullDisplay;
        bool place = false;  // left a mirror set without a place of its own
        xcb_randr_mode_t modeBeforeMirror = XCB_NONE;
    };

    bool applyChanges() {
        // Read again, since displays may have come or gone after the steps were checked.
        auto desktop = X11Desktop::readDisplays(*x_);
        auto state = RandrState::read(*x_);
        if (!desktop || !state) return false;
        std::map<DisplayID, Entry> entries;
        DisplayID main = nullDisplay;
        for (const auto& o : desktop->outputs) {
            const auto* output = state->output(o.display.id);
            const auto* crtc = output ? state->crtc(output->crtc) : nullptr;
            if (!crtc) return false;  // the whole screen without RandR outputs cannot be arranged
            entries[o.display.id] = {crtc->id, crtc->x,   crtc->y, crtc->mode, crtc->rotation, o.display.mirrorsDisplay,
                                     false,    output->modeBeforeMirror};
            if (o.display.main) main = o.display.id;
        }
        auto has = [&](DisplayID id) { return entries.count(id) != 0; };
        // Modes come before mirrors, so that a display given both remembers its new mode as the
        // one to return to.
        for (const auto& [display, mode] : modes_)
            if (has(display)) entries[display].mode = mode;
        for (const auto& [display, master] : mirrors_) {
            if (!has(display) || (master != nullDisplay && !has(master))) continue;  // went away meanwhile
            auto& entry = entries[display];
            // Chains are flattened: when B mirrors A and C is told to mirror B, C gets A as its
            // master. The walk also stops on reaching the display itself, which means a loop: A
            // told to mirror B, while B mirrors A, is refused.
            DisplayID root = master;
            while (root != nullDisplay && entries[root].master != nullDisplay && root != display) root = entries[root].master;
            if (root == display) return false;  // a mirror of itself
            // Saved only on entering a mirror set. Going from one master straight to another keeps
            // the mode from before the first.
            if (entry.master == nullDisplay && root != nullDisplay) entry.modeBeforeMirror = entry.mode;
            if (entry.master != nullDisplay && root == nullDisplay) {
                entry.place = true;
                const auto* output = state->output(display);
                // The old mode returns only if the output still lists it; otherwise the display
                // keeps the one it showed as a mirror.
                if (entry.modeBeforeMirror != XCB_NONE && output &&
                    std::count(output->modes.begin(), output->modes.end(), entry.modeBeforeMirror))
                    entry.mode = entry.modeBeforeMirror;
                entry.modeBeforeMirror = XCB_NONE;
            }
            entry.master = root;
        }
        DisplayID newMain = nullDisplay;
        for (const auto& [display, origin] : origins_) {
            if (!has(display)) continue;
            auto& entry = entries[display];
            // Origins are relative to the desktop's origin and CRTC positions to the root's: with
            // rootOrigin at x 1920, a display asked to x -1920 goes to 0.
            entry.x = std::int32_t(origin.x + desktop->rootOrigin.x);
            entry.y = std::int32_t(origin.y + desktop->rootOrigin.y);
            entry.place = false;
            // Placing a display at the origin is how the caller makes it the main one; a follower
            // cannot be.
            if (origin == Point{} && entry.master == nullDisplay) newMain = display;
        }
        std::int32_t right = 0;
        // Finds the right edge of the displays that have a place. The extent takes the rotation as
        // well, because a quarter turn swaps width and height.
        for (const auto& [id, e] : entries)
            if (e.master == nullDisplay && !e.place)
                right = std::max(right, e.x + std::int32_t(state->extent(e.mode, e.rotation).first));
        for (auto& [id, e] : entries)
            if (e.place) {
                // Displays that left a mirror set line up from there: with the edge at 1920, two
                // of 1280 go to 1920 and 3200.
                e.x = right;
                e.y = 0;
                right += std::int32_t(state->extent(e.mode, e.rotation).first);
            }

        // CRTCs: a master keeps its own; a follower rides on its master's CRTC where the hardware lets
        // the two outputs share one, else shows the master's mode in the same place on a CRTC of its own.
        RandrState::Plan plan;
        std::set<xcb_randr_crtc_t> taken;
        std::vector<DisplayID> withoutCrtc;  // left a CRTC it shared with its master
        for (auto& [id, e] : entries)
            if (e.master == nullDisplay) {
                // Displays that shared a CRTC may both stand alone now. The one with the lower id,
                // first in the map, keeps it, and the other waits until the followers have theirs.
                if (!taken.insert(e.crtc).second) {
                    withoutCrtc.push_back(id);
                    continue;
                }
                plan.crtcs[e.crtc] = {e.x, e.y, e.mode, e.rotation, {id}};
            }
        for (auto& [id, e] : entries) {
            if (e.master == nullDisplay) continue;
            const auto& master = entries[e.master];
            const auto* output = state->output(id);
            const auto* masterOutput = state->output(e.master);
            const auto* masterCrtc = state->crtc(master.crtc);
            // Sharing needs all of this: the CRTC can drive the output, the master's output lists
            // it as a clone, and it offers the master's mode.
            bool share = masterCrtc && output && masterOutput &&
                         std::count(masterCrtc->possible.begin(), masterCrtc->possible.end(), id) &&
                         std::count(masterOutput->clones.begin(), masterOutput->clones.end(), id) &&
                         std::count(output->modes.begin(), output->modes.end(), master.mode);
            if (share) {
                plan.crtcs[master.crtc].outputs.push_back(id);
                // The follower's former CRTC is turned off, unless another display has been given
                // it.
                if (e.crtc != master.crtc && !taken.count(e.crtc)) plan.crtcs[e.crtc] = {};
                continue;
            }
            xcb_randr_crtc_t own = e.crtc;
            // A follower keeps its CRTC unless a display before it took that one, as happens when
            // it shared its master's and no longer can.
            if (taken.count(own)) own = output ? freeCrtc(*state, *output, taken) : xcb_randr_crtc_t(XCB_NONE);
            if (own == XCB_NONE) return false;
            taken.insert(own);
            // A CRTC can only show a mode that its output lists, so the master's is added first.
            if (output && !std::count(output->modes.begin(), output->modes.end(), master.mode))
                xcb_randr_add_output_mode(x_->get(), id, master.mode);
            plan.crtcs[own] = {master.x, master.y, master.mode, master.rotation, {id}};
        }
        for (DisplayID id : withoutCrtc) {
            const auto& e = entries[id];
            const auto* output = state->output(id);
            xcb_randr_crtc_t own = output ? freeCrtc(*state, *output, taken) : xcb_randr_crtc_t(XCB_NONE);
            // Nothing has been applied yet, so giving up here leaves the arrangement as it was.
            if (own == XCB_NONE) return false;
            taken.insert(own);
            plan.crtcs[own] = {e.x, e.y, e.mode, e.rotation, {id}};
        }
        // The display placed at the origin comes first, then the present main one unless it now
        // mirrors another, then RandR's own primary. If the choice is a follower, its master takes
        // the part.
        plan.primary = newMain != nullDisplay ? newMain : (has(main) && entries[main].master == nullDisplay ? main : state->primary);
        if (plan.primary != XCB_NONE && has(plan.primary) && entries[plan.primary].master != nullDisplay)
            plan.primary = entries[plan.primary].master;
        normalise(*state, plan);
        if (!state->apply(*x_, plan)) return false;
        // Recorded only after the apply succeeded, so a refused plan leaves the old marks
        // standing, and only for displays whose master changed.
        for (const auto& [id, e] : entries) {
            const auto* output = state->output(id);
            if (output && output->mirrorOf != e.master) setMirrorProperty(*x_, id, e.master, e.modeBeforeMirror);
        }
        return roundTrip(*x_);
    }

    std::shared_ptr<XcbConnection> x_;
    bool open_ = true;
    std::map<DisplayID, Point> origins_;
    std::map<DisplayID, DisplayID> mirrors_;
    std::map<DisplayID, xcb_randr_mode_t> modes_;
};

}  // namespace

bool RandrChanges::isVirtualOutputName(const std::string& name, const std::vector<std::string>& prefixes) {
    // An empty prefix would match every output, real monitors included, so it is passed over.
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return !p.empty() && name.rfind(p, 0) == 0; });
}

bool RandrChanges::hasVirtualOutputs(const RandrState& state, const std::vector<std::string>& prefixes) {
    return std::any_of(state.outputs.begin(), state.outputs.end(),
                       [&](const auto& o) { return isVirtualOutputName(o.name, prefixes); });
}

std::unique_ptr<DisplaySystem::Configuration> RandrChanges::beginConfiguration(std::shared_ptr<XcbConnection> x) {
    if (!x->usable() || !x->extensions().randr) return nullptr;
    return std::make_unique<RandrConfiguration>(std::move(x));
}

std::unique_ptr<DisplaySystem::VirtualDisplay> RandrChanges::createVirtualDisplay(
    std::shared_ptr<XcbConnection> x, const DisplaySystem::VirtualDisplayDescriptor& descriptor,
    const std::vector<std::string>& prefixes) {
    if (!x->usable() || !x->extensions().randr || descriptor.name.empty()) return nullptr;
    xcb_atom_t identityAtom = internAtom(*x, VirtualOutputIdentity::propertyName);
    if (identityAtom == XCB_ATOM_NONE) return nullptr;
    // Chosen and marked under the grab, so that two agents never take the same output.
    ServerGrab grab(*x);
    auto state = RandrState::read(*x);
    if (!state) return nullptr;
    std::set<xcb_randr_crtc_t> none;
    for (const auto& output : state->outputs) {
        // An output with a CRTC is showing something and is not touched.
        if (!isVirtualOutputName(output.name, prefixes) || output.crtc != XCB_NONE) continue;
        // A mark whose owner has died does not hold the output: it can be chosen, and its mark is
        // overwritten below.
        if (output.identity && output.identity->ownerAlive()) continue;  // another display of a running agent
        if (output.connected && output.edid && !output.identity) continue;  // a monitor is plugged in there
        // The CRTC is only looked for here, not claimed; applySettings picks one when the display
        // gets its modes.
        if (freeCrtc(*state, output, none) == XCB_NONE) continue;
        auto text = VirtualOutputIdentity::ofThisProcess(descriptor).encode();
        xcb_randr_change_output_property(x->get(), output.id, identityAtom, XCB_ATOM_STRING, 8, XCB_PROP_MODE_REPLACE,
                                         std::uint32_t(text.size()), text.data());
        if (!roundTrip(*x)) return nullptr;
        // The output is marked by now, and from here the object's destructor gives it back.
        return std::make_unique<RandrVirtualDisplay>(x, output.id, output.name);
    }
    Log("displays").error("No free output for a virtual display");
    return nullptr;
}

std::vector<std::string> RandrChanges::removeLeftovers(const XcbConnection& x) {
    std::vector<std::string> removed;
    if (!x.usable() || !x.extensions().randr) return removed;
    ServerGrab grab(x);
    auto state = RandrState::read(x);
    if (!state) return removed;
    for (const auto& output : state->outputs) {
        // Outputs without an identity were never claimed, and those of a living process are still
        // in use, be it this one or another.
        if (!output.identity || output.identity->ownerAlive()) continue;
        release(x, output.id);
        Log("displays").info("Removed the virtual display \"", output.identity->name, "\" on ", output.name,
                             " that an earlier run of the agent (process ", output.identity->ownerProcess, ") left");
        removed.push_back(output.identity->name);
    }
    return removed;
}

}  // namespace quendrift::platform::x11
