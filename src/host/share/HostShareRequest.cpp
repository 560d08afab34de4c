// A device's request for its first panel: the access check, the busy refusal, the starts without a
// prompt and the prompt itself; and the automatic start from the device's remembered approval.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "core/Texts.hpp"
#include "host/share/Texts.hpp"
#include "host/share/limits.hpp"

namespace quendrift {

// Decides how a device's request for its first panel goes on: refusal, a start from a workspace
// pre-approval, a start from the remembered source, or a prompt. A request passes the access check
// and then claims the single starting place, which is shareStart_ for a start without a prompt and
// published_.approval for a prompt. The automatic start then lists the sources in a coroutine,
// repeats the checks, and either hands a SessionStart to begin() or fails the peer with a code
// that depends on what the listing showed. The checks here answer the peer themselves, so callers
// just return on false.
bool Host::checkShareAccess(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device, bool resume) {
    if (!screenAvailable()) {
        fail(peer, resume ? texts::resumeLocked : texts::share::lockedFresh, errorCode::locked);
        return false;
    }
    if (auto block = sessionResume_.blockedBy(device.id(), resume)) {
        fail(peer, block->message(), block->code());
        return false;
    }
    // Refreshed first, so that missingPermission() judges the current permissions.
    updatePermissions();
    if (auto missing = missingPermission()) {
        fail(peer, *missing, errorCode::permission);
        return false;
    }
    return true;
}

// The order sets the precedence: access, an older resume giving way, busy, workspace pre-approval,
// remembered source, prompt. Each start claims its place before returning, so a second request
// meets the busy refusal.
void Host::requestShare(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device, bool resume) {
    if (!checkShareAccess(peer, device, resume)) return;

    // A WebRTC viewer resuming again while its earlier resume has not published yet: the older one
    // gives way when it agrees to.
    const auto* rtc = peer->webrtc();
    // Both sessions must be resumes of the same device with the same token, and nothing else may
    // be waiting or starting. The older session must not publish yet, so a running share is never
    // replaced this way.
    if (rtc && resume && !published_.approval->has_value() && !shareStart_ && session_ && session_->resume() &&
        !session_->readiness().publishing() && session_->device().id() == device.id() &&
        sameSecret(session_->device().tokenDigest(), device.tokenDigest())) {
        const auto* older = session_->peer()->webrtc();
        if (older && older->canYieldPendingPrimary(*rtc)) stop(texts::share::stalePrimaryRetried, errorCode::network, true);
    }

    // Also catches the case above when the older session did not yield, since session_ is then
    // still set.
    if (session_ || published_.approval->has_value() || shareStart_) {
        fail(peer, texts::share::busy, errorCode::busy);
        return;
    }
    if (startWorkspacePreapprovedShare(peer, device, WorkspacePanel::primary, std::nullopt, resume)) return;
    const auto& approved = device.approvedSource;
    // A remembered source whose display needs approval again does not count by itself; the device
    // may still start if it shares its primary display automatically.
    if ((approved && !approved->needsDisplayReapproval()) || device.automaticallySharesPrimary()) {
        // Set before the coroutine is spawned, because startMayGoOn later requires the starting
        // share to belong to this peer.
        setStartingShare(StartingShare{peer, device.id()});
        peer->deadline(shareLimits::startDeadline);
        spawn(queue_, automaticStart(weak_from_this(), peer, device, resume));
        return;
    }
    if (resume) {
        // A resume never raises a prompt.
        fail(peer, texts::share::resumeNeedsApproval, errorCode::approval);
        return;
    }
    published_.approval = Approval{peer, device.name(), Approval::Share{device}};
    sources_->refresh(true);
    peer->deadline(shareLimits::promptDeadline);
    peer->json({{"type", "pending"}});
    bringToFront();
}

// Lists the sources without holding the Host across the wait.
Task<StartListing> Host::listForStart(std::weak_ptr<Host> weak, bool onScreenWindowsOnly) {
    // Callers tell three outcomes apart: a listing, a failed lookup with lookupFailed set, and any
    // other error with only failure set. Exceptions do not leave the coroutine.
    StartListing result;
    try {
        auto host = weak.lock();
        if (!host) co_return result;
        auto reading = host->sources_->available(onScreenWindowsOnly, std::nullopt);
        host.reset();
        result.listing = co_await std::move(reading);
    } catch (const CaptureSourceLookupError&) {
        result.failure = std::current_exception();
        result.lookupFailed = true;
    } catch (...) {
        result.failure = std::current_exception();
    }
    co_return result;
}

// False has two meanings: a closed peer or a lost starting share ends silently, while a failed
// access check has already answered the peer.
bool Host::startMayGoOn(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device, bool resume) {
    if (peer->closed() || !shareStart_.belongsTo(peer)) return false;
    return checkShareAccess(peer, device, resume);
}

// Everything may have changed during the listing: the viewer, the starting share, access and the
// registry are checked again, in that order, before anything is shared. A viewer that left hears
// nothing.
Task<void> Host::automaticStart(std::weak_ptr<Host> weak, std::shared_ptr<SessionPeer> peer, RegisteredDevice device,
                                bool resume) {
    const auto& approved = device.approvedSource;
    // An approved window may be off screen, so only then does the listing include windows that are
    // not on screen.
    bool window = approved && approved->windowID;
    auto listed = co_await listForStart(weak, !window);
    auto self = weak.lock();
    if (!self) co_return;
    ShareStart::Lease ending{self->shareStart_, peer};
    if (!self->startMayGoOn(peer, device, resume)) co_return;

    // The device passed in is a copy from before the wait. Comparing it with the registry catches
    // an approval that was changed, replaced or withdrawn meanwhile, as well as a display that was
    // retired.
    const auto* current = self->registered(device);
    bool retired = approved && approved->displayUUID && self->workspaceDisplays_.isRetired(*approved->displayUUID);
    if (retired || !current || current->approvedSource != approved ||
        current->allowsAutomaticPrimary != device.allowsAutomaticPrimary) {
        self->fail(peer, texts::share::preapprovalRevoked, errorCode::revoked);
        co_return;
    }

    if (listed.listing) {
        if (auto resolved = self->resolvePrimarySource(device, listed.listing->sources)) {
            std::set<DisplayID> displays;
            for (const auto& source : listed.listing->sources)
                if (auto id = source.displayID()) displays.insert(*id);
            self->localNetwork_->clearTicket();
            SessionStart start{peer, device, resolved->source};
            start.resume = resume;
            start.approvedDisplay = resolved->display;
            start.initialWorkspaceDisplayIDs = std::move(displays);
            self->begin(std::move(start));
            co_return;
        }
    }

    // The first matching case wins, and a failed lookup comes first because it tells nothing about
    // the source. An error of another kind without a current display keeps these defaults.
    const char* message = texts::share::sourceUnknown;
    const char* code = errorCode::source;
    if (listed.lookupFailed) {
        message = texts::share::sourceUnconfirmed;
        // A resume gets the unavailable code only for a display or an automatic primary; an
        // approved window without a display UUID keeps the plain source code.
        if (resume && ((approved && approved->displayUUID) || device.automaticallySharesPrimary())) code = errorCode::sourceUnavailable;
    } else if (approved && self->persistedDisplayIsCurrent(*approved)) {
        message = texts::share::preapprovedDisplayBriefly;
        if (resume) code = errorCode::sourceUnavailable;
    } else if (listed.listing && device.automaticallySharesPrimary()) {
        message = texts::share::noShareableDisplay;
        // For example, a listing that succeeds with nothing to share gives noShareableDisplay when
        // the approved display's UUID finds no display, but the plain source code when it does.
        bool online = approved && approved->displayUUID && self->persistedDisplayID(*approved->displayUUID);
        if (!online) code = errorCode::noShareableDisplay;
    } else if (listed.listing) {
        message = texts::share::checkPreapprovedSource;
    }
    self->fail(peer, message, code);
}

}  // namespace quendrift
