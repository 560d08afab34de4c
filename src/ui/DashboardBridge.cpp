/*
 * Feeds the QML from coordinator snapshots and sends the user's decisions back. A wake-up on the
 * mailbox's descriptor leads through `takeFromMailbox` to `apply`, which compares each group of
 * values with the stored one, replaces it, emits that group's signal and then passes the data on
 * to the guest, setup and workspace bridges. Prompts take a separate path: the ask methods copy
 * ids out of the current snapshot into an open prompt, and `confirmPrompt` sends those ids on. No
 * prompt can open before the first snapshot has been applied.
 */
#include "ui/DashboardBridge.hpp"

#include "ui/BrowserGuestBridge.hpp"
#include "ui/DashboardTexts.hpp"
#include "ui/SetupBridge.hpp"
#include "ui/WorkspaceBridge.hpp"
#include "ui/SnapshotMailbox.hpp"

#include <QSocketNotifier>
#include <QVariantMap>

#include <algorithm>

namespace quendrift::ui {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The switch has no default, so a compiler that warns about unhandled enum values can point here
// when a kind is added. A value outside the enum gives an empty string, the same as having no
// prompt.
QString promptKindName(PromptModel::Kind kind) {
    switch (kind) {
    case PromptModel::Kind::removeDisplay: return "removeDisplay";
    case PromptModel::Kind::removeAllDisplays: return "removeAllDisplays";
    case PromptModel::Kind::unregisterDevice: return "unregisterDevice";
    case PromptModel::Kind::rememberSystemAudio: return "rememberSystemAudio";
    }
    return {};
}

// Searches by the names `cardObjectName` gives, so their spelling stays in one place. A card
// missing from this list gets an empty title and icon.
std::optional<Card> cardNamed(const QString& name) {
    for (auto card : {Card::permissions, Card::sourceBelow, Card::activeSharing, Card::registration, Card::workspace,
                      Card::settings})
        if (q(cardObjectName(card)) == name) return card;
    return std::nullopt;
}

}  // namespace

DashboardBridge::DashboardBridge(DashboardActions& actions, QObject* parent) : QObject(parent), actions_(actions) {
    // A cross-cast: it yields null when the actions object does not also implement the guest
    // interface. The workspace cast below works the same way.
    auto* guestActions = dynamic_cast<GuestActions*>(&actions);
    guest_ = new BrowserGuestBridge(guestActions, this);
    setup_ = new SetupBridge(guestActions, this);
    workspace_ = new WorkspaceBridge(dynamic_cast<WorkspaceActions*>(&actions), this);
    // The setup bridge only asks for its sheet to open or close; `relaySettings_` here stays the
    // single record of whether it is open.
    connect(setup_, &SetupBridge::relaySheetWanted, this, &DashboardBridge::openRelaySettings);
    connect(setup_, &SetupBridge::sheetDone, this, &DashboardBridge::closeRelaySettings);
}

QObject* DashboardBridge::guestObject() const { return guest_; }
QObject* DashboardBridge::setupObject() const { return setup_; }
QObject* DashboardBridge::workspaceObject() const { return workspace_; }

// The bridges and the notifier are QObject children, so the base class deletes them.
DashboardBridge::~DashboardBridge() = default;

