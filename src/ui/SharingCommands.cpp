/*
 * Fills the snapshot from the coordinator's state and carries out what the user pressed on the
 * cards. A call from the GUI enters through CoordinatorSharingActions, which posts it to the
 * coordinator's queue; there a short-lived SharingCommands is built around the located host. Most
 * commands take a new snapshot, work out the same model the card was drawn from and call the host
 * only if the control is still offered. A press based on an outdated card therefore ends without
 * effect instead of acting on changed state.
 */
#include "ui/SharingCommands.hpp"

#include "host/Host.hpp"
#include "host/browser/BrowserBridge.hpp"
#include "ui/DashboardService.hpp"
#include "ui/SharingCards.hpp"

#include <algorithm>

namespace quendrift::ui {

namespace {

// Joins the peer's id, the index of the request's kind and, for a further panel, its number. Peer
// P with kind index 1 and panel 2 gives "P/1/2"; without a peer the key starts with the slash. The
// card carries this text and decide compares it, so both sides must build it here.
std::string requestKey(const Approval& approval) {
    std::string key = approval.peer ? approval.peer->id().uuidString() : std::string();
    key += "/" + std::to_string(approval.kind.index());
    if (auto panel = approval.additionalPanel()) key += "/" + std::to_string(panel->rawValue());
    return key;
}

// The result points into rows, so callers keep the vector in a local variable while they use the
// row.
const SharingRow* findRow(const std::vector<SharingRow>& rows, std::int64_t panel) {
    auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.panel == panel; });
    return found == rows.end() ? nullptr : &*found;
}

}  // namespace

// Completes a snapshot that is already partly filled: the approval, the shared panels and the
// devices must be in it, since this function only adds fields to them. Source choices and
// pre-approvals are appended, so running it twice on one snapshot would list them twice.
void copySharingState(const Host& host, DashboardSnapshot& s) {
    const auto& published = host.published();
    if (const auto& approval = *published.approval) {
        // Relies on the snapshot holding a request whenever the host publishes one; the optional
        // is dereferenced without a test.
        auto& request = *s.approval;
        request.key = requestKey(*approval);
        if (const auto* wide = approval->wideDisplay()) {
            DashboardSnapshot::Request::Wide shown;
            shown.modeLabel = wide->mode.label();
            // Without an existing display existingName stays unset, and that is what makes
            // requestMessage announce a new display.
            if (wide->existing) {
                shown.existingName = wide->existing->name();
                shown.existingModeLabel = wide->existing->mode.label();
            }
            request.wide = std::move(shown);
        }
    }
    // The panel rows' sound flags and whether each may be pre-approved now.
    for (auto& panel : s.sharedPanels) {
        const auto& rows = *published.sharedPanels;
        // Panels are matched by number. One that is no longer published keeps the values the
        // snapshot already had for it.
        auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id.rawValue() == panel.number; });
        if (found == rows.end()) continue;
        panel.appAudioApproved = found->appAudioApproved;
        panel.systemAudioApproved = found->systemAudioApproved;
        panel.usesRememberedAudio = found->usesRememberedAudio;
        panel.canPreapprove = host.canSetWorkspacePreapproval(found->id);
    }
    for (auto& device : s.devices) {
        const auto& devices = *published.devices;
        auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id() == device.id; });
        if (found == devices.end()) continue;
        // The label and the renewal flag are set together, so a device without an approved source
        // keeps both as they were.
        if (found->approvedSource) {
            device.approvedSourceLabel = found->approvedSource->label;
            device.needsDisplayReapproval = found->approvedSource->needsDisplayReapproval();
        }
        device.automaticallySharesPrimary = found->automaticallySharesPrimary();
        if (found->rememberedAudio) device.rememberedAudioLabel = found->rememberedAudio->label();
    }
    for (const auto& source : host.sourceChoices()) s.sourceChoices.push_back({source.id(), host.sourceLabel(source)});
    s.sourceID = *published.sourceID;
    s.sourceListingError = *published.sourceListingError;
    s.rememberedAudioLabel = host.soundApprovals().rememberedAudioApprovalLabel();
    // An empty label counts as no remembered sound. Left in place, it would produce a caption with
    // a gap in it and make requestCardModel drop both sound groups.
    if (s.rememberedAudioLabel && s.rememberedAudioLabel->empty()) s.rememberedAudioLabel.reset();
    s.appAudioName = host.soundApprovals().appAudioApprovalName();
    // An empty name would likewise still open the app sound group, under a caption that names no
    // app.
    if (s.appAudioName && s.appAudioName->empty()) s.appAudioName.reset();
    s.systemAudioAvailable = host.soundApprovals().systemAudioApprovalAvailable();
    s.canRememberApplicationAudio = host.soundApprovals().canRememberApplicationAudio();
    s.canRememberSystemAudio = host.soundApprovals().canRememberSystemAudio();
    if (const auto& ticket = *published.ticket) s.pairingLink = ticket->uri;
    // The id is stored as text, the same form in which revokeWorkspacePreapproval later compares
    // it.
    for (const auto& preapproval : *published.workspacePreapprovals)
        s.workspacePreapprovals.push_back({preapproval.id.uuidString(), preapproval.deviceID, preapproval.panel.label(),
                                           preapproval.sourceLabel, preapproval.isLiveVirtualDisplay()});
}

