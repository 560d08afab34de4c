/*
 * Turns the shell's snapshots into card models for QML, and presses on those cards into
 * SharingActions. follow() derives five models from the current snapshot and signals those that
 * differ; the getters rebuild their maps and lists from the stored models. A press is checked
 * against the same models and dropped when they do not offer it, so they decide both what is drawn
 * and what is accepted. Apart from copied_, a press changes no state here: its effect shows once a
 * later snapshot arrives.
 */
#include "ui/SharingBridge.hpp"

#include "ui/DashboardBridge.hpp"
#include "ui/SharingTexts.hpp"

#include <algorithm>

namespace quendrift::ui {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
// None becomes an empty string, so the maps carry a flag where the difference matters, such as
// `qr` beside `link`.
QString q(const std::optional<std::string>& text) { return text ? q(*text) : QString(); }

QVariantList buttons(const std::vector<RequestButton>& list) {
    QVariantList out;
    for (const auto& b : list) out.append(QVariantMap{{"id", q(b.id)}, {"text", q(b.text)}, {"enabled", b.enabled}});
    return out;
}

}  // namespace

// The shell and the actions are held by reference, so both must outlive their use here. An empty
// copySecret is allowed; copying then does nothing.
SharingBridge::SharingBridge(DashboardBridge& shell, SharingActions& actions, CopySecret copySecret)
    : QObject(&shell), shell_(shell), actions_(actions), copySecret_(std::move(copySecret)) {
    shell_.addPart("sharing", this);
    connect(&shell_, &DashboardBridge::snapshotApplied, this, [this] { follow(); });
    // A snapshot applied before the connection was made sends no signal here, so it is taken in
    // now. If there is none yet, follow() returns and the models stay empty.
    follow();
}

SharingBridge::~SharingBridge() = default;

void SharingBridge::follow() {
    const auto& snapshot = shell_.snapshot();
    if (!snapshot) return;
    const auto& s = *snapshot;

    auto request = requestCardModel(s);
    // The comparison spares QML a rebuild when a snapshot leaves the card as it was. The model is
    // stored before its signal because handlers read it back. The models are updated in turn, so a
    // direct handler of requestChanged still sees the old rows.
    if (request != request_) {
        request_ = std::move(request);
        Q_EMIT requestChanged();
    }
    auto picker = sourcePickerModel(s);
    if (picker != picker_) {
        picker_ = std::move(picker);
        Q_EMIT pickerChanged();
    }
    auto rows = sharingRows(s);
    if (rows != rows_) {
        rows_ = std::move(rows);
        Q_EMIT rowsChanged();
    }
    // This model depends on copied_ as well as the snapshot, so code that changes copied_ must
    // call follow() for the card to show it.
    auto pairing = pairingAreaModel(s, copied_);
    if (pairing != pairing_) {
        pairing_ = std::move(pairing);
        Q_EMIT pairingChanged();
    }
    auto devices = deviceBlocks(s);
    if (devices != devices_) {
        devices_ = std::move(devices);
        Q_EMIT devicesChanged();
    }
}

// Without a request `visible` is the only key, and a sound's caption and buttons exist only when
// its flag is true: QML must test the flag before it reads the rest.
QVariantMap SharingBridge::request() const {
    if (!request_) return {{"visible", false}};
    const auto& r = *request_;
    QVariantMap map{{"visible", true},
                    {"title", q(r.title)},
                    {"message", q(r.message)},
                    {"pairingCaption", q(r.pairingCaption)},
                    {"rememberedCaption", q(r.rememberedCaption)},
                    {"decisions", buttons(r.decisions)},
                    {"appSound", r.appSound.has_value()},
                    {"systemSound", r.systemSound.has_value()}};
    if (r.appSound) {
        map["appSoundCaption"] = q(r.appSound->caption);
        map["appSoundButtons"] = buttons(r.appSound->buttons);
    }
    if (r.systemSound) {
        map["systemSoundCaption"] = q(r.systemSound->caption);
        map["systemSoundButtons"] = buttons(r.systemSound->buttons);
    }
    return map;
}

QVariantMap SharingBridge::picker() const {
    QStringList labels;
    for (const auto& item : picker_.items) labels << q(item.label);
    return {{"labels", labels},
            {"selected", picker_.selected},
            {"enabled", picker_.enabled},
            {"error", q(picker_.error)}};
}

QVariantList SharingBridge::rows() const {
    QVariantList out;
    for (const auto& r : rows_)
        out.append(QVariantMap{{"panel", static_cast<int>(r.panel)},
                               {"text", q(r.text)},
                               {"status", q(r.status)},
                               {"systemSoundText", r.systemSoundText},
                               {"soundButton", r.soundButton},
                               {"soundTitle", q(r.soundTitle)},
                               {"browserButton", r.browserButton},
                               {"browserEnabled", r.browserEnabled},
                               {"browserLabel", q(r.browserLabel)},
                               {"preapproveButton", r.preapproveButton},
                               {"preapproveLabel", q(r.preapproveLabel)},
                               {"stopButton", r.stopButton},
                               {"stopLabel", q(r.stopLabel)}});
    return out;
}

QVariantMap SharingBridge::pairing() const {
    return {{"qr", pairing_.link.has_value()},
            {"link", q(pairing_.link)},
            {"copyText", q(pairing_.copyText)},
            {"createEnabled", pairing_.createEnabled},
            {"address", q(pairing_.addressLine)}};
}

