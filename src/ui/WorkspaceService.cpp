/*
 * Carries out the workspace card's jobs on the coordinator's queue: adding, changing, retrying,
 * saving, restoring and removing virtual displays. Each request first asks busy(), so one job
 * excludes the others. Longer jobs set a handle or flag, spawn a coroutine and announce the
 * change; the coroutine leaves its outcome in notice_ or error_, clears its marker and announces
 * again. snapshot() copies this state, with the workspace's displays, into a plain value for the
 * card. The marker has to be cleared on every way out, or the card stays busy.
 */
#include "ui/WorkspaceService.hpp"

#include "core/QuendriftError.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "ui/WorkspaceTexts.hpp"
#include "windows/WorkspaceWindowRecovery.hpp"

#include <algorithm>

namespace quendrift::ui {

namespace t = texts::workspace;
using Kind = WorkspaceSnapshot::Notice::Kind;

std::shared_ptr<WorkspaceCardService> WorkspaceCardService::make(
    MainQueue& queue, std::shared_ptr<VirtualDisplayWorkspace> workspace,
    std::shared_ptr<windows::WorkspaceWindowRecovery> windowRecovery, Coordinator coordinator) {
    // Built with a null window recovery and given the real one afterwards: the subscription needs
    // weak_from_this(), which is still empty while the constructor runs.
    auto service = std::shared_ptr<WorkspaceCardService>(
        new WorkspaceCardService(queue, std::move(workspace), nullptr, std::move(coordinator)));
    service->setWindowRecovery(std::move(windowRecovery));
    return service;
}

WorkspaceCardService::WorkspaceCardService(MainQueue& queue, std::shared_ptr<VirtualDisplayWorkspace> workspace,
                                           std::shared_ptr<windows::WorkspaceWindowRecovery> windowRecovery,
                                           Coordinator coordinator)
    : queue_(queue), workspace_(std::move(workspace)), coordinator_(std::move(coordinator)) {
    // Stores the pointer without observing it; only setWindowRecovery() subscribes.
    windowRecovery_ = std::move(windowRecovery);
}

void WorkspaceCardService::setWindowRecovery(std::shared_ptr<windows::WorkspaceWindowRecovery> recovery) {
    windowRecovery_ = std::move(recovery);
    // The former subscription goes before the null check, so taking the recovery away also ends
    // the observing.
    windowRecoveryChanges_ = {};
    if (!windowRecovery_) return;
    // Its busy state is part of the card's busy rule.
    std::weak_ptr<WorkspaceCardService> weak = weak_from_this();
    windowRecoveryChanges_ = windowRecovery_->changes().observe([weak] {
        if (auto self = weak.lock()) self->changed();
    });
}

bool WorkspaceCardService::busy() const {
    // Handles count as busy until their coroutine assigns an empty one, so a cancelled job still
    // blocks others while it winds down. Work outside this class counts too: a window job, window
    // recovery itself and a wide display being resized. A missing callback or object counts as not
    // busy.
    return addition_ || saving_ || restoration_ || removal_ ||
           (coordinator_.windowJobRunning && coordinator_.windowJobRunning()) ||
           (windowRecovery_ && *windowRecovery_->isBusy()) || (workspace_ && workspace_->isResizingWide());
}

WorkspaceSnapshot WorkspaceCardService::snapshot(const std::optional<displays::WorkspacePhysicalDisplay>& physical) const {
    WorkspaceSnapshot s;
    s.physical = physical;
    // Without a workspace the card is unsupported and its display rows stay empty, but errors and
    // notices are still copied.
    s.supported = workspace_ && workspace_->isSupported();
    if (workspace_) {
        for (const auto& d : workspace_->displays()) {
            WorkspaceSnapshot::Row row;
            row.id = d.id.uuidString();
            row.name = d.name();
            row.mode = d.mode;
            row.available = d.available;
            row.width = d.bounds.size.width;
            row.height = d.bounds.size.height;
            row.pixelWidth = d.pixelWidth;
            row.pixelHeight = d.pixelHeight;
            row.refreshRate = d.refreshRate;
            row.mirrored = d.isMirrored;
            row.confirmationFailed = d.confirmationFailed;
            // Sharing is asked by the system's display ID, while the row itself is identified by
            // the UUID. Without the callback no row counts as shared.
            row.shared = coordinator_.isSharing && coordinator_.isSharing(d.displayID);
            s.displays.push_back(std::move(row));
        }
        if (const auto& profile = workspace_->savedProfile()) {
            s.savedSlots = std::int64_t(profile->slots.size());
            // A profile may hold modes without a layout, so the number of slots and the presence
            // of a layout are reported separately.
            s.savedLayout = profile->layout.has_value();
        }
        s.resizingWide = workspace_->isResizingWide();
    }
    s.windowRecoveryWork = coordinator_.windowJobRunning && coordinator_.windowJobRunning();
    s.windowRecoveryBusy = windowRecovery_ && *windowRecovery_->isBusy();
    s.error = error_;
    if (notice_) {
        WorkspaceSnapshot::Notice notice{notice_->kind, notice_->text, notice_->confirmed, notice_->unconfirmed};
        // Follows the restored displays' confirmation each time the card is drawn.
        if (notice_->kind == Kind::modeRestore && workspace_)
            notice.text = displays::ModeRestoreStatus(notice_->restored, workspace_->displays()).text();
        s.notice = std::move(notice);
    }
    s.adding = static_cast<bool>(addition_);
    s.additionStatus = additionStatus_;
    s.cancellingAddition = cancellingAddition_;
    s.saving = saving_;
    s.restoring = static_cast<bool>(restoration_);
    s.cancellingRestoration = cancellingRestoration_;
    s.removing = static_cast<bool>(removal_);
    s.layoutRestoreFailed = layoutRestoreFailed_;
    return s;
}

void WorkspaceCardService::clearWindowMarks() {
    if (windowRecovery_) windowRecovery_->clear();
}

// Replaces whatever notice was there, with no restored IDs and zero counts; error_ is not touched.
void WorkspaceCardService::setMessage(std::string text) { notice_ = Notice{Kind::message, std::move(text), {}, 0, 0}; }

// ---- Addition -------------------------------------------------------------------------------------

namespace {

// A free coroutine with parameters by value: they are copied into its frame and stay valid across
// the await. Captures of a coroutine lambda would live in the lambda object instead.
Task<void> addOne(std::shared_ptr<VirtualDisplayWorkspace> workspace, VirtualDisplayWorkspaceTypes::Mode mode,
                  std::shared_ptr<bool> allocated) {
    // Sets the flag as soon as a display is allocated, so it stays true even if the confirmation
    // that follows fails.
    std::function<void(platform::DisplayID)> didAllocate = [allocated](platform::DisplayID) { *allocated = true; };
    auto addition = workspace->addConfirmed(mode, false, nullptr, nullptr, std::move(didAllocate));
    co_await std::move(addition);
}

}  // namespace

void WorkspaceCardService::addDisplays(std::int64_t count, Mode mode) {
    // A negative count is refused, while 0 passes and still runs a batch.
    if (busy() || !workspace_ || count < 0) return;
    notice_.reset();
    error_.reset();
    // Set before the announcement, so the first snapshot of the job already has a status to show.
    additionStatus_ = displays::AdditionBatchStatus(count);
    addition_ = spawn(queue_, runAddition(shared_from_this(), count, mode));
    changed();
}

Task<void> WorkspaceCardService::runAddition(std::shared_ptr<WorkspaceCardService> self, std::int64_t count, Mode mode) {
    // Window recovery prepares before the first display is added and is finished once after the
    // whole batch, not once per display.
    if (self->windowRecovery_) co_await self->windowRecovery_->prepare();
    // Shared by all additions of the batch: one allocation among several is enough to make it
    // true.
    auto allocated = std::make_shared<bool>(false);
    auto workspace = self->workspace_;
    // The reporter holds the service weakly and does nothing once it is gone.
    std::weak_ptr<WorkspaceCardService> weak = self;
    std::function<void(const displays::AdditionBatchStatus&)> report = [weak](const displays::AdditionBatchStatus& reported) {
        if (auto me = weak.lock()) {
            me->additionStatus_ = reported;
            me->changed();
        }
    };
    std::function<Task<void>()> addNext = [workspace, mode, allocated] { return addOne(workspace, mode, allocated); };
    auto batch = VirtualDisplayWorkspace::addBatch(count, std::move(report), std::move(addNext));
    auto result = co_await std::move(batch);
    const auto& status = result.first;
    const auto& error = result.second;
    // Called whether the batch succeeded, failed or was cancelled, and told whether any display
    // was allocated on the way.
    if (self->windowRecovery_) co_await self->windowRecovery_->finish(*allocated);
    std::string final = status.text(true);
    if (!error) {
        self->setMessage(final);
    } else {
        // The batch returns its failure as a value, so it is rethrown here just to learn its type.
        // Cancellation becomes a notice and anything else an error. Both keep the batch's final
        // text on a second line, because some displays may have been added before the stop.
        bool cancelled = false;
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
        }
        if (cancelled)
            self->setMessage(std::string(t::additionCancelled) + "\n" + final);
        else
            self->error_ = localizedDescription(error) + "\n" + final;
    }
    // Cleared together before the announcement, so a snapshot taken in response no longer shows
    // the addition.
    self->addition_ = {};
    self->additionStatus_.reset();
    self->cancellingAddition_ = false;
    self->changed();
}

