#pragma once

#include "ui/DashboardSnapshot.hpp"
#include "ui/GuestActions.hpp"
#include "ui/GuestViewModel.hpp"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <string>

namespace quendrift::ui {

// The permission rows, the away-readiness checks, the settings card and the relay settings sheet on
// the GUI thread. It holds their view state (which device's check is open, whether the settings are
// expanded, the sheet's fields as typed) and turns the user's actions into guest actions. The relay's
// access key reaches only the sheet's hidden field. GUI thread only.
class SetupBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList permissions READ permissions NOTIFY settingsChanged)
    Q_PROPERTY(QVariantMap settings READ settings NOTIFY settingsChanged)
    Q_PROPERTY(bool settingsExpanded READ settingsExpanded WRITE setSettingsExpanded NOTIFY settingsExpandedChanged)
    Q_PROPERTY(QString awayCheckDeviceID READ awayCheckDeviceID NOTIFY awayCheckChanged)
    Q_PROPERTY(int readinessRevision READ readinessRevision NOTIFY readinessChanged)
    Q_PROPERTY(QString sheetEndpoint READ sheetEndpoint WRITE setSheetEndpoint NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetAccessKey READ sheetAccessKey WRITE setSheetAccessKey NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetPin READ sheetPin WRITE setSheetPin NOTIFY sheetChanged)
    Q_PROPERTY(bool sheetCanSave READ sheetCanSave NOTIFY sheetChanged)
    Q_PROPERTY(bool defaultServerOffered READ defaultServerOffered NOTIFY sheetChanged)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    // `actions` may be null (a dashboard without these roads): the controls then do nothing.
    SetupBridge(GuestActions* actions, QObject* parent = nullptr);

    void apply(const DashboardSnapshot& snapshot);

    QVariantList permissions() const;
    QVariantMap settings() const;
    bool settingsExpanded() const { return settingsExpanded_; }
    void setSettingsExpanded(bool expanded);
    QString awayCheckDeviceID() const { return QString::fromStdString(awayCheck_.value_or("")); }
    int readinessRevision() const { return readinessRevision_; }
    QString sheetEndpoint() const { return endpoint_; }
    QString sheetAccessKey() const { return accessKey_; }
    QString sheetPin() const { return pin_; }
    void setSheetEndpoint(const QString& text);
    void setSheetAccessKey(const QString& text);
    void setSheetPin(const QString& text);
    bool sheetCanSave() const;
    bool defaultServerOffered() const { return ui::defaultServerOffered(setup_); }
    static QVariantMap texts();

    // The open check's lines for a device; empty when it is not registered.
    Q_INVOKABLE QVariantMap readiness(const QString& deviceID) const;
    Q_INVOKABLE void setAwayCheck(const QString& deviceID, bool expanded);
    Q_INVOKABLE void setLanDiscovery(bool enabled);
    Q_INVOKABLE void toggleLogin();
    // Asks the dashboard for the relay sheet.
    Q_INVOKABLE void openRelaySettings() { Q_EMIT relaySheetWanted(); }

    // The sheet, filled from the saved relay each time it is presented, and emptied when it goes
    // (whichever way it is dismissed).
    void loadSheet();
    void discardSheet();
    // Its buttons; each ends with the sheet dismissed (sheetDone).
    Q_INVOKABLE void sheetOff();
    Q_INVOKABLE void sheetDefault();
    Q_INVOKABLE void sheetCancel();
    Q_INVOKABLE void sheetSave();

Q_SIGNALS:
    void settingsChanged();
    void settingsExpandedChanged();
    void awayCheckChanged();
    void readinessChanged();
    void sheetChanged();
    void relaySheetWanted();
    void sheetDone();

private:
    RelayProfile sheetProfile() const;
    void clearSheet();

    GuestActions* actions_;
    SetupSnapshot setup_;
    bool captureAllowed_ = false;
    bool inputAllowed_ = false;
    std::vector<DashboardSnapshot::Device> devices_;
    bool settingsExpanded_ = false;
    std::optional<std::string> awayCheck_;
    int readinessRevision_ = 0;
    QString endpoint_;
    QString accessKey_;
    QString pin_;
    bool relayOnly_ = false;
};

}  // namespace quendrift::ui
