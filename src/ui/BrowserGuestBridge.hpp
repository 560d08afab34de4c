#pragma once

#include "ui/GuestActions.hpp"
#include "ui/GuestViewModel.hpp"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quendrift::ui {

// The browser guest card on the GUI thread: the preview with its marks and the guest's pointer, and
// the guest controls. It shows the snapshot's guest part through the view-model and turns the user's
// hovers, clicks and buttons into guest actions. The invitation and call links are secrets: they go to
// the clipboard only through `copySecret`, marked as such, and never into a text property. GUI thread only.
class BrowserGuestBridge : public QObject {
    Q_OBJECT
    // The card's rows and rules (GuestCardModel's fields by name), the preview's marks and pointer.
    Q_PROPERTY(QVariantMap card READ card NOTIFY cardChanged)
    // The preview picture and the invitation's QR code, as data URLs; empty when there is none.
    Q_PROPERTY(QString preview READ preview NOTIFY previewChanged)
    Q_PROPERTY(QString inviteQr READ inviteQr NOTIFY cardChanged)
    Q_PROPERTY(QVariantList marks READ marks NOTIFY marksChanged)
    Q_PROPERTY(bool pointerVisible READ pointerVisible NOTIFY marksChanged)
    Q_PROPERTY(double pointerX READ pointerX NOTIFY marksChanged)
    Q_PROPERTY(double pointerY READ pointerY NOTIFY marksChanged)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    using CopySecret = std::function<void(const std::string&)>;
    // `actions` may be null (a dashboard without the guest road): the controls then do nothing.
    BrowserGuestBridge(GuestActions* actions, QObject* parent = nullptr);

    void apply(const GuestSnapshot& snapshot);
    // Where copied links go; unset, nothing is copied.
    void setCopySecret(CopySecret copy) { copySecret_ = std::move(copy); }

    QVariantMap card() const { return card_; }
    QString preview() const { return preview_; }
    QString inviteQr() const { return inviteQr_; }
    QVariantList marks() const { return marks_; }
    bool pointerVisible() const { return pointer_.has_value(); }
    double pointerX() const { return pointer_ ? pointer_->x : 0; }
    double pointerY() const { return pointer_ ? pointer_->y : 0; }
    static QVariantMap texts();

    Q_INVOKABLE void close();
    Q_INVOKABLE void invite();
    Q_INVOKABLE void approve();
    Q_INVOKABLE void toggleFreeze();
    Q_INVOKABLE void clearMarks();
    Q_INVOKABLE void sendOwnerLink();
    Q_INVOKABLE void inviteCall();
    Q_INVOKABLE void copyInviteLink();
    Q_INVOKABLE void copyOwnerLink();
    // The pointer over the preview and a click on it, in the preview's own points, with its size.
    Q_INVOKABLE void hover(double x, double y, double width, double height);
    Q_INVOKABLE void click(double x, double y, double width, double height);

Q_SIGNALS:
    void cardChanged();
    void previewChanged();
    void marksChanged();

private:
    GuestActions* actions_;
    CopySecret copySecret_;
    GuestCardModel model_;
    QVariantMap card_;
    std::shared_ptr<const Bytes> previewBytes_;
    QString preview_;
    std::optional<std::string> inviteLink_;
    std::optional<std::string> ownerLink_;
    QString inviteQr_;
    std::vector<Point> markPoints_;
    QVariantList marks_;
    std::optional<Point> pointer_;
};

}  // namespace quendrift::ui