void WorkspaceCardService::cancelAddition() {
    // A second press while the first is taking effect changes nothing. The flag is reset by the
    // coroutine's end, not here.
    if (!addition_ || cancellingAddition_) return;
    cancellingAddition_ = true;
    addition_.cancel();
    changed();
}

// ---- Mode change and retry ------------------------------------------------------------------------

void WorkspaceCardService::updateDisplay(const std::string& id, Mode mode) {
    if (busy() || !workspace_) return;
    auto uuid = Uuid::parse(id);
    // An ID that does not parse is dropped silently, before the notice is cleared.
    if (!uuid) return;
    notice_.reset();
    // The list is read anew, so the checks below do not rest on a row that is out of date.
    workspace_->refresh();
    const auto& rows = workspace_->displays();
    auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& d) { return d.id == *uuid; });
    if (found == rows.end()) return changed();
    // A copy, because later refreshes may change the list that the iterator points into; it also
    // serves as the "before" state in the failure branch.
    auto current = *found;
    // Nothing is done for an unavailable display, for the mode it already has, or for a wide
    // display that is being shared. Only the current mode is tested for wide, so a shared display
    // in another mode can go on.
    if (!current.available || current.mode == mode ||
        (current.mode.isWide() && coordinator_.isSharing && coordinator_.isSharing(current.displayID)))
        return changed();
    // Done only once a change is really going ahead, so a refused request keeps the marks.
    clearWindowMarks();
    try {
        // The coordinator is told before the display changes. If it throws, the update is not
        // tried and the display keeps its mode.
        if (coordinator_.displayWillDisappear) coordinator_.displayWillDisappear(current.displayID);
    } catch (...) {
        error_ = localizedDescription(std::current_exception());
        return changed();
    }
    try {
        workspace_->update(current.id, mode);
        if (coordinator_.refreshSources) coordinator_.refreshSources();
        error_.reset();
    } catch (...) {
        auto failure = std::current_exception();
        workspace_->refresh();
        // The display is as it was: the coordinator may share it again.
        auto after = std::find_if(workspace_->displays().begin(), workspace_->displays().end(),
                                  [&](const auto& d) { return d.displayID == current.displayID; });
        // Only a display equal to the earlier copy in every compared field is announced as back;
        // one that is gone or altered is not.
        if (after != workspace_->displays().end() && *after == current && coordinator_.displayDidAppear)
            coordinator_.displayDidAppear(current.displayID);
        error_ = localizedDescription(failure);
    }
    changed();
}

