/*
 * Turns guest snapshots into Qt values for the card, the preview and the marks, and user input
 * into calls on GuestActions. Each snapshot is compared with the stored state, and a signal goes
 * out only for the group that changed. The action methods check that same stored model, so a
 * request the card does not currently offer does nothing. The links themselves are not in the card
 * map; copying hands them to copySecret_.
 */
#include "ui/BrowserGuestBridge.hpp"

#include "ui/GuestQr.hpp"
#include "ui/GuestTexts.hpp"

#include <QByteArray>

namespace quendrift::ui {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The size is passed explicitly because JPEG data may contain zero bytes; Base64 makes both the
// binary picture and the SVG's quotes and brackets fit for a URL.
QString dataUrl(const char* type, const char* bytes, std::size_t size) {
    return QString("data:") + type + ";base64," +
           QString::fromLatin1(QByteArray(bytes, qsizetype(size)).toBase64());
}

// The optional call notice becomes two keys, so that an absent notice (false and "") differs from
// a present but empty one (true and "").
QVariantMap cardMap(const GuestCardModel& m) {
    return {{"visible", m.visible},
            {"name", q(m.name)},
            {"scopeLine", q(m.scopeLine)},
            {"previewReady", m.previewReady},
            {"previewLabel", q(m.previewLabel)},
            {"inviteButtonVisible", m.inviteButtonVisible},
            {"inviteEnabled", m.inviteEnabled},
            {"controlsVisible", m.controlsVisible},
            {"status", q(m.status)},
            {"inviteRowVisible", m.inviteRowVisible},
            {"approveRowVisible", m.approveRowVisible},
            {"requestText", q(m.requestText)},
            {"liveRowsVisible", m.liveRowsVisible},
            {"freezeText", q(m.freezeText)},
            {"frozenRowsVisible", m.frozenRowsVisible},
            {"callLinkRowVisible", m.callLinkRowVisible},
            {"sendOwnerLinkVisible", m.sendOwnerLinkVisible},
            {"callButtonText", q(m.callButtonText)},
            {"callButtonEnabled", m.callButtonEnabled},
            {"callNoticeVisible", m.callNotice.has_value()},
            {"callNotice", q(m.callNotice.value_or(""))}};
}

}  // namespace

// Fills the card from the default model, so its keys exist before the first snapshot. `actions`
// may be null: the methods that use it test it first.
BrowserGuestBridge::BrowserGuestBridge(GuestActions* actions, QObject* parent) : QObject(parent), actions_(actions) {
    card_ = cardMap(model_);
}

QVariantMap BrowserGuestBridge::texts() {
    namespace t = texts::ui::guest;
    return {{"card", t::card},
            {"close", t::close},
            {"previewPending", t::previewPending},
            {"invite", t::invite},
            {"inviteQr", t::inviteQr},
            {"copyInvite", t::copyInvite},
            {"approve", t::approve},
            {"clearMarks", t::clearMarks},
            {"markHint", t::markHint},
            {"sendOwnerLink", t::sendOwnerLink},
            {"copyOwnerLink", t::copyOwnerLink},
            {"ownerLinkHint", t::ownerLinkHint}};
}