// Takes a new snapshot on each call. A command that needs both a model and the raw data calls it
// once and keeps the result, so that both describe the same moment.
DashboardSnapshot SharingCommands::now() const { return DashboardService::snapshotOf(host_, nullptr); }

// The key ties the press to one request and the id to one button. What is sent to the host comes
// from the button just worked out, never from the caller, so the GUI cannot ask for a combination
// the card does not offer.
void SharingCommands::decide(const std::string& requestKey, const std::string& buttonID) {
    auto card = requestCardModel(now());
    if (!card || card->key != requestKey) return;  // decided, withdrawn or replaced meanwhile
    const auto* button = card->button(buttonID);
    if (!button || !button->enabled) return;
    const auto& d = button->decision;
    Host::Decision decision;
    decision.allow = d.allow;
    // Translates the card's sound enumeration into the host's by name, so the two need not share
    // an order of values.
    decision.sound = d.sound == RequestDecision::Sound::application ? Host::Decision::Sound::application
                     : d.sound == RequestDecision::Sound::system    ? Host::Decision::Sound::system
                                                                    : Host::Decision::Sound::none;
    decision.automaticPrimary = d.automaticPrimary;
    decision.rememberAudio = d.rememberAudio;
    host_.decide(decision);
}

// An unset id clears the pick and needs only an enabled picker. A given id must also be among the
// current choices, because a window may have closed since the list was drawn.
void SharingCommands::selectSource(const std::optional<std::string>& sourceID) {
    auto snapshot = now();
    if (!sourcePickerModel(snapshot).enabled) return;
    if (sourceID) {
        const auto& choices = snapshot.sourceChoices;
        if (std::none_of(choices.begin(), choices.end(), [&](const auto& c) { return c.id == *sourceID; })) return;
    }
    host_.sources().select(sourceID);
}

void SharingCommands::refreshSources() {
    if (sourcePickerModel(now()).enabled) host_.sources().refresh();
}

// Like the three panel commands after it, this looks the number up in the current rows before
// make's result is dereferenced. A number without a row never reaches the host.
void SharingCommands::stopAppAudio(std::int64_t panel) {
    auto rows = sharingRows(now());
    const auto* row = findRow(rows, panel);
    if (row && row->soundButton) host_.stopAppAudio(*WorkspacePanel::make(panel));
}

// Two conditions apply: the panel must be publishing, which shows the button, and no browser guest
// may hold a scope, which enables it.
void SharingCommands::previewBrowserPanel(std::int64_t panel) {
    auto rows = sharingRows(now());
    const auto* row = findRow(rows, panel);
    if (row && row->browserButton && row->browserEnabled) host_.browserBridge().preview(*WorkspacePanel::make(panel));
}

void SharingCommands::setWorkspacePreapproval(std::int64_t panel) {
    auto rows = sharingRows(now());
    const auto* row = findRow(rows, panel);
    if (row && row->preapproveButton) host_.setWorkspacePreapproval(*WorkspacePanel::make(panel));
}

// The row of panel 1 has no stop button, so a call with 1 does nothing here.
void SharingCommands::stopPanel(std::int64_t panel) {
    auto rows = sharingRows(now());
    const auto* row = findRow(rows, panel);
    if (row && row->stopButton) host_.stopPanel(*WorkspacePanel::make(panel));
}

// The copied argument affects only the button text, so false is as good as true for this test.
void SharingCommands::createTicket() {
    if (pairingAreaModel(now(), false).createEnabled) host_.localNetwork().createTicket(false);
}

