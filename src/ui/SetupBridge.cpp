/*
 * Keeps the setup data of the last applied snapshot and serves it to QML as maps and lists built
 * on each read. State comes in through apply(); the switches and buttons go out through
 * GuestActions and leave the stored setup alone, which changes when a later snapshot arrives. The
 * sheet's fields are separate: loadSheet() copies them from the saved relay, the setters take what
 * is typed, and the buttons hand on a result where there is one and then empty them.
 */
#include "ui/SetupBridge.hpp"

#include "ui/GuestTexts.hpp"

namespace quendrift::ui {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

SetupBridge::SetupBridge(GuestActions* actions, QObject* parent) : QObject(parent), actions_(actions) {}

QVariantMap SetupBridge::texts() {
    namespace t = texts::ui::setup;
    return {{"awayCheck", t::awayCheck},
            {"openRelaySettings", t::openRelaySettings},
            {"granted", t::granted},
            {"notGranted", t::notGranted},
            {"permissionsSection", t::permissionsSection},
            {"disclosure", t::disclosure},
            {"lanDiscovery", t::lanDiscovery},
            {"externalNetwork", t::externalNetwork},
            {"webrtcSettings", t::webrtcSettings},
            {"launchAtLogin", t::launchAtLogin},
            {"loginItemSettings", t::loginItemSettings},
            {"endpointPrompt", t::endpointPrompt},
            {"accessKeyPrompt", t::accessKeyPrompt},
            {"pinPrompt", t::pinPrompt},
            {"relayOff", t::relayOff},
            {"defaultServer", t::defaultServer},
            {"cancel", "취소"},
            {"save", t::save}};
}

void SetupBridge::apply(const DashboardSnapshot& snapshot) {
    // The flags compare against the old members, so they must be worked out before the assignments
    // below. relayStatus counts for both settings and readiness, so a change in it alone sends two
    // signals.
    bool settings = snapshot.setup.lanDiscoveryEnabled != setup_.lanDiscoveryEnabled ||
                    snapshot.setup.lanDiscoveryAlias != setup_.lanDiscoveryAlias ||
                    snapshot.setup.relayStatus != setup_.relayStatus || snapshot.setup.login != setup_.login ||
                    snapshot.captureAllowed != captureAllowed_ || snapshot.inputAllowed != inputAllowed_;
    // A snapshot leaves the typed fields alone, so an update cannot overwrite a half-entered
    // endpoint.
    bool sheet = snapshot.setup.defaultServerAvailable != setup_.defaultServerAvailable ||
                 snapshot.setup.automaticRelay != setup_.automaticRelay;
    bool readiness = snapshot.setup.readiness != setup_.readiness || snapshot.setup.address != setup_.address ||
                     snapshot.setup.port != setup_.port || snapshot.setup.relay != setup_.relay ||
                     snapshot.setup.relayStatus != setup_.relayStatus;
    bool devices = snapshot.devices != devices_;
    setup_ = snapshot.setup;
    captureAllowed_ = snapshot.captureAllowed;
    inputAllowed_ = snapshot.inputAllowed;
    devices_ = snapshot.devices;
    // Signals go out once the members all hold the new values, since a directly connected handler
    // reads them back through the getters.
    if (settings) Q_EMIT settingsChanged();
    if (sheet) Q_EMIT sheetChanged();
    // readiness() is a function call without a notify signal, so a QML binding must also read
    // readinessRevision to run again. The counter moves, say from 4 to 5, whichever device
    // changed.
    if (readiness || devices) {
        ++readinessRevision_;
        Q_EMIT readinessChanged();
    }
}

QVariantList SetupBridge::permissions() const {
    QVariantList rows;
    for (const auto& row : permissionRows(captureAllowed_, inputAllowed_))
        rows.append(QVariantMap{
            {"kind", row.kind == PermissionRow::Kind::screenRecording ? "screenRecording" : "accessibility"},
            {"title", q(row.title)},
            {"granted", row.granted},
            {"grantedBy", q(row.grantedBy)}});
    return rows;
}

QVariantMap SetupBridge::settings() const {
    auto m = settingsCard(setup_, captureAllowed_, inputAllowed_);
    return {{"lanDiscovery", m.lanDiscovery},
            {"lanLineVisible", m.lanLine.has_value()},
            {"lanLine", q(m.lanLine.value_or(""))},
            {"lanLineSelectable", m.lanLineSelectable},
            {"relayStatus", q(m.relayStatus)},
            {"loginOn", m.loginOn},
            {"loginSettingsVisible", m.loginSettingsVisible},
            {"permissionsVisible", m.permissionsVisible}};
}

void SetupBridge::setSettingsExpanded(bool expanded) {
    if (expanded == settingsExpanded_) return;
    settingsExpanded_ = expanded;
    Q_EMIT settingsExpandedChanged();
}

// Each optional line becomes two entries: without a blocker, blockerVisible is false and blocker
// is an empty string, so QML never binds to an undefined value.
QVariantMap SetupBridge::readiness(const QString& deviceID) const {
    auto lines = readinessLines(setup_, deviceID.toStdString());
    if (!lines) return {};
    QStringList panels;
    for (const auto& panel : lines->panels) panels << q(panel);
    return {{"blockerVisible", lines->blocker.has_value()},
            {"blocker", q(lines->blocker.value_or(""))},
            {"summary", q(lines->summary)},
            {"panels", panels},
            {"localAddressVisible", lines->localAddress.has_value()},
            {"localAddress", q(lines->localAddress.value_or(""))},
            {"relayLines", lines->relayLines},
            {"webrtcAddress", q(lines->webrtcAddress)},
            {"signalingStatusVisible", lines->signalingStatus.has_value()},
            {"signalingStatus", q(lines->signalingStatus.value_or(""))},
            {"viewerHint", q(lines->viewerHint)},
            {"keepAwake", q(lines->keepAwake)}};
}

void SetupBridge::setAwayCheck(const QString& deviceID, bool expanded) {
    const std::string id = deviceID.toStdString();
    // The action below runs even if this state equals the current one: opening a check that is
    // already open still refreshes its data, but sends no awayCheckChanged.
    auto next = awayCheckAfter(awayCheck_, id, expanded);
    // Opening reads the permissions and lists the sources afresh, so the check starts from now.
    if (expanded && actions_) actions_->awayCheckOpened();
    if (next == awayCheck_) return;
    awayCheck_ = std::move(next);
    Q_EMIT awayCheckChanged();
}

void SetupBridge::setLanDiscovery(bool enabled) {
    if (actions_ && enabled != setup_.lanDiscoveryEnabled) actions_->setLANDiscovery(enabled);
}

void SetupBridge::toggleLogin() {
    if (actions_) actions_->toggleLogin();
}

void SetupBridge::loadSheet() {
    if (setup_.relay) {
        endpoint_ = q(setup_.relay->endpoint);
        accessKey_ = q(setup_.relay->accessKey);
        pin_ = q(setup_.relay->certificatePin);
        // relayOnly_ has no property, so the sheet cannot edit it; it is carried over from the
        // saved relay so that sheetSave() does not lose it.
        relayOnly_ = setup_.relay->relayOnly;
    } else {
        endpoint_.clear();
        accessKey_.clear();
        pin_.clear();
        relayOnly_ = false;
    }
    Q_EMIT sheetChanged();
}

// The way out for the buttons: sheetDone comes after the fields are emptied. discardSheet() alone
// does not send it.
void SetupBridge::clearSheet() {
    discardSheet();
    Q_EMIT sheetDone();
}

void SetupBridge::discardSheet() {
    // What was typed goes with the sheet; the key does not stay in memory longer than it is shown.
    endpoint_.fill(QChar(0));
    accessKey_.fill(QChar(0));
    pin_.fill(QChar(0));
    endpoint_.clear();
    accessKey_.clear();
    pin_.clear();
    relayOnly_ = false;
    Q_EMIT sheetChanged();
}

void SetupBridge::setSheetEndpoint(const QString& text) {
    if (text == endpoint_) return;
    endpoint_ = text;
    Q_EMIT sheetChanged();
}
void SetupBridge::setSheetAccessKey(const QString& text) {
    if (text == accessKey_) return;
    accessKey_ = text;
    Q_EMIT sheetChanged();
}
void SetupBridge::setSheetPin(const QString& text) {
    if (text == pin_) return;
    pin_ = text;
    Q_EMIT sheetChanged();
}

// Built afresh from the fields for both sheetCanSave() and sheetSave(), so the button and the
// saving judge the same values.
RelayProfile SetupBridge::sheetProfile() const {
    return relaySheetProfile(endpoint_.toStdString(), accessKey_.toStdString(), pin_.toStdString(), relayOnly_);
}

bool SetupBridge::sheetCanSave() const { return sheetProfile().isValid(); }

void SetupBridge::sheetOff() {
    if (actions_) actions_->setRelay(std::nullopt);
    clearSheet();
}

void SetupBridge::sheetDefault() {
    // A snapshot can withdraw the offer while the sheet is open; nothing is asked for then, but
    // the sheet still closes.
    if (actions_ && defaultServerOffered()) actions_->useDefaultRelay();
    clearSheet();
}

void SetupBridge::sheetCancel() { clearSheet(); }

void SetupBridge::sheetSave() {
    // A value of its own, so emptying the fields does not touch it. If it is invalid, the sheet
    // stays open with its text.
    auto profile = sheetProfile();
    // The button is disabled while the profile is invalid; Return must not get past that either.
    if (!profile.isValid()) return;
    if (actions_) actions_->setRelay(profile);
    clearSheet();
}

}  // namespace quendrift::ui
