/*
 * Takes one display request from validation to the opening of its panel session, in a single
 * coroutine whose stage variable names the current step for the failure log. A new display comes
 * from services.allocate, which fills the shared record; an existing one is used as it is or
 * resized, and the resize may already choose the capture source. Both paths meet at the mode
 * check, followed by the source lookup, a last authorisation and begin. Refusals are thrown and
 * end in one tail that reports, undoes and clears the starting share.
 */
#include "host/start/VirtualDisplayStart.hpp"

#include "core/QuendriftError.hpp"
#include "host/Texts.hpp"
#include "platform/Cancellation.hpp"
#include "platform/Log.hpp"

namespace quendrift {

Task<void> VirtualDisplayStart::run(Request request, Services services) {
    const Log log("wide-display");
    // Shared with the allocation, which fills it while it runs, so the tail can remove a display
    // even when allocate threw.
    auto record = std::make_shared<std::optional<Record>>();
    std::optional<std::pair<Display, WorkspaceDisplays::Live>> resized;
    std::optional<CaptureSource> source;
    std::optional<DisplaySourceSnapshot> snapshot;
    bool mirrored = false;
    std::string stage = validateStage;
    std::exception_ptr error;

    // Affinity matters only to an automatic request for an existing display. Losing it counts as a
    // cancellation, so the tail sends the viewer no error.
    auto checkAuthorization = [&services, &request] {
        services.checkCurrentRequest();
        if (request.automatic && request.existing && !services.hasAffinity()) throw CancellationError();
    };
    // Does not return, so the lines after a refuse may dereference what its condition tested.
    auto refuse = [](const char* text) { throw QuendriftError(text); };

    try {
        Display current;
        checkAuthorization();
        if (!request.existing) {
            if (request.wide())
                for (const auto& listed : services.displays())
                    if (listed.mode.isWide()) refuse(texts::host::wideListChanged);
            stage = allocateStage;
            try {
                Task<Display> allocation = services.allocate(record);
                current = co_await std::move(allocation);
            } catch (const NativeDisplayAllocation::Failure& failure) {
                // Unwraps the Failure: the log gets the allocation's stage, and the rethrown
                // original error lets the tail recognise a cancellation.
                stage = failure.stage();
                std::rethrow_exception(failure.error());
            }
            if (request.mirrorsPhysical) {
                stage = mirrorStage;
                mirrored = true;  // from here on a failure ends the mirror too
                services.checkCurrentRequest();
                services.suspendPrimaryForMirror();
                services.setOwnedMirrorSource(current.displayID);
                services.mirrorPhysical(current.id);
                log.info("Physical display mirrors the wide display");
                std::optional<Display> shown;
                // Sleeps before each probe, so a mirror that does not settle costs about 6 s (60
                // times 0.1 s) before the refusal.
                for (int probe = 0; probe < mirrorProbes && !shown; ++probe) {
                    co_await sleep(mirrorProbeInterval);
                    services.checkCurrentRequest();
                    for (const auto& listed : services.displays()) {
                        if (listed.id != current.id || !listed.available) continue;
                        auto probed = services.snapshot(listed.displayID);
                        if (probed && probed->workspaceEpoch && services.matchesMode(request.mode, probed->mapping))
                            shown = listed;
                        break;
                    }
                }
                if (!shown) refuse(texts::host::mirroredWideUnconfirmed);
                // The probe matched by id, so other fields such as displayID may have changed with
                // the mirroring; current and the record both take the values listed now.
                current = *shown;
                auto live = services.live(current.displayID);
                *record = Record{current, live ? std::optional<Uuid>(live->epoch) : std::nullopt};
            }
        } else {
            const Display& existing = *request.existing;
            bool unchanged = false;
            for (const auto& listed : services.displays())
                if (listed.id == existing.id && listed.available && existing.hasSameShareFormat(listed)) unchanged = true;
            auto live = services.live(existing.displayID);
            // A request without an epoch is refused too, which is what makes *request.epoch in
            // authorize valid.
            if (!unchanged || !live || !request.epoch || live->epoch != *request.epoch ||
                services.isSharing(existing.displayID))
                refuse(texts::host::approvedWideChanged);
            // Taking the display as it is leaves resized empty, so the later authorisation goes
            // through checkAuthorization.
            if (existing.mode == request.mode) {
                current = existing;
            } else {
                stage = resizeStage;
                // Keeps the display and its live state from before the resize; the authorisation
                // after the source lookup compares them with the result.
                resized.emplace(existing, *live);
                services.setResizing(existing.displayID);
                // Refers to locals of this coroutine, which stay valid because the resize is
                // awaited here. A changed epoch or a share that began meanwhile is thrown as a
                // cancellation, so it stays silent towards the viewer.
                std::function<void()> authorize = [&services, &request, checkAuthorization] {
                    checkAuthorization();
                    auto now = services.live(request.existing->displayID);
                    if (!now || now->epoch != *request.epoch || services.isSharing(request.existing->displayID))
                        throw CancellationError();
                };
                // Chooses the source for the resized display, which must match its displayID and
                // the exact width and height of the requested mode. As a coroutine lambda it reads
                // its captures from the closure, so the function object must outlive the task it
                // returns.
                std::function<Task<void>()> prepareShare = [&services, &request, &source]() -> Task<void> {
                    const auto id = request.existing->displayID;
                    Task<std::vector<CaptureSource>> listing = services.listSources(id);
                    auto sources = co_await std::move(listing);
                    for (const auto& candidate : sources) {
                        const auto* shown = candidate.display();
                        if (!shown || shown->displayID != id) continue;
                        if (std::uint32_t(shown->width) != request.mode.width() ||
                            std::uint32_t(shown->height) != request.mode.height())
                            continue;
                        // Ends the search instead of trying further candidates, and so leads to
                        // the error below.
                        if (!services.canAddSource(candidate)) break;
                        source = candidate;
                        co_return;
                    }
                    throw QuendriftError(texts::host::resizedWideUnconfirmed);
                };
                try {
                    Task<Display> resize = services.resize(existing, request.mode, authorize, prepareShare);
                    current = co_await std::move(resize);
                } catch (...) {
                    // Success and failure both clear the resizing mark and refresh the sources;
                    // without this a failed resize would leave the display marked.
                    services.setResizing(std::nullopt);
                    services.refreshSources();
                    throw;
                }
                services.setResizing(std::nullopt);
                services.refreshSources();
            }
        }

        stage = modeStage;
        // Kept for comparison: listing the sources may wait, and a fresh snapshot that differs
        // from this one afterwards refuses the start.
        snapshot = services.snapshot(current.displayID);
        if (!snapshot || !snapshot->workspaceEpoch || !services.matchesMode(request.mode, snapshot->mapping))
            refuse(texts::host::virtualDisplayModeUnconfirmed);

        stage = sourceStage;
        // Already set when prepareShare chose a source during a resize.
        if (!source) {
            Task<std::vector<CaptureSource>> listing = services.listSources(std::nullopt);
            auto sources = co_await std::move(listing);
            for (const auto& candidate : sources)
                if (candidate.displayID() == current.displayID) {
                    source = candidate;
                    break;
                }
        }
        if (!resized) {
            checkAuthorization();
        } else {
            // After a resize the affinity check gives way to isAuthorizedWideResize, which is
            // given the old display, uuid and epoch together with the new ones.
            services.checkCurrentRequest();
            if (!current.isAuthorizedWideResize(resized->first, resized->second.uuid, resized->second.epoch,
                                                snapshot->mapping.uuid, *snapshot->workspaceEpoch))
                refuse(texts::host::resizedWideUnauthorized);
        }
        if (!source || !services.canAddSource(*source) || services.snapshot(current.displayID) != snapshot)
            refuse(texts::host::virtualDisplayUnopenable);

        // Reads the windows once more, as some may have arrived since allocate confirmed the
        // display blank. Existing and mirrored displays skip this, and an unreadable list refuses
        // just as a window does.
        if (*record && !mirrored) {
            stage = blankStage;
            auto windows = services.windowsOn(snapshot->mapping.bounds);
            if (!windows || !windows->empty()) refuse(texts::host::blankDisplayUnconfirmed);
        }

        Begin begin{*source, *snapshot, std::nullopt, std::nullopt, std::nullopt};
        if (request.wide()) begin.wide = Begin::Wide{current.id, current.displayID, *snapshot->workspaceEpoch};
        if (*record) begin.unsharedAllocation = (*record)->display;
        if (*record && mirrored) begin.mirroredWide = (*record)->display;
        // Success returns from here and bypasses the tail, so the display and any mirror stay in
        // place.
        if (services.begin(begin)) {
            if (request.wide()) log.info("Opening capture for exact wide mode: ", *request.mode.widePreset());
            services.clearStartingShare();
            co_return;
        }
        // The session was refused and the viewer told so by the refusal itself: only undo.
        error = std::make_exception_ptr(CancellationError());
    } catch (...) {
        error = std::current_exception();
    }

    // A cancelled or withdrawn request is neither logged nor answered, but the undoing below still
    // runs.
    if (!isCancellation(error) && !services.withdrawn()) {
        const auto text = localizedDescription(error);
        if (request.wide())
            log.error("Wide request failed: preset=", *request.mode.widePreset(), ", stage=", stage, ", reason=", text);
        else
            log.error("Display request failed: stage=", stage, ", reason=", text);
        services.fail(text);
    }
    // At most one branch runs. A mirrored start hands its display to endOwnedMirror instead of
    // removeAllocation; a start on an existing display has neither a mirror nor a record, so that
    // display stays even after a failed resize.
    if (mirrored)
        services.endOwnedMirror(*record ? std::optional<Display>((*record)->display) : std::nullopt);
    else if (*record)
        services.removeAllocation((*record)->display, (*record)->epoch);
    services.clearStartingShare();
}

}  // namespace quendrift