// Passed on without working out a card; no enabled state stands in the way of clearing.
void SharingCommands::clearTicket() { host_.localNetwork().clearTicket(); }

void SharingCommands::setPreapproval(const std::string& deviceID, bool enable) {
    auto snapshot = now();
    auto blocks = deviceBlocks(snapshot);
    auto block = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.id == deviceID; });
    if (block == blocks.end()) return;
    // Turning on needs a visible and enabled button, which implies a picked source and no running
    // share. Turning off needs only the revoke button, so it also works while sharing.
    if (enable ? !(block->preapproveText && block->preapproveEnabled) : !block->revokeButton) return;
    // The block holds only texts and flags, while the host wants its own device record, so the id
    // is looked up once more in the published list.
    const auto& devices = *host_.published().devices;
    auto device = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id() == deviceID; });
    if (device != devices.end()) host_.setPreapproval(*device, enable);
}

// Checks the published device directly instead of its block. An unknown device, or one with no
// remembered sound, is left alone.
void SharingCommands::revokeRememberedAudio(const std::string& deviceID) {
    const auto& devices = *host_.published().devices;
    auto device = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id() == deviceID; });
    if (device != devices.end() && device->rememberedAudio) host_.soundApprovals().revokeRememberedAudio(*device);
}

void SharingCommands::revokeWorkspacePreapproval(const std::string& preapprovalID) {
    const auto& preapprovals = *host_.published().workspacePreapprovals;
    auto found = std::find_if(preapprovals.begin(), preapprovals.end(),
                              [&](const auto& p) { return p.id.uuidString() == preapprovalID; });
    if (found == preapprovals.end()) return;
    auto preapproval = *found;  // the revocation changes the list it came from
    host_.revokeWorkspacePreapproval(preapproval);
}

// The job holds its own copy of locate_ and does not refer to this object, so it can still run
// after the object is gone. The shared pointer keeps the host alive until the command returns. The
// body can stay in this source file because run is private and used only here.
template <class Fn>
void CoordinatorSharingActions::run(Fn fn) {
    queue_.post([locate = locate_, fn = std::move(fn)] {
        if (auto host = locate()) {
            SharingCommands commands(*host);
            fn(commands);
        }
    });
}

// The strings are captured by value, since the job may run after the caller's arguments have gone.
// The other forwarding methods copy their arguments for the same reason.
void CoordinatorSharingActions::decide(const std::string& requestKey, const std::string& buttonID) {
    run([requestKey, buttonID](SharingCommands& c) { c.decide(requestKey, buttonID); });
}
void CoordinatorSharingActions::selectSource(const std::optional<std::string>& sourceID) {
    run([sourceID](SharingCommands& c) { c.selectSource(sourceID); });
}
void CoordinatorSharingActions::refreshSources() {
    run([](SharingCommands& c) { c.refreshSources(); });
}
void CoordinatorSharingActions::stopAppAudio(std::int64_t panel) {
    run([panel](SharingCommands& c) { c.stopAppAudio(panel); });
}
void CoordinatorSharingActions::previewBrowserPanel(std::int64_t panel) {
    run([panel](SharingCommands& c) { c.previewBrowserPanel(panel); });
}
void CoordinatorSharingActions::setWorkspacePreapproval(std::int64_t panel) {
    run([panel](SharingCommands& c) { c.setWorkspacePreapproval(panel); });
}
void CoordinatorSharingActions::stopPanel(std::int64_t panel) {
    run([panel](SharingCommands& c) { c.stopPanel(panel); });
}
void CoordinatorSharingActions::createTicket() {
    run([](SharingCommands& c) { c.createTicket(); });
}
void CoordinatorSharingActions::clearTicket() {
    run([](SharingCommands& c) { c.clearTicket(); });
}
// Carries the wanted state rather than a toggle, so a repeated press cannot reverse the first one.
void CoordinatorSharingActions::setPreapproval(const std::string& deviceID, bool enable) {
    run([deviceID, enable](SharingCommands& c) { c.setPreapproval(deviceID, enable); });
}
void CoordinatorSharingActions::revokeRememberedAudio(const std::string& deviceID) {
    run([deviceID](SharingCommands& c) { c.revokeRememberedAudio(deviceID); });
}
void CoordinatorSharingActions::revokeWorkspacePreapproval(const std::string& preapprovalID) {
    run([preapprovalID](SharingCommands& c) { c.revokeWorkspacePreapproval(preapprovalID); });
}

}  // namespace quendrift::ui
