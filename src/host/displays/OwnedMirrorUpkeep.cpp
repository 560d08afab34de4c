/*
 * Carries sessions through two display changes, each begun by setting a mapping hold and finished
 * by a coroutine that polls the coordinator, clears the hold and prepares the capture again. For
 * the first panel, suspendPrimary() sets the hold and endMirror() starts the wait through
 * resumePrimary(). For the wide panel, each restoreStarting() must be followed by one
 * restoreOwnedWide(), because the first raises a count that the second's task lowers. Overlapping
 * restores share that count and the list of held inputs, and the last one to finish cleans up for
 * all.
 */
#include "host/displays/OwnedMirrorUpkeep.hpp"

#include "host/session/HostSession.hpp"
#include "input/RemoteInput.hpp"

namespace quendrift {

namespace {

// A sleep whose cancellation counts as a completed one.
Task<void> pause(double seconds) {
    try {
        // If the cancellation escaped, the calling task would end before clearing its holds.
        co_await sleep(seconds);
    } catch (const CancellationError&) {
    }
}

}  // namespace

std::shared_ptr<OwnedMirrorUpkeep> OwnedMirrorUpkeep::make(MainQueue& queue, const SessionDirectory& sessions,
                                                           Coordinator& coordinator) {
    return std::shared_ptr<OwnedMirrorUpkeep>(new OwnedMirrorUpkeep(queue, sessions, coordinator));
}

void OwnedMirrorUpkeep::suspendPrimary(const std::shared_ptr<Session>& session) {
    // Released before the suspension, so that no button the viewer was pressing stays down during
    // it.
    session->input()->releaseButtons();
    session->input()->holdsMappingForOwnedMirror = true;
    if (session->capture().current()) {
        session->capture().current()->discardPendingOutput();
        session->capture().current()->stop();
    }
}

// A share that failed before the mirror was made leaves the physical monitor as it is (it may mirror
// something of the user's own); the first panel still gets its display back if it was quieted.
void OwnedMirrorUpkeep::endMirror() {
    // Has to come first: the task started below waits for the display to be its own again.
    coordinator_.endPhysicalMirror();
    auto primary = sessions_.primary();
    // The hold doubles as the sign that this panel was suspended; without it there is nothing to
    // resume.
    if (primary && primary->input()->holdsMappingForOwnedMirror) resumePrimary(primary);
}

void OwnedMirrorUpkeep::resumePrimary(std::shared_ptr<Session> session) {
    spawn(queue_, endMirrorTask(weak_from_this(), std::move(session)));
}

Task<void> OwnedMirrorUpkeep::endMirrorTask(std::weak_ptr<OwnedMirrorUpkeep> weak, std::shared_ptr<Session> session) {
    // Running out of checks, after about 5 seconds, is not an abort: the code below still clears
    // the hold and lets the validation decide.
    for (int check = 0; check < endMirrorChecks; ++check) {
        {
            // The strong pointer lives only in this inner scope, so the wait does not keep the
            // upkeep alive.
            auto self = weak.lock();
            if (!self) co_return;
            if (self->coordinator_.mappingMatchesLiveDisplay(*session)) break;
        }
        co_await pause(endMirrorInterval);
    }
    auto self = weak.lock();
    if (!self) co_return;
    auto& c = self->coordinator_;
    // Cleared before the active test, so an ended session loses it too, and before the validation,
    // which would otherwise pass because of the hold.
    session->input()->holdsMappingForOwnedMirror = false;
    if (!self->sessions_.isActive(session)) co_return;
    if (session->panel() != WorkspacePanel::primary) {
        auto primary = self->sessions_.primary();
        // For another panel the primary's mapping is validated first; if that fails, this capture
        // is not prepared.
        if (!primary || !c.validateSourceMapping(primary)) co_return;
    }
    if (!c.validateSourceMapping(session)) co_return;
    Log("wide-display").info("Physical display has its own desktop again");
    session->capture().beginFormatChange();
    c.prepareCapture(session);
}

void OwnedMirrorUpkeep::restoreStarting(const std::shared_ptr<Session>& session, DisplayID wide) {
    session->input()->holdsMappingForOwnedMirror = true;
    restoreHolds_.push_back(session->input());
    // Counted here and not in the task, so a restore that is about to finish already sees the next
    // one.
    ++restores_;
    coordinator_.holdOwnedWide(wide);
}

void OwnedMirrorUpkeep::restoreOwnedWide(std::shared_ptr<Session> session) {
    spawn(queue_, restoreTask(weak_from_this(), std::move(session)));
}

bool OwnedMirrorUpkeep::isCurrent(const std::shared_ptr<Session>& session) const {
    return sessions_.panelSession(session->panel()) == session;
}

Task<void> OwnedMirrorUpkeep::restoreTask(std::weak_ptr<OwnedMirrorUpkeep> weak, std::shared_ptr<Session> session) {
    bool restored = false, sameMapping = false;
    try {
        co_await sleep(restoreFirstDelay);
    } catch (const CancellationError&) {
    }
    for (int attempts = 0;;) {
        auto self = weak.lock();
        if (!self) co_return;
        auto& c = self->coordinator_;
        // A replaced session or a mirror no longer in force ends the attempts; restored keeps the
        // result of the last one, or false if there was none.
        if (!self->isCurrent(session) || !c.ownedMirrorInForce()) break;
        restored = c.reassertOwnedMirror();
        if (restored && c.mappingMatchesLiveDisplay(*session)) {
            sameMapping = true;
            break;
        }
        // The last attempt breaks before waiting: 40 attempts have 39 pauses, about 4.15 seconds
        // with the first delay.
        if (++attempts == restoreAttempts) break;
        // Dropped before the pause so that the waiting task does not own the upkeep.
        self.reset();
        co_await pause(restoreInterval);
    }
    auto self = weak.lock();
    if (!self) co_return;
    // With two restores running, the first to finish lowers the count to 1 and leaves; the second
    // reaches 0 and goes on.
    if (--self->restores_ > 0) co_return;

    // The last restore closes: every mapping a restore held is let go, this session's included even when
    // it was not among them.
    session->input()->holdsMappingForOwnedMirror = false;
    for (const auto& held : self->restoreHolds_)
        if (auto input = held.lock()) input->holdsMappingForOwnedMirror = false;
    self->restoreHolds_.clear();
    auto& c = self->coordinator_;
    auto held = c.takeHeldOwnedWide();
    Log("wide-display").info("Wide display after the display beside it went: restored=", restored ? "true" : "false",
                             " sameMapping=", sameMapping ? "true" : "false");
    // Without a mirror the wide display is reported gone, which stops its sessions, so this must
    // precede the active test below.
    if (held && !restored) c.workspaceDisplayWillDisappear(*held);
    if (self->sessions_.isActive(session) && c.validateSourceMapping(session)) {
        session->capture().beginFormatChange();
        c.prepareCapture(session);
    }
}

}  // namespace quendrift
