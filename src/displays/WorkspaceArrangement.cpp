/*
 * Arranges displays, puts the wide virtual display into its exact mode, and lets a hardware
 * monitor mirror it. Changes are gathered in a display-system configuration that ends completed or
 * cancelled, so origins, mode and mirroring are applied as one step. mirrorPhysical starts a
 * mirror and records the pair in mirror_, reassertOwnedMirror repairs the mirror from that record,
 * and endPhysicalMirror releases it and clears the record. Starting and repairing both go through
 * placeAsMain, which takes the neighbours' new positions from originsAround.
 */
#include "displays/VirtualDisplayWorkspace.hpp"
#include "displays/limits.hpp"

#include <cmath>

namespace quendrift {

using namespace displays;

namespace {

using Configuration = platform::DisplaySystem::Configuration;

const Log& wideLog() {
    static const Log log("wide-display");
    return log;
}

// The exact native mode of a mode: its logical size in points and pixels, within 1 Hz of its rate.
bool exact(const DisplayModes::Reading& reading, VirtualDisplayWorkspaceTypes::Mode mode) {
    auto w = std::int64_t(mode.width()), h = std::int64_t(mode.height());
    // Points must equal pixels, so a scaled mode fails: for a 5120x1440 mode, a reading of
    // 2560x720 points on 5120x1440 pixels is no match. A rate that differs by exactly the
    // tolerance fails too.
    return reading.width == w && reading.height == h && reading.pixelWidth == w && reading.pixelHeight == h &&
           std::fabs(reading.refreshRate - mode.refreshRate()) < limits::refreshTolerance;
}

// Moves each display to its placement's origin, then runs `validate`; the configuration is cancelled
// when an origin is refused (layoutConfigurationRejected) or `validate` throws (rethrown).
void placeAndValidate(Configuration& configuration, const std::vector<LayoutPlacement>& placements,
                      const std::function<void()>& validate) {
    // On success the configuration is left open, and the caller must still complete it.
    for (const auto& placement : placements)
        if (!configuration.setOrigin(placement.displayID, placement.origin.x, placement.origin.y)) {
            configuration.cancel();
            throw WorkspaceFailure(WorkspaceFailure::Kind::layoutConfigurationRejected);
        }
    try {
        if (validate) validate();
    } catch (...) {
        configuration.cancel();
        throw;
    }
}

}  // namespace

// Applies all origins in one transaction or none of them. `validate` runs after the origins are
// set but before completion, so it can still stop the change by throwing.
void VirtualDisplayWorkspace::applyDisplayOrigins(const std::vector<LayoutPlacement>& placements,
                                                  const std::function<void()>& validate) {
    auto configuration = system_->beginConfiguration();
    if (!configuration) throw Failure(Failure::Kind::layoutConfigurationRejected);
    placeAndValidate(*configuration, placements, validate);
    if (!configuration->complete()) throw Failure(Failure::Kind::layoutConfigurationRejected);
}

// Returns the exact mode now selected for the display, or nullopt, with nothing changed, when that
// mode is not offered. Mode and origins share one transaction, and `validate` runs on every path
// that gets past the mode search. A refused mode or completion throws settingsRejected with the
// slot, while a refused origin throws layoutConfigurationRejected from placeAndValidate.
std::optional<DisplayModes::Reading> VirtualDisplayWorkspace::selectWideDisplayMode(
    DisplayID display, Mode mode, std::int64_t slot, const std::vector<LayoutPlacement>& placements,
    const std::function<void()>& validate) {
    auto w = std::int64_t(mode.width()), h = std::int64_t(mode.height());
    auto current = DisplayModes::current(*system_, display);
    std::optional<DisplayModes::Reading> selected;
    bool modeNeedsChange = false;
    // A current mode that is already exact is kept, so another offered mode with the same size and
    // rate never causes a switch.
    if (current && exact(*current, mode)) {
        selected = current;
    } else {
        for (const auto& offered : DisplayModes::offered(*system_, display))
            if (exact(offered, mode)) {
                selected = offered;
                break;
            }
        if (!selected) {
            wideLog().info("Exact native mode unavailable: ", w, "x", h);
            return std::nullopt;
        }
        modeNeedsChange = !current || current->id != selected->id;
    }
    DisplayModes::Reading reading{selected->id, w, h, w, h, selected->refreshRate};
    std::vector<LayoutPlacement> pending;
    for (const auto& placement : placements) {
        // Only displays that are missing or stand elsewhere are moved. If two of three placements
        // already match, `pending` holds one.
        auto shown = system_->display(placement.displayID);
        if (!shown || shown->bounds.origin != placement.origin.point()) pending.push_back(placement);
    }
    bool committed = false;
    // With nothing to change no transaction is opened, but `validate` still has its say and its
    // exception reaches the caller directly.
    if (!modeNeedsChange && pending.empty()) {
        if (validate) validate();
    } else {
        auto configuration = system_->beginConfiguration();
        if (!configuration) throw Failure::settingsRejected(slot);
        // The mode goes in before the origins, so `validate` runs last, when the whole change is
        // staged and can still be cancelled.
        if (modeNeedsChange && !DisplayModes::configure(*configuration, *system_, display, reading)) {
            configuration->cancel();
            throw Failure::settingsRejected(slot);
        }
        placeAndValidate(*configuration, pending, validate);
        if (!configuration->complete()) throw Failure::settingsRejected(slot);
        committed = true;
    }
    wideLog().info("Exact native mode: ", w, "x", h, ", modeChange=", modeNeedsChange ? "true" : "false",
                   ", origins=", pending.size(), ", committed=", committed ? "true" : "false");
    return reading;
}

// Shifts the other displays so that `replaced` can give way to a display of `size` at 0, 0. All
// positions become relative to the replaced corner, and displays wholly to the right or below also
// move by the difference in size. Replacing 1920x1080 at 0, 0 with 5120x1440 moves a neighbour at
// 1920, 0 to 5120, 0 and one at 0, 1080 to 0, 1440, while one at -1280, 0 stays.
std::map<platform::DisplayID, Point> VirtualDisplayWorkspace::originsAround(const Rect& replaced, const Size& size,
                                                                           const std::map<DisplayID, Rect>& others) {
    std::map<DisplayID, Point> origins;
    for (const auto& [id, r] : others) {
        double x = r.minX() - replaced.minX(), y = r.minY() - replaced.minY();
        if (r.minX() >= replaced.maxX()) x += size.width - replaced.width();
        if (r.minY() >= replaced.maxY()) y += size.height - replaced.height();
        origins[id] = {x, y};
    }
    return origins;
}

// Stages origins in the caller's open configuration and neither completes nor cancels it. When the
// display list or the replaced display cannot be read, it stages nothing and the caller goes on
// without new origins.
void VirtualDisplayWorkspace::placeAsMain(DisplayID wide, Mode mode, DisplayID replacing, Configuration& configuration) {
    auto ids = system_->onlineDisplays();
    if (!ids) return;
    auto replaced = system_->display(replacing);
    if (!replaced) return;
    std::map<DisplayID, Rect> others;
    for (DisplayID id : *ids) {
        if (id == wide || id == replacing) continue;
        // Inactive displays and members of a mirror set have no place of their own in the
        // arrangement, so they are not moved.
        if (auto shown = system_->display(id); shown && shown->active && !shown->inMirrorSet) others[id] = shown->bounds;
    }
    auto origins = originsAround(replaced->bounds, {double(mode.width()), double(mode.height())}, others);
    // Standing at the origin is what makes the wide display the main one.
    configuration.setOrigin(wide, 0, 0);
    for (const auto& [id, origin] : origins)
        configuration.setOrigin(id, std::int32_t(std::trunc(origin.x)), std::int32_t(std::trunc(origin.y)));
}

// Makes the single hardware monitor follow the wide display of entry `id`. Only one mirror can be
// owned at a time, and both displays must be active and outside any mirror set beforehand.
void VirtualDisplayWorkspace::mirrorPhysical(const Uuid& id) {
    if (mirror_->get()) throw Failure(Failure::Kind::mirrorUnavailable);
    auto entry = entries_.find(id);
    if (entry == entries_.end() || !entry->second.mode.isWide()) throw Failure(Failure::Kind::mirrorUnavailable);
    DisplayID source = entry->second.displayID;
    Mode mode = entry->second.mode;
    auto ids = AdditionSnapshot::onlineDisplayIDs(*system_, *mirror_, nullptr);
    // Only a hardware monitor may follow: another program's virtual display is neither chosen nor counted.
    auto hardware = WorkspacePhysicalDisplay::confirmedHardwareDisplays(*system_);
    std::vector<DisplayID> physical;
    for (DisplayID candidate : ids)
        if (hardware.contains(candidate)) physical.push_back(candidate);
    if (physical.size() != 1) throw Failure(Failure::Kind::mirrorNeedsOnePhysicalDisplay);
    DisplayID follower = physical.front();
    auto usable = [&](DisplayID display) {
        auto shown = system_->display(display);
        return shown && shown->active && !shown->inMirrorSet;
    };
    if (!usable(follower) || !usable(source)) throw Failure(Failure::Kind::mirrorUnavailable);
    // The pair is recorded before the displays change, so a reader of mirror_ during the switch
    // already finds it. The failure branch below clears it again.
    mirror_->set(OwnedMirror{source, follower});
    // Stops at the first refusal: a transaction that cannot begin or mirror is cancelled, never completed.
    auto configuration = system_->beginConfiguration();
    bool mirrored = configuration && configuration->setMirror(follower, source);
    if (mirrored) {
        // The mirror and the new arrangement belong to the same transaction, so the wide display
        // takes over the monitor's place in one step.
        placeAsMain(source, mode, follower, *configuration);
        mirrored = configuration->complete();
    } else if (configuration) {
        configuration->cancel();
    }
    // A completed transaction is not enough: the follower is read back and must report the source
    // as the display it mirrors.
    auto shown = system_->display(follower);
    if (!mirrored || !shown || shown->mirrorsDisplay != source) {
        mirror_->set(std::nullopt);
        throw Failure(Failure::Kind::mirrorUnavailable);
    }
    refresh();
}

// Restores the owned mirror and the exact mode of its source, changing only what has drifted.
// Returns true when both were already right, or when the transaction completed and the follower is
// seen mirroring the source. Failures are reported as false rather than thrown.
bool VirtualDisplayWorkspace::reassertOwnedMirror() {
    auto owned = mirror_->get();
    const Entry* entry = nullptr;
    if (owned)
        for (const auto& [id, candidate] : entries_)
            if (candidate.displayID == owned->source) {
                entry = &candidate;
                break;
            }
    // Repair needs the record, the entry that still owns the source, and both displays present.
    if (!owned || !entry || !system_->display(owned->source) || !system_->display(owned->follower)) {
        wideLog().info("Wide display mode not set again: no mirror or display");
        return false;
    }
    Mode mode = entry->mode;
    auto w = std::int64_t(mode.width()), h = std::int64_t(mode.height());
    auto mirrorsSource = [&] {
        auto follower = system_->display(owned->follower);
        return follower && follower->mirrorsDisplay == owned->source;
    };
    bool mirrored = mirrorsSource();
    auto current = DisplayModes::current(*system_, owned->source);
    bool modeRight = current && exact(*current, mode);
    if (modeRight && mirrored) {
        // Mode and mirror are right here, so only the main position may need work. The result
        // stays true whatever becomes of this attempt.
        if (system_->mainDisplay() != owned->source) {
            if (auto configuration = system_->beginConfiguration()) {
                if (configuration->setMirror(owned->follower, owned->source)) {
                    placeAsMain(owned->source, mode, owned->follower, *configuration);
                    configuration->complete();
                } else {
                    configuration->cancel();
                }
            }
        }
        return true;
    }
    // Stays unused when the mode is already right, because the configure call below is then
    // skipped.
    DisplayModes::Reading target{};
    if (modeRight) {
        target = *current;
    } else {
        bool found = false;
        for (const auto& offered : DisplayModes::offered(*system_, owned->source))
            if (exact(offered, mode)) {
                target = DisplayModes::Reading{offered.id, w, h, w, h, offered.refreshRate};
                found = true;
                break;
            }
        if (!found) {
            wideLog().info("Wide display mode not set again: ", w, "x", h, " not offered");
            return false;
        }
    }
    auto configuration = system_->beginConfiguration();
    if (!configuration) return false;
    // Each half is skipped when already right, and a refused mode keeps the mirror from being
    // tried.
    bool refused = (!modeRight && !DisplayModes::configure(*configuration, *system_, owned->source, target)) ||
                   (!mirrored && !configuration->setMirror(owned->follower, owned->source));
    if (refused) {
        configuration->cancel();
        wideLog().info("Wide display mode not set again: configuration refused");
        return false;
    }
    placeAsMain(owned->source, mode, owned->follower, *configuration);
    bool completed = configuration->complete();
    refresh();
    bool result = completed && mirrorsSource();
    wideLog().info("Wide display mode set again: completed=", completed ? "true" : "false", " mode=", modeRight ? "true" : "false",
                   " mirrored=", result ? "true" : "false");
    return result;
}

// Ends the owned mirror; without one it does nothing. The record is dropped even when the system
// refuses the change.
void VirtualDisplayWorkspace::endPhysicalMirror() {
    auto owned = mirror_->get();
    if (!owned) return;
    // A follower that no longer mirrors our source was rearranged by something else, so its
    // present setup is left alone.
    if (auto follower = system_->display(owned->follower); follower && follower->mirrorsDisplay == owned->source) {
        if (auto configuration = system_->beginConfiguration()) {
            // Mirroring the null display means mirroring nothing, which detaches the follower.
            if (configuration->setMirror(owned->follower, platform::nullDisplay)) configuration->complete();
            else configuration->cancel();
        }
    }
    mirror_->set(std::nullopt);
    refresh();
}

}  // namespace quendrift