void WorkspaceCardService::retryConfirmation(const std::string& id) {
    if (busy() || !workspace_) return;
    auto uuid = Uuid::parse(id);
    if (!uuid) return;
    clearWindowMarks();
    // Only a plain message is dropped. A mode-restore notice stays, since its text follows the
    // confirmation being retried here.
    if (notice_ && notice_->kind == Kind::message) notice_.reset();
    try {
        workspace_->retryConfirmation(*uuid);
        error_.reset();
    } catch (...) {
        error_ = localizedDescription(std::current_exception());
    }
    changed();
}

// ---- Saved profile --------------------------------------------------------------------------------

void WorkspaceCardService::saveProfile() {
    if (busy() || !workspace_) return;
    // A save has no cancel request, so a flag marks it as running instead of a kept handle.
    saving_ = true;
    error_.reset();
    notice_.reset();
    spawn(queue_, runSave(shared_from_this()));
    changed();
}

Task<void> WorkspaceCardService::runSave(std::shared_ptr<WorkspaceCardService> self) {
    try {
        auto save = self->workspace_->saveProfile();
        auto outcome = co_await std::move(save);
        // A successful save of any outcome clears the mark of an earlier failed layout
        // restoration.
        self->layoutRestoreFailed_ = false;
        switch (outcome) {
        case displays::ProfileSaveOutcome::layoutSaved: self->setMessage(t::layoutSaved); break;
        case displays::ProfileSaveOutcome::modesSaved: self->setMessage(t::modesSaved); break;
        case displays::ProfileSaveOutcome::previousLayoutKept: self->setMessage(t::previousLayoutKept); break;
        }
    } catch (...) {
        self->error_ = localizedDescription(std::current_exception());
    }
    // Reached after success and failure alike, since the handler above catches everything.
    self->saving_ = false;
    self->changed();
}

void WorkspaceCardService::restoreProfile(bool placingDisplays) {
    if (busy() || !workspace_) return;
    clearWindowMarks();
    const auto& profile = workspace_->savedProfile();
    // Decided before the job starts, from the profile as it is now. A request for modes only, or a
    // profile without a layout, expects none, and a failure then does not count as a failed
    // layout.
    bool expectLayout = placingDisplays && profile && profile->layout.has_value();
    notice_.reset();
    error_.reset();
    restoration_ = spawn(queue_, runRestore(shared_from_this(), placingDisplays, expectLayout));
    changed();
}

