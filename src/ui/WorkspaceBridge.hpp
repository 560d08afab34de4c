#pragma once

#include "ui/WorkspaceActions.hpp"
#include "ui/WorkspaceViewModel.hpp"

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace quendrift::ui {

// The workspace card on the GUI thread: shows the snapshot's workspace part through the view-model and
// turns the card's buttons and menus into workspace actions. The mode chosen for new displays is the
// card's own view state. GUI thread only.
class WorkspaceBridge : public QObject {
    Q_OBJECT
    // WorkspaceCardModel's fields by name; rows and mode items as lists of maps.
    Q_PROPERTY(QVariantMap card READ card NOTIFY cardChanged)
    Q_PROPERTY(int chosenMode READ chosenMode WRITE setChosenMode NOTIFY chosenModeChanged)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    // `actions` may be null (a dashboard without the workspace road): the controls then do nothing.
    explicit WorkspaceBridge(WorkspaceActions* actions, QObject* parent = nullptr);

    void apply(const WorkspaceSnapshot& snapshot);
    QVariantMap card() const { return card_; }
    int chosenMode() const { return chosenMode_; }
    void setChosenMode(int mode);
    static QVariantMap texts();

    Q_INVOKABLE void add();
    Q_INVOKABLE void addPreset();
    Q_INVOKABLE void cancelAddition();
    Q_INVOKABLE void changeMode(const QString& displayID, int mode);
    Q_INVOKABLE void retry(const QString& displayID);
    Q_INVOKABLE void save();
    Q_INVOKABLE void restore();
    Q_INVOKABLE void restoreModesOnly();
    Q_INVOKABLE void cancelRestoration();
    Q_INVOKABLE void choosePhysical();
    Q_INVOKABLE void recheckPhysical();
    Q_INVOKABLE void markWindow();
    Q_INVOKABLE void cancelWindowMarking();
    Q_INVOKABLE void restoreWindows();
    Q_INVOKABLE void cancelWindowRestoring();
    Q_INVOKABLE void clearWindows();

Q_SIGNALS:
    void cardChanged();
    void chosenModeChanged();

private:
    WorkspaceActions* actions_;
    WorkspaceCardModel model_;
    QVariantMap card_;
    int chosenMode_ = 0;  // standard
};

}  // namespace quendrift::ui
