/*
 * Creates the native virtual display behind a new workspace entry. makeNextEntry picks a slot and
 * identity and hands them to makeEntry, which checks the primary display and the slot, allocates,
 * configures, and returns an entry that still awaits confirmation. Neither stores the entry in
 * entries_, so that is left to the caller. The callbacks in EntryRequest let the caller follow the
 * allocation and keep a configuration error for later.
 */
#include "displays/VirtualDisplayRuntime.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "displays/limits.hpp"

#include <charconv>

namespace quendrift {

using namespace displays;

namespace {

// Seconds of uptime in the shortest form that reads back to the same double, with a fraction.
std::string uptimeText(double seconds) {
    // The shortest form of a double takes at most 24 characters, so the conversion always fits.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, end);
    // Whole numbers gain a fraction, so 5 becomes "5.0". Text with an exponent, and "inf" or
    // "nan", contains 'e' or 'n' and stays as it is.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

void VirtualDisplayWorkspace::diagnoseMutation(const Diagnose& diagnose, const char* stage) const {
    if (!diagnose) return;
    diagnose(std::string("workspace-native-mutation stage=") + stage + " uptime=" + uptimeText(queue_.now()));
}

// Yields nullopt unless the main display, its state and its current mode can all be read.
// makeEntry compares two of these readings to notice a main display that changed during creation.
std::optional<PrimaryDisplay> VirtualDisplayWorkspace::readPrimary() const {
    DisplayID main = system_->mainDisplay();
    if (main == platform::nullDisplay) return std::nullopt;
    auto shown = system_->display(main);
    auto mode = DisplayModes::current(*system_, main);
    if (!shown || !mode) return std::nullopt;
    return PrimaryDisplay{main, mode->id, shown->bounds, shown->mirrorsDisplay};
}

// Chooses the lowest free slot and reuses the identifier stored for it, or a random one if none is
// stored. A second wide display is refused before anything else is examined.
VirtualDisplayWorkspace::Entry VirtualDisplayWorkspace::makeNextEntry(Mode mode, const EntryRequest& request) {
    if (mode.isWide())
        for (const auto& [id, entry] : entries_)
            if (entry.mode.isWide()) throw Failure(Failure::Kind::wideSourceAlreadyExists);
    std::set<std::int64_t> used;
    for (const auto& [id, entry] : entries_) used.insert(entry.slot);
    // A slot that another agent process shows is taken too: creating there could only fail.
    if (request.snapshot)
        for (std::int64_t occupied : request.snapshot->occupiedSlots()) used.insert(occupied);
    // Slots count from 1 and gaps are filled first: with 1, 2 and 4 used, the new display gets 3.
    std::int64_t slot = 1;
    while (used.contains(slot)) ++slot;
    if (slot > limits::maxSlot) throw Failure(Failure::Kind::limitReached);
    auto stored = storedIdentifiers();
    Uuid id = stored.contains(slot) ? stored.at(slot) : Uuid::random();
    // An identifier may belong to one slot only, so it must be neither in use by an entry nor
    // stored under another slot.
    if (entries_.contains(id)) throw Failure::identityInUse(slot);
    for (const auto& [otherSlot, otherID] : stored)
        if (otherSlot != slot && otherID == id) throw Failure::identityInUse(slot);
    return makeEntry(slot, id, mode, request);
}

// Everything that can be checked beforehand is checked before willAllocate, so that callback means
// an allocation attempt follows directly. A failure after allocation reports the display's id once
// more and rethrows.
VirtualDisplayWorkspace::Entry VirtualDisplayWorkspace::makeEntry(std::int64_t slot, const Uuid& id, Mode mode,
                                                                  const EntryRequest& request) {
    if (!supported_) throw Failure(Failure::Kind::unsupported);
    std::optional<PrimaryDisplay> primary =
        request.snapshot ? PrimaryDisplay::of(request.snapshot->topology) : readPrimary();
    if (!primary || primary->displayID == platform::nullDisplay || !primary->modeID)
        throw Failure(Failure::Kind::noPrimaryDisplay);
    std::optional<std::set<std::int64_t>> known;
    if (request.snapshot) known = request.snapshot->occupiedSlots();
    requireAvailableSlots({slot}, known);
    std::uint32_t serial = nextSerial(slot, mode);
    if (request.willAllocate) request.willAllocate();

    diagnoseMutation(request.diagnose, "allocate-begin");
    std::shared_ptr<platform::DisplaySystem::VirtualDisplay> native;
    try {
        native = VirtualDisplayRuntime::make(*system_, slot, mode, serial);
    } catch (...) {
        // The end stage is written on failure as well, so each begin has its end in the
        // diagnostics.
        diagnoseMutation(request.diagnose, "allocate-end");
        throw;
    }
    diagnoseMutation(request.diagnose, "allocate-end");

    // The id is read afresh on every call because it can change while the display is set up. A
    // null id, or that of the primary display, does not count as its own.
    auto ownID = [&]() -> std::optional<DisplayID> {
        DisplayID current = native->displayID();
        if (current == platform::nullDisplay || current == primary->displayID) return std::nullopt;
        return current;
    };
    // Runs after allocation, after configuration and on failure, so the observer must accept the
    // same id more than once.
    auto report = [&] {
        if (auto current = ownID(); current && request.observeAllocation) request.observeAllocation(*current);
    };
    try {
        report();
        diagnoseMutation(request.diagnose, "configure-begin");
        try {
            VirtualDisplayRuntime::configure(*native, slot, mode);
            diagnoseMutation(request.diagnose, "configure-end");
        } catch (...) {
            diagnoseMutation(request.diagnose, "configure-end");
            if (!ownID()) throw;
            // The display exists with an id of its own: the confirmation decides about it.
            if (request.captureConfigurationFailure) request.captureConfigurationFailure(std::current_exception());
        }
        auto displayID = ownID();
        if (!displayID) throw Failure::creationFailed(slot);
        // Without a snapshot the primary display was read live, so it is read again here, and any
        // difference abandons the new display.
        if (!request.snapshot) {
            auto now = readPrimary();
            if (!now || *now != *primary) throw Failure(Failure::Kind::changedPrimaryDisplay);
        }
        Entry entry;
        // The entry shares ownership of the native display, which therefore outlives this function
        // only if the entry is returned.
        entry.native = native;
        entry.id = id;
        entry.slot = slot;
        entry.model = WorkspaceSerials::product(slot);
        entry.serial = serial;
        entry.displayID = *displayID;
        entry.mode = mode;
        // The confirmation window starts now, after configuration, so slow setup does not shorten
        // it.
        entry.confirmation = Confirmation::pending(queue_.now() + limits::confirmationWindow, false);
        report();
        return entry;
    } catch (...) {
        report();
        throw;  // the native display goes with the last reference
    }
}

}  // namespace quendrift