Task<void> WorkspaceCardService::runRestore(std::shared_ptr<WorkspaceCardService> self, bool placingDisplays,
                                            bool expectLayout) {
    try {
        auto restore = self->workspace_->restoreSavedProfile(placingDisplays);
        auto created = co_await std::move(restore);
        self->layoutRestoreFailed_ = false;
        if (expectLayout) {
            self->setMessage(t::layoutRestored);
        } else {
            // Only the IDs are kept. With three displays created, the notice holds three IDs and
            // no text, and snapshot() words it.
            Notice notice{Kind::modeRestore, {}, {}, 0, 0};
            for (const auto& d : created) notice.restored.insert(d.id);
            self->notice_ = std::move(notice);
        }
    } catch (const CancellationError&) {
        // Cancelling is not a layout failure: layoutRestoreFailed_ keeps its earlier value and no
        // error is set.
        self->setMessage(t::restoreCancelled);
    } catch (const VirtualDisplayWorkspace::Failure& failure) {
        if (expectLayout) self->layoutRestoreFailed_ = true;
        using F = VirtualDisplayWorkspace::Failure::Kind;
        // Two kinds of failure, a changed primary display and a changed existing one, share one
        // text of the card's own; the others use their own description.
        self->error_ = failure.kind() == F::changedPrimaryDisplay || failure.kind() == F::changedExistingDisplay
                           ? std::string(t::restoreChangedDisplays)
                           : localizedDescription(failure);
    } catch (...) {
        if (expectLayout) self->layoutRestoreFailed_ = true;
        self->error_ = localizedDescription(std::current_exception());
    }
    // The handle and the cancelling flag go together, so the next restoration does not start out
    // as already being cancelled.
    self->restoration_ = {};
    self->cancellingRestoration_ = false;
    self->changed();
}

void WorkspaceCardService::cancelRestoration() {
    if (!restoration_ || cancellingRestoration_) return;
    cancellingRestoration_ = true;
    restoration_.cancel();
    changed();
}

// ---- Removal --------------------------------------------------------------------------------------

void WorkspaceCardService::removeDisplays(const std::vector<std::string>& ids) {
    if (!workspace_) return;
    if (busy()) {
        // The user confirmed the removal; doing nothing without a word would look like it failed silently.
        setMessage(t::removalBusy);
        return changed();
    }
    std::vector<Uuid> uuids;
    for (const auto& text : ids) {
        auto id = Uuid::parse(text);
        // IDs that do not parse or are no longer in the workspace are skipped, so one stale entry
        // does not stop the removal of the rest.
        if (!id) continue;
        const auto& rows = workspace_->displays();
        if (std::any_of(rows.begin(), rows.end(), [&](const auto& d) { return d.id == *id; })) uuids.push_back(*id);
    }
    // With nothing left to remove, the marks, the notice and the error stay as they were.
    if (uuids.empty()) return;
    clearWindowMarks();
    error_.reset();
    notice_.reset();
    removal_ = spawn(queue_, runRemoval(shared_from_this(), std::move(uuids)));
    changed();
}

Task<void> WorkspaceCardService::runRemoval(std::shared_ptr<WorkspaceCardService> self, std::vector<Uuid> ids) {
    // Copied out of the service, so the callback handed to the workspace owns what it calls. The
    // wrapper tests it, because calling an empty std::function throws.
    auto willDisappear = self->coordinator_.displayWillDisappear;
    std::function<void(DisplayID)> beforeRelease = [willDisappear](DisplayID display) {
        if (willDisappear) willDisappear(display);
    };
    auto workspace = self->workspace_;
    auto removal = workspace->removeAndConfirm(std::move(ids), std::move(beforeRelease));
    try {
        auto outcome = co_await std::move(removal);
        // Counts and error are handled separately, as a removal can succeed in part: with two
        // confirmed and an error on a third, the card gets both a notice and an error. With both
        // counts at zero no notice is made.
        if (outcome.confirmed > 0 || outcome.unconfirmed > 0)
            self->notice_ = Notice{Kind::removedDisplays, {}, {}, outcome.confirmed, outcome.unconfirmed};
        if (outcome.error)
            self->error_ = localizedDescription(outcome.error);
        else
            self->error_.reset();
        // The sources are refreshed only when no removal is left unconfirmed; a single unconfirmed
        // display holds it back, even if others were confirmed.
        if (outcome.unconfirmed == 0 && self->coordinator_.refreshSources) self->coordinator_.refreshSources();
    } catch (...) {
        self->error_ = localizedDescription(std::current_exception());
    }
    // Ends the busy state before the announcement, so the card's next snapshot can offer its
    // controls again.
    self->removal_ = {};
    self->changed();
}

}  // namespace quendrift::ui