// May be called again: the old notifier is deleted and the new mailbox takes over. The mailbox is
// not owned and must outlive its use here.
void DashboardBridge::attach(SnapshotMailbox& mailbox) {
    mailbox_ = &mailbox;
    delete notifier_;
    notifier_ = new QSocketNotifier(mailbox.wakeDescriptor(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { takeFromMailbox(); });
    // Picks up a snapshot that was delivered before the notifier existed.
    takeFromMailbox();
}

void DashboardBridge::takeFromMailbox() {
    if (!mailbox_) return;
    if (auto snapshot = mailbox_->take()) apply(std::move(snapshot));
}

// Each group is stored before its signal goes out, so a slot that reads the property gets the new
// value. An open prompt is left alone: its text and targets stay as they were when it opened,
// whatever the new snapshot holds.
void DashboardBridge::apply(std::shared_ptr<const DashboardSnapshot> snapshot) {
    if (!snapshot) return;
    snapshot_ = std::move(snapshot);
    // Counts every non-null snapshot, including one that changes nothing on screen.
    ++applied_;
    const auto& s = *snapshot_;

    auto notice = q(s.notice);
    if (notice != notice_) {
        notice_ = notice;
        Q_EMIT noticeChanged();
    }

    auto header = headerModel(s);
    if (header != header_) {
        header_ = header;
        Q_EMIT headerChanged();
    }

    QStringList cards;
    for (auto card : cardColumn(s)) cards << q(cardObjectName(card));
    if (cards != cards_) {
        cards_ = cards;
        Q_EMIT cardsChanged();
    }

    // The name is compared as well as the frame, because two requests can share a title: if
    // "Tablet" is followed by "Phone" under the same frame, only the name shows the change.
    auto request = requestCardFrame(s);
    auto requestName = s.approval ? q(s.approval->name) : QString();
    if (request != request_ || requestName != requestName_) {
        request_ = request;
        requestName_ = requestName;
        Q_EMIT requestChanged();
    }

    auto rows = ui::panelRows(s);
    auto sharingName = s.sharingName ? q(*s.sharingName) : QString();
    // The flag is compared separately because a missing name and an empty name both become an
    // empty QString, and those compare equal. Without it, a share with an empty name would start
    // unnoticed.
    if (rows != rows_ || sharingName != sharingName_ || s.sharingName.has_value() != sharingVisible_) {
        rows_ = std::move(rows);
        sharingName_ = sharingName;
        sharingVisible_ = s.sharingName.has_value();
        Q_EMIT sharingChanged();
    }

    // These run before `snapshotApplied`, so whoever follows that signal finds the three bridges
    // already up to date.
    guest_->apply(s.guest);
    setup_->apply(s);
    workspace_->apply(s.workspace);
    Q_EMIT snapshotApplied();
}

QString DashboardBridge::title() { return texts::ui::title; }
QString DashboardBridge::subtitle() { return texts::ui::subtitle; }
QString DashboardBridge::tint() { return q(colourHex(ColourRole::tint)); }
QString DashboardBridge::surface() { return q(colourHex(ColourRole::surface)); }
QString DashboardBridge::border() { return q(colourHex(ColourRole::border)); }
QString DashboardBridge::secondary() { return q(colourHex(ColourRole::secondary)); }
QString DashboardBridge::primary() { return q(colourHex(ColourRole::primary)); }
// The prefix has no colon, so `symbolResource` has to supply it together with the path to form a
// resource URL.
QString DashboardBridge::headerIcon() { return "qrc" + q(symbolResource("rectangle.on.rectangle")); }

QString DashboardBridge::tintTile() { return q(colourHex(ColourRole::tint, 0.08)); }
QString DashboardBridge::tintFill() { return q(colourHex(ColourRole::tint, 0.055)); }
QString DashboardBridge::tintOutline() { return q(colourHex(ColourRole::tint, 0.24)); }
QString DashboardBridge::red() { return q(colourHex(ColourRole::red)); }
// Not static like the fills above: it follows the current header's status colour and so changes
// with `headerChanged`.
QString DashboardBridge::statusFill() const { return q(colourHex(header_.statusColour, 0.08)); }

QString DashboardBridge::statusText() const { return q(header_.statusText); }
QString DashboardBridge::statusColour() const { return q(colourHex(header_.statusColour)); }
QString DashboardBridge::statusColourRole() const { return q(colourRoleName(header_.statusColour)); }
QString DashboardBridge::statusTextColour() const { return q(colourHex(header_.textColour)); }
QString DashboardBridge::statusTextColourRole() const { return q(colourRoleName(header_.textColour)); }
QString DashboardBridge::stopText() const { return q(header_.stopText); }
QString DashboardBridge::requestTitle() const { return request_ ? q(request_->title) : QString(); }

// Builds a new list on each read. The keys "text" and "status" are what the QML looks up, so
// renaming them here breaks the rows there.
QVariantList DashboardBridge::panelRows() const {
    QVariantList rows;
    for (const auto& row : rows_) rows.append(QVariantMap{{"text", q(row.text)}, {"status", q(row.status)}});
    return rows;
}

// The prompt getters read the model stored at opening, not the snapshot, and give an empty string
// when no prompt is open.
QString DashboardBridge::promptKind() const { return prompt_ ? promptKindName(prompt_->model.kind) : QString(); }
QString DashboardBridge::promptTitle() const { return prompt_ ? q(prompt_->model.title) : QString(); }
QString DashboardBridge::promptMessage() const { return prompt_ ? q(prompt_->model.message) : QString(); }
QString DashboardBridge::promptConfirmText() const { return prompt_ ? q(prompt_->model.confirmText) : QString(); }
QString DashboardBridge::promptCancelText() const { return prompt_ ? q(prompt_->model.cancelText) : QString(); }

// The request card's title comes from the waiting request, not from a fixed frame, so it is
// handled before the lookup. An unknown name, or a card without a frame, gives an empty string.
QString DashboardBridge::cardTitle(const QString& card) const {
    if (card == "requestCard") return requestTitle();
    auto named = cardNamed(card);
    auto frame = named ? cardFrame(*named) : std::nullopt;
    return frame ? q(frame->title) : QString();
}

// An unknown card gives an empty string instead of a URL that leads nowhere. The request card's
// symbol is fixed and does not depend on a waiting request.
QString DashboardBridge::cardIcon(const QString& card) const {
    if (card == "requestCard") return icon("hand.raised");
    auto named = cardNamed(card);
    auto frame = named ? cardFrame(*named) : std::nullopt;
    return frame ? icon(q(frame->symbol)) : QString();
}

QString DashboardBridge::icon(const QString& symbol) const { return "qrc" + q(symbolResource(symbol.toStdString())); }

void DashboardBridge::stopSharing() {
    // Shown only while sharing; the coordinator checks again.
    if (header_.stopVisible) actions_.stopSharing();
}

// There is one prompt at a time: opening another replaces the first together with its targets.
void DashboardBridge::open(OpenPrompt prompt) {
    prompt_ = std::move(prompt);
    Q_EMIT promptChanged();
}

// An id that is not in the current snapshot opens nothing. The id is copied into the targets, so
// the prompt stays valid after `snapshot_` is replaced.
void DashboardBridge::askRemoveDevice(const QString& deviceID) {
    if (!snapshot_) return;
    for (const auto& device : snapshot_->devices)
        if (q(device.id) == deviceID) return open({unregisterPrompt(device), {device.id}});
}

void DashboardBridge::askRememberSystemAudio(const QString& deviceID) {
    if (!snapshot_) return;
    for (const auto& device : snapshot_->devices)
        if (q(device.id) == deviceID) return open({systemSoundPrompt(device), {device.id}});
}

void DashboardBridge::askRemoveDisplay(const QString& displayID) {
    if (!snapshot_) return;
    for (const auto& display : snapshot_->workspaceDisplays)
        if (q(display.id) == displayID) return open({removeDisplayPrompt(display), {display.id}});
}

// The ids are fixed at opening: if the prompt opens with displays A and B and C appears before the
// confirmation, C stays.
void DashboardBridge::askRemoveAllDisplays() {
    if (!snapshot_) return;
    std::vector<std::string> ids;
    for (const auto& display : snapshot_->workspaceDisplays) ids.push_back(display.id);
    open({removeAllDisplaysPrompt(), std::move(ids)});
}

void DashboardBridge::confirmPrompt() {
    if (!prompt_) return;
    // The prompt closes before the action, so that a second press cannot act twice.
    auto prompt = std::move(*prompt_);
    // Moving the value out leaves the optional engaged; this reset is what makes `promptVisible`
    // false.
    prompt_.reset();
    Q_EMIT promptChanged();
    switch (prompt.model.kind) {
    // `front()` needs a target, and both device prompts are opened with exactly one id. The
    // display kinds pass their whole list, so one display and all of them share a call.
    case PromptModel::Kind::unregisterDevice: actions_.removeDevice(prompt.targets.front()); break;
    case PromptModel::Kind::rememberSystemAudio: actions_.rememberSystemAudio(prompt.targets.front()); break;
    case PromptModel::Kind::removeDisplay:
    case PromptModel::Kind::removeAllDisplays: actions_.removeWorkspaceDisplays(prompt.targets); break;
    }
}

void DashboardBridge::dismissPrompt() {
    if (!prompt_) return;
    prompt_.reset();
    Q_EMIT promptChanged();
}

// A second call while the sheet is open returns early; loading again would replace what the user
// has entered.
void DashboardBridge::openRelaySettings() {
    if (relaySettings_) return;
    // The sheet always starts from the saved settings.
    setup_->loadSheet();
    relaySettings_ = true;
    Q_EMIT relaySettingsChanged();
}

// Also reached through `sheetDone`. The flag drops first, so a nested close during `discardSheet`
// returns at once.
void DashboardBridge::closeRelaySettings() {
    if (!relaySettings_) return;
    relaySettings_ = false;
    setup_->discardSheet();
    Q_EMIT relaySettingsChanged();
}

void DashboardBridge::windowShown() { actions_.windowShown(); }
void DashboardBridge::windowClosed() { actions_.windowClosed(); }

}  // namespace quendrift::ui
