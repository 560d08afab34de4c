#pragma once

#include "ui/SharingActions.hpp"
#include "ui/SharingCards.hpp"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace quendrift::ui {

class DashboardBridge;

// The approval card, the source picker, the sharing card and the registration card on the GUI thread:
// it follows the shell's snapshots, signals what changed, keeps the one view state of these cards (the
// copy button's "copied") and turns presses into SharingActions after checking them against what it
// shows. The QML reads it as `sharing`. GUI thread only.
class SharingBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap request READ request NOTIFY requestChanged)
    Q_PROPERTY(bool returnApproves READ returnApproves NOTIFY requestChanged)
    Q_PROPERTY(QVariantMap picker READ picker NOTIFY pickerChanged)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(QVariantMap pairing READ pairing NOTIFY pairingChanged)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    // Puts a link on the clipboard as a secret; false when it could not.
    using CopySecret = std::function<bool(const QString&)>;

    SharingBridge(DashboardBridge& shell, SharingActions& actions, CopySecret copySecret = {});
    ~SharingBridge() override;

    QVariantMap request() const;
    bool returnApproves() const { return request_ && request_->returnApproves(); }
    QVariantMap picker() const;
    QVariantList rows() const;
    QVariantMap pairing() const;
    QVariantList devices() const;
    static QVariantMap texts();
    bool copied() const { return copied_; }

    // The approval card: a decision button by its id; Return, which approves only while the approve
    // button is enabled.
    Q_INVOKABLE void decide(const QString& buttonID);
    Q_INVOKABLE void pressReturn();
    // The picker: the item at this index (0 is the placeholder); the refresh button.
    Q_INVOKABLE void pick(int index);
    Q_INVOKABLE void refreshSources();
    // A row of the sharing card.
    Q_INVOKABLE void stopAppAudio(int panel);
    Q_INVOKABLE void previewBrowserPanel(int panel);
    Q_INVOKABLE void setWorkspacePreapproval(int panel);
    Q_INVOKABLE void stopPanel(int panel);
    // The registration card.
    Q_INVOKABLE void createTicket();
    Q_INVOKABLE void closeTicket();
    Q_INVOKABLE void copyPairingLink();
    Q_INVOKABLE void preapprove(const QString& deviceID);
    Q_INVOKABLE void revokePreapproval(const QString& deviceID);
    Q_INVOKABLE void revokeRememberedAudio(const QString& deviceID);
    Q_INVOKABLE void revokeWorkspacePreapproval(const QString& preapprovalID);

Q_SIGNALS:
    void requestChanged();
    void pickerChanged();
    void rowsChanged();
    void pairingChanged();
    void devicesChanged();

private:
    void follow();
    const SharingRow* row(int panel) const;
    const DeviceBlockModel* device(const QString& id) const;

    DashboardBridge& shell_;
    SharingActions& actions_;
    CopySecret copySecret_;
    bool copied_ = false;
    std::optional<RequestCardModel> request_;
    SourcePickerModel picker_;
    std::vector<SharingRow> rows_;
    PairingAreaModel pairing_;
    std::vector<DeviceBlockModel> devices_;
};

}  // namespace quendrift::ui
