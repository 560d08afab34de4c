/*
 * Turns one DashboardSnapshot into plain value models that tell the cards which texts to show,
 * which buttons exist and which are enabled. Each function reads the snapshot it is given, changes
 * nothing in it and keeps nothing between calls, so equal snapshots give equal models.
 * SharingCommands runs the same functions on a fresh snapshot before it acts, which makes the
 * conditions here the rules for acting as well as for display. The button ids and the decisions
 * stored beside them tie the two sides together: a pressed id is looked up again and its stored
 * decision is carried out.
 */
#include "ui/SharingCards.hpp"

#include "ui/DashboardTexts.hpp"
#include "ui/SharingTexts.hpp"

#include <algorithm>

namespace quendrift::ui {

namespace t = texts::sharing;

namespace {

using Kind = DashboardSnapshot::Request::Kind;
using Sound = RequestDecision::Sound;

// The switch has no default, so a compiler can warn when a new kind is added without a title. The
// return after it covers a value outside the named kinds.
std::string requestTitle(const DashboardSnapshot::Request& request) {
    switch (request.kind) {
    case Kind::pairing: return texts::ui::pairingRequest;
    case Kind::additionalPanel: return request.panelLabel + texts::ui::panelRequestSuffix;
    case Kind::share: return texts::ui::shareRequest;
    }
    return texts::ui::shareRequest;
}

// The order of the tests matters. Pairing comes first, then the wide display, and only then the
// further panel, so a wide request for a further panel is worded as a wide one.
std::string requestMessage(const DashboardSnapshot::Request& request) {
    const auto& name = request.name;
    if (request.kind == Kind::pairing) return name + t::pairingMessageSuffix;
    if (request.wide) {
        const auto& wide = *request.wide;
        if (!wide.existingName) return wide.modeLabel + t::wideNewMiddle + name + t::wideFullControlSuffix;
        // An existing display that keeps its mode is only named, with the mode in brackets. If the
        // labels differ, the text announces the change: display Desk going from mode A to mode B
        // for device Pad reads "Desk을 A에서 B로 바꾸고 Pad에 …".
        if (wide.existingModeLabel == wide.modeLabel)
            return name + t::wideExistingPrefix + *wide.existingName + t::wideExistingOpen + wide.modeLabel +
                   t::wideExistingClose;
        return *wide.existingName + t::wideChangeFrom + wide.existingModeLabel + t::wideChangeTo + wide.modeLabel +
               t::wideChangeThen + name + t::wideFullControlSuffix;
    }
    if (request.kind == Kind::additionalPanel) return name + t::additionalMiddle + request.panelLabel + t::additionalSuffix;
    return name + t::primarySuffix;
}

}  // namespace

// Searches the decisions first, then the app sound group, then the system sound group, and returns
// the first match. The pointer leads into this model, so it must not outlive the model or a change
// to its lists.
const RequestButton* RequestCardModel::button(const std::string& id) const {
    for (const auto* list : {&decisions, appSound ? &appSound->buttons : nullptr,
                             systemSound ? &systemSound->buttons : nullptr}) {
        if (!list) continue;
        for (const auto& b : *list)
            if (b.id == id) return &b;
    }
    return nullptr;
}

// A missing approve button and a disabled one both give false.
bool RequestCardModel::returnApproves() const {
    const auto* approve = button("approve");
    return approve && approve->enabled;
}

// No pending request means no card. The decision list is built in a fixed order: deny, then
// registerOnly for a pairing, then approve, which has to stay last.
std::optional<RequestCardModel> requestCardModel(const DashboardSnapshot& s) {
    if (!s.approval) return std::nullopt;
    const auto& request = *s.approval;
    const bool pairing = request.kind == Kind::pairing;
    // Sharing hands over both picture and control, so one missing permission is enough to disable
    // each button that depends on this.
    const bool permitted = s.captureAllowed && s.inputAllowed;

    RequestCardModel model;
    model.key = request.key;
    model.title = requestTitle(request);
    model.message = requestMessage(request);
    if (pairing) model.pairingCaption = t::pairingCaption;
    if (s.rememberedAudioLabel) model.rememberedCaption = t::rememberedPrefix + *s.rememberedAudioLabel + t::rememberedSuffix;

    model.decisions.push_back({"deny", t::deny, true, {}});
    // Allows the registration but leaves automaticPrimary false; that flag is the only difference
    // from the decision of a pairing's approve button.
    if (pairing) model.decisions.push_back({"registerOnly", t::registerOnly, true, {.allow = true}});
    // A pairing needs nothing picked; a wide display brings its own source; any other request shares
    // the picked source.
    bool approveEnabled = pairing ? true : request.wide ? permitted : (s.sourceID.has_value() && permitted);
    model.decisions.push_back({"approve", pairing ? t::registerAndConnect : t::approveShare, approveEnabled,
                               {.allow = true, .automaticPrimary = pairing}});

    // With a remembered approval the remembered sound goes with the share: no choice to offer.
    if (!s.rememberedAudioLabel) {
        // The remember button carries the same sound as the share button above it and adds
        // rememberAudio. It exists only if the snapshot says this sound can be remembered, and the
        // same permission enables both.
        if (s.appAudioName) {
            SoundGroup group{*s.appAudioName + t::appSoundCaptionSuffix, {}};
            group.buttons.push_back({"shareAppSound", t::shareWithAppSound, permitted,
                                     {.allow = true, .sound = Sound::application}});
            if (s.canRememberApplicationAudio)
                group.buttons.push_back({"rememberAppSound", t::rememberAppSound, permitted,
                                         {.allow = true, .sound = Sound::application, .rememberAudio = true}});
            model.appSound = std::move(group);
        }
        if (s.systemAudioAvailable) {
            SoundGroup group{t::systemSoundCaption, {}};
            group.buttons.push_back(
                {"shareSystemSound", t::shareWithSystemSound, permitted, {.allow = true, .sound = Sound::system}});
            if (s.canRememberSystemAudio)
                group.buttons.push_back({"rememberSystemSound", t::rememberSystemSound, permitted,
                                         {.allow = true, .sound = Sound::system, .rememberAudio = true}});
            model.systemSound = std::move(group);
        }
    }
    return model;
}

SourcePickerModel sourcePickerModel(const DashboardSnapshot& s) {
    SourcePickerModel model;
    // The placeholder takes index 0, which is also the initial value of selected. A pick missing
    // from the choices therefore falls back to the placeholder.
    model.items.push_back({std::nullopt, t::pickerPlaceholder});
    for (const auto& source : s.sourceChoices) {
        // The size before the push is the index the entry is about to get. With the placeholder
        // and one choice already in the list, a matching second choice gives selected = 2.
        if (s.sourceID == source.id) model.selected = static_cast<int>(model.items.size());
        model.items.push_back({source.id, source.label});
    }
    // While a viewer is served the pick matters only for a further panel's request.
    bool forFurtherPanel = s.approval && s.approval->kind == Kind::additionalPanel;
    model.enabled = s.captureAllowed && (!s.sharingName || forFurtherPanel);
    // A listing error is passed on only while capture is allowed; without that permission the
    // picker is disabled and shows no error.
    if (s.sourceListingError && s.captureAllowed) model.error = *s.sourceListingError;
    return model;
}

// The remembered flag wins over the system flag, so a remembered approval of the system sound gets
// the remembered title. The panel label is used only when neither flag is set.
std::string soundButtonTitle(const std::string& panelLabel, bool systemAudio, bool rememberedAudio) {
    if (rememberedAudio) return t::stopRememberedSound;
    if (systemAudio) return t::stopSystemSound;
    return panelLabel + t::stopAppSoundSuffix;
}

// Returns no rows while sharingName is unset, even if the snapshot still lists panels.
std::vector<SharingRow> sharingRows(const DashboardSnapshot& s) {
    std::vector<SharingRow> rows;
    if (!s.sharingName) return rows;
    for (const auto& panel : s.sharedPanels) {
        SharingRow row;
        row.panel = panel.number;
        row.text = panel.label + t::panelSeparator + panel.sourceLabel;
        row.status = panel.publishing ? t::publishing : t::connecting;
        // The system flag counts only together with the app audio flag, which also decides whether
        // the sound button shows. A panel with just systemAudioApproved set gets neither the text
        // nor the button.
        row.systemSoundText = panel.appAudioApproved && panel.systemAudioApproved;
        row.soundButton = panel.appAudioApproved;
        if (row.soundButton)
            row.soundTitle = soundButtonTitle(panel.label, panel.systemAudioApproved, panel.usesRememberedAudio);
        row.browserButton = panel.publishing;
        row.browserEnabled = !s.guest.scope;  // one panel at a time for a browser guest
        row.browserLabel = panel.label + t::browserShareSuffix;
        row.preapproveButton = panel.canPreapprove;
        row.preapproveLabel = panel.label + t::preapprovePanelSuffix;
        row.stopButton = panel.number != 1;  // the first panel ends from the header
        row.stopLabel = panel.label + t::stopPanelSuffix;
        rows.push_back(std::move(row));
    }
    return rows;
}

// A ticket can be created only while the host listens, no request waits for an answer and nothing
// is being shared. The copied flag changes the button text and nothing else.
PairingAreaModel pairingAreaModel(const DashboardSnapshot& s, bool copied) {
    PairingAreaModel model;
    model.link = s.pairingLink;
    model.copyText = copied ? t::copied : t::copyLink;
    model.createEnabled = s.listening && !s.approval && !s.sharingName;
    if (!s.setup.address.empty()) model.addressLine = s.setup.address + ":" + std::to_string(s.setup.port);
    return model;
}

std::vector<DeviceBlockModel> deviceBlocks(const DashboardSnapshot& s) {
    std::vector<DeviceBlockModel> blocks;
    for (const auto& device : s.devices) {
        DeviceBlockModel block;
        block.id = device.id;
        block.name = device.name;
        const auto& approved = device.approvedSourceLabel;
        // The pre-approve button shows for a device with no approved source, or with one that
        // needs renewal. A valid approval leaves the text unset, which hides the button and also
        // makes SharingCommands refuse to enable it.
        if (!approved || device.needsDisplayReapproval) {
            block.preapproveText = approved ? t::repreapproveSelected : t::preapproveSelected;
            block.preapproveEnabled = s.sourceID.has_value() && !s.sharingName;
        }
        block.revokeButton = approved.has_value() || device.automaticallySharesPrimary;
        // The status has four forms: automatic with a preferred source, automatic with the main
        // screen, approved or in need of renewal, and unset when neither applies. The std::string
        // wrapper is needed because two character pointers cannot be joined with +.
        if (device.automaticallySharesPrimary)
            block.status = approved ? t::automaticPrefix + *approved + t::automaticPreferredSuffix
                                    : std::string(t::automaticPrefix) + t::automaticMainScreen;
        else if (approved)
            block.status = (device.needsDisplayReapproval ? t::needsReapprovalPrefix : t::approvedPrefix) + *approved;
        if (device.rememberedAudioLabel) block.rememberedText = t::autoplayPrefix + *device.rememberedAudioLabel;
        for (const auto& preapproval : s.workspacePreapprovals) {
            // The pre-approvals of all devices share one list, so each block keeps only those with
            // its own device id. Their order in the snapshot is preserved.
            if (preapproval.deviceID != device.id) continue;
            block.panels.push_back({preapproval.id, preapproval.panelLabel + t::panelSeparator + preapproval.sourceLabel,
                                    !preapproval.liveVirtualDisplay, preapproval.panelLabel + t::revokePanelSuffix});
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

std::vector<std::string> sharingSymbols() { return {"arrow.clockwise", "speaker.wave.2", "smartphone"}; }

}  // namespace quendrift::ui