void BrowserGuestBridge::apply(const GuestSnapshot& snapshot) {
    // An unchanged preview skips the encoding and the signal; one that went away empties the URL
    // and is signalled too.
    if (snapshot.preview != previewBytes_) {
        previewBytes_ = snapshot.preview;
        preview_ = previewBytes_ ? dataUrl("image/jpeg", reinterpret_cast<const char*>(previewBytes_->data()),
                                           previewBytes_->size())
                                 : QString();
        // Goes out before the card is updated, so a directly connected slot still sees the
        // previous card.
        Q_EMIT previewChanged();
    }

    auto model = guestCard(snapshot);
    std::optional<std::string> invite = snapshot.share ? snapshot.share->invite : std::nullopt;
    // The owner link is kept only while the live rows show, so copyOwnerLink needs no model check
    // of its own.
    std::optional<std::string> owner =
        snapshot.share && model.liveRowsVisible ? snapshot.share->callInvite : std::nullopt;
    if (model != model_ || invite != inviteLink_ || owner != ownerLink_) {
        // Must run before inviteLink_ is overwritten below. If no QR picture results, inviteQr_ is
        // empty while the link can still be copied.
        if (invite != inviteLink_) {
            auto svg = invite ? guestQrSvg(*invite) : std::nullopt;
            inviteQr_ = svg ? dataUrl("image/svg+xml", svg->data(), svg->size()) : QString();
        }
        model_ = std::move(model);
        inviteLink_ = std::move(invite);
        ownerLink_ = std::move(owner);
        // Built after the model and links are stored and before the signal, so a slot reads one
        // consistent state.
        card_ = cardMap(model_);
        Q_EMIT cardChanged();
    }

    // Reads the model just stored, so a snapshot that hides the card also removes pointer and
    // marks in the same call.
    std::optional<Point> pointer = model_.visible ? snapshot.guestPointer : std::nullopt;
    std::vector<Point> marks = model_.visible ? snapshot.marks : std::vector<Point>{};
    if (marks != markPoints_ || pointer != pointer_) {
        markPoints_ = std::move(marks);
        // One signal covers marks and pointer, so a pointer move alone rebuilds this list as well.
        marks_.clear();
        for (const auto& mark : markPoints_) marks_.append(QVariantMap{{"x", mark.x}, {"y", mark.y}});
        pointer_ = pointer;
        Q_EMIT marksChanged();
    }
}

void BrowserGuestBridge::close() {
    if (actions_ && model_.visible) actions_->endBrowserShare();
}
void BrowserGuestBridge::invite() {
    // Visible and enabled are separate states: a button that shows may still be disabled.
    if (actions_ && model_.inviteButtonVisible && model_.inviteEnabled) actions_->inviteBrowserGuest();
}
void BrowserGuestBridge::approve() {
    if (actions_ && model_.approveRowVisible) actions_->approveBrowserGuest();
}
void BrowserGuestBridge::toggleFreeze() {
    if (actions_ && model_.liveRowsVisible) actions_->toggleBrowserFreeze();
}
void BrowserGuestBridge::clearMarks() {
    if (actions_ && model_.frozenRowsVisible) actions_->clearBrowserMarks();
}
void BrowserGuestBridge::sendOwnerLink() {
    if (actions_ && model_.sendOwnerLinkVisible) actions_->sendBrowserOwnerCallInvite();
}
void BrowserGuestBridge::inviteCall() {
    if (actions_ && model_.liveRowsVisible && model_.callButtonEnabled) actions_->inviteBrowserCall();
}
void BrowserGuestBridge::copyInviteLink() {
    // Does nothing when no copy function is set or the last snapshot had no invite.
    if (copySecret_ && inviteLink_) copySecret_(*inviteLink_);
}
void BrowserGuestBridge::copyOwnerLink() {
    if (copySecret_ && ownerLink_) copySecret_(*ownerLink_);
}

void BrowserGuestBridge::hover(double x, double y, double width, double height) {
    if (!actions_ || !model_.previewReady) return;
    // Nothing is sent when previewPoint yields no point; otherwise its result goes out, not the
    // raw coordinates.
    if (auto point = previewPoint(x, y, width, height)) actions_->sendBrowserPointer(point->x, point->y);
}

void BrowserGuestBridge::click(double x, double y, double width, double height) {
    if (!actions_ || !model_.previewReady) return;
    // Every click goes: the coordinator keeps a mark only on a frozen picture.
    if (auto point = previewPoint(x, y, width, height)) actions_->markBrowserFrame(point->x, point->y);
}

}  // namespace quendrift::ui