QVariantList SharingBridge::devices() const {
    QVariantList out;
    for (const auto& d : devices_) {
        QVariantList panels;
        for (const auto& p : d.panels)
            panels.append(QVariantMap{
                {"id", q(p.id)}, {"text", q(p.text)}, {"endsOnLock", p.endsOnLock}, {"revokeLabel", q(p.revokeLabel)}});
        out.append(QVariantMap{{"id", q(d.id)},
                               {"name", q(d.name)},
                               {"preapproveButton", d.preapproveText.has_value()},
                               {"preapproveText", q(d.preapproveText)},
                               {"preapproveEnabled", d.preapproveEnabled},
                               {"revokeButton", d.revokeButton},
                               {"status", q(d.status)},
                               {"remembered", d.rememberedText.has_value()},
                               {"rememberedText", q(d.rememberedText)},
                               {"panels", panels}});
    }
    return out;
}

QVariantMap SharingBridge::texts() {
    namespace t = texts::sharing;
    return {{"pickerTitle", t::pickerTitle},
            {"refreshSources", t::refreshSources},
            {"systemSound", t::systemSound},
            {"browserShare", t::browserShare},
            {"preapprovePanel", t::preapprovePanel},
            {"preapprovePanelHelp", t::preapprovePanelHelp},
            {"stopPanel", t::stopPanel},
            {"qrLabel", t::qrLabel},
            {"qrHeadline", t::qrHeadline},
            {"qrValidity", t::qrValidity},
            {"closeQr", t::closeQr},
            {"sameNetwork", t::sameNetwork},
            {"createQr", t::createQr},
            {"revokePreapproval", t::revokePreapproval},
            {"unregister", t::unregister},
            {"rememberSystemSound", t::rememberSystemSoundAlways},
            {"revokeRememberedSound", t::revokeRememberedSound},
            {"preapprovedPanelsNote", t::preapprovedPanelsNote},
            {"endsOnLock", t::endsOnLock}};
}

void SharingBridge::decide(const QString& buttonID) {
    if (!request_) return;
    const auto* button = request_->button(buttonID.toStdString());
    if (!button || !button->enabled) return;
    // The key of the card held here goes with the button's id, so the receiver can tell which
    // request the press was meant for.
    actions_.decide(request_->key, button->id);
}

void SharingBridge::pressReturn() {
    if (returnApproves()) decide("approve");
}

void SharingBridge::pick(int index) {
    // With three items the indexes 0 to 2 pass; -1, a combo box's value for no selection, is
    // refused before it can index the list.
    if (!picker_.enabled || index < 0 || index >= static_cast<int>(picker_.items.size())) return;
    actions_.selectSource(picker_.items[index].id);
}

void SharingBridge::refreshSources() {
    if (picker_.enabled) actions_.refreshSources();
}

// The pointer leads into rows_ and holds only until follow() replaces them, so the callers use it
// at once and do not keep it.
const SharingRow* SharingBridge::row(int panel) const {
    auto found = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.panel == panel; });
    return found == rows_.end() ? nullptr : &*found;
}

// This and the next three presses test the flags that rows() gives to QML, so a press for a panel
// that has gone, or has lost that button, sends nothing.
void SharingBridge::stopAppAudio(int panel) {
    if (const auto* r = row(panel); r && r->soundButton) actions_.stopAppAudio(panel);
}
void SharingBridge::previewBrowserPanel(int panel) {
    if (const auto* r = row(panel); r && r->browserButton && r->browserEnabled) actions_.previewBrowserPanel(panel);
}
void SharingBridge::setWorkspacePreapproval(int panel) {
    if (const auto* r = row(panel); r && r->preapproveButton) actions_.setWorkspacePreapproval(panel);
}
void SharingBridge::stopPanel(int panel) {
    if (const auto* r = row(panel); r && r->stopButton) actions_.stopPanel(panel);
}

void SharingBridge::createTicket() {
    if (!pairing_.createEnabled) return;
    // The next offer starts with the copy button's own label.
    copied_ = false;
    // Brings the reset copied_ into the pairing model now, without waiting for the snapshot that
    // carries the new offer.
    follow();
    actions_.createTicket();
}

void SharingBridge::closeTicket() {
    if (pairing_.link) actions_.clearTicket();
}

void SharingBridge::copyPairingLink() {
    // The link of the panel on screen, never logged: it lets a phone pair while the offer lasts.
    if (!pairing_.link || !copySecret_) return;
    // copied_ is set only after the link was taken, so a failed copy leaves the card as it was.
    if (!copySecret_(q(*pairing_.link))) return;
    copied_ = true;
    follow();
}

// Ids are compared after the same conversion devices() used to hand them out; the callers then
// pass on the stored id, not one converted back.
const DeviceBlockModel* SharingBridge::device(const QString& id) const {
    auto found = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return q(d.id) == id; });
    return found == devices_.end() ? nullptr : &*found;
}

void SharingBridge::preapprove(const QString& deviceID) {
    if (const auto* d = device(deviceID); d && d->preapproveText && d->preapproveEnabled)
        actions_.setPreapproval(d->id, true);
}
void SharingBridge::revokePreapproval(const QString& deviceID) {
    if (const auto* d = device(deviceID); d && d->revokeButton) actions_.setPreapproval(d->id, false);
}
void SharingBridge::revokeRememberedAudio(const QString& deviceID) {
    if (const auto* d = device(deviceID); d && d->rememberedText) actions_.revokeRememberedAudio(d->id);
}
// The id names a panel entry, not a device, so the panels of all devices are searched. The first
// match ends both loops; an id no longer listed sends nothing.
void SharingBridge::revokeWorkspacePreapproval(const QString& preapprovalID) {
    for (const auto& d : devices_)
        for (const auto& p : d.panels)
            if (q(p.id) == preapprovalID) return actions_.revokeWorkspacePreapproval(p.id);
}

}  // namespace quendrift::ui
