#pragma once

#include "ui/DashboardActions.hpp"
#include "ui/DashboardSnapshot.hpp"
#include "ui/DashboardViewModel.hpp"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QSocketNotifier;

namespace quendrift::ui {
class BrowserGuestBridge;
class SetupBridge;
class WorkspaceBridge;
}  // namespace quendrift::ui

namespace quendrift::ui {

class SnapshotMailbox;

// The dashboard's object on the GUI thread. It takes the coordinator's snapshots, works out the texts
// and rules through the view-model, compares them with what it shows and signals only what changed.
// It holds the dashboard's own view state (which prompt is open, with the value it opened with) and
// turns the user's actions into calls of DashboardActions. It never sees a coordinator object.
// GUI thread only.
class DashboardBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(QString tint READ tint CONSTANT)
    Q_PROPERTY(QString surface READ surface CONSTANT)
    Q_PROPERTY(QString border READ border CONSTANT)
    Q_PROPERTY(QString secondary READ secondary CONSTANT)
    Q_PROPERTY(QString primary READ primary CONSTANT)
    Q_PROPERTY(QString headerIcon READ headerIcon CONSTANT)
    Q_PROPERTY(QString tintTile READ tintTile CONSTANT)
    Q_PROPERTY(QString tintFill READ tintFill CONSTANT)
    Q_PROPERTY(QString tintOutline READ tintOutline CONSTANT)
    Q_PROPERTY(QString red READ red CONSTANT)

    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

    Q_PROPERTY(QString statusText READ statusText NOTIFY headerChanged)
    Q_PROPERTY(QString statusColour READ statusColour NOTIFY headerChanged)
    Q_PROPERTY(QString statusColourRole READ statusColourRole NOTIFY headerChanged)
    Q_PROPERTY(QString statusFill READ statusFill NOTIFY headerChanged)
    Q_PROPERTY(QString statusTextColour READ statusTextColour NOTIFY headerChanged)
    Q_PROPERTY(QString statusTextColourRole READ statusTextColourRole NOTIFY headerChanged)
    Q_PROPERTY(bool stopVisible READ stopVisible NOTIFY headerChanged)
    Q_PROPERTY(QString stopText READ stopText NOTIFY headerChanged)

    Q_PROPERTY(QStringList cards READ cards NOTIFY cardsChanged)

    Q_PROPERTY(bool requestVisible READ requestVisible NOTIFY requestChanged)
    Q_PROPERTY(QString requestTitle READ requestTitle NOTIFY requestChanged)
    Q_PROPERTY(QString requestName READ requestName NOTIFY requestChanged)

    Q_PROPERTY(bool sharingVisible READ sharingVisible NOTIFY sharingChanged)
    Q_PROPERTY(QString sharingName READ sharingName NOTIFY sharingChanged)
    Q_PROPERTY(QVariantList panelRows READ panelRows NOTIFY sharingChanged)

    Q_PROPERTY(bool promptVisible READ promptVisible NOTIFY promptChanged)
    Q_PROPERTY(QString promptKind READ promptKind NOTIFY promptChanged)
    Q_PROPERTY(QString promptTitle READ promptTitle NOTIFY promptChanged)
    Q_PROPERTY(QString promptMessage READ promptMessage NOTIFY promptChanged)
    Q_PROPERTY(QString promptConfirmText READ promptConfirmText NOTIFY promptChanged)
    Q_PROPERTY(bool promptDestructive READ promptDestructive NOTIFY promptChanged)
    Q_PROPERTY(QString promptCancelText READ promptCancelText NOTIFY promptChanged)
    Q_PROPERTY(bool relaySettingsVisible READ relaySettingsVisible NOTIFY relaySettingsChanged)
    // The browser guest card, and the permission rows, readiness checks, settings card and relay sheet.
    Q_PROPERTY(QObject* guest READ guestObject CONSTANT)
    Q_PROPERTY(QObject* setup READ setupObject CONSTANT)
    Q_PROPERTY(QObject* workspace READ workspaceObject CONSTANT)

public:
    explicit DashboardBridge(DashboardActions& actions, QObject* parent = nullptr);
    ~DashboardBridge() override;

    BrowserGuestBridge& guest() { return *guest_; }
    SetupBridge& setup() { return *setup_; }
    QObject* guestObject() const;
    QObject* setupObject() const;
    WorkspaceBridge& workspace() { return *workspace_; }
    QObject* workspaceObject() const;

    // Takes the snapshots that arrive in `mailbox`, as the GUI's loop finds them.
    void attach(SnapshotMailbox& mailbox);
    // Shows this snapshot (what the mailbox's wake-up does; tests call it directly).
    void apply(std::shared_ptr<const DashboardSnapshot> snapshot);
    const std::shared_ptr<const DashboardSnapshot>& snapshot() const { return snapshot_; }
    std::uint64_t applied() const { return applied_; }

    static QString title();
    static QString subtitle();
    static QString tint();
    static QString surface();
    static QString border();
    static QString secondary();
    static QString primary();
    static QString headerIcon();
    static QString tintTile();
    static QString tintFill();
    static QString tintOutline();
    static QString red();

    QString notice() const { return notice_; }
    QString statusText() const;
    QString statusColour() const;
    QString statusColourRole() const;
    QString statusFill() const;
    QString statusTextColour() const;
    QString statusTextColourRole() const;
    bool stopVisible() const { return header_.stopVisible; }
    QString stopText() const;
    QStringList cards() const { return cards_; }
    bool requestVisible() const { return request_.has_value(); }
    QString requestTitle() const;
    QString requestName() const { return requestName_; }
    bool sharingVisible() const { return sharingVisible_; }
    QString sharingName() const { return sharingName_; }
    QVariantList panelRows() const;
    bool promptVisible() const { return prompt_.has_value(); }
    QString promptKind() const;
    QString promptTitle() const;
    QString promptMessage() const;
    QString promptConfirmText() const;
    bool promptDestructive() const { return prompt_ && prompt_->model.destructive; }
    QString promptCancelText() const;
    bool relaySettingsVisible() const { return relaySettings_; }

    // A card's frame, by the object name the column uses.
    Q_INVOKABLE QString cardTitle(const QString& card) const;
    Q_INVOKABLE QString cardIcon(const QString& card) const;
    Q_INVOKABLE QString icon(const QString& symbol) const;

    // The user's actions.
    Q_INVOKABLE void stopSharing();
    // The prompts, opened by the cards with the value they act on.
    Q_INVOKABLE void askRemoveDevice(const QString& deviceID);
    Q_INVOKABLE void askRememberSystemAudio(const QString& deviceID);
    Q_INVOKABLE void askRemoveDisplay(const QString& displayID);
    Q_INVOKABLE void askRemoveAllDisplays();
    Q_INVOKABLE void confirmPrompt();
    Q_INVOKABLE void dismissPrompt();
    Q_INVOKABLE void openRelaySettings();
    Q_INVOKABLE void closeRelaySettings();
    // The window's own events.
    Q_INVOKABLE void windowShown();
    Q_INVOKABLE void windowClosed();

    // Further objects the QML reads under their own names: the cards that have a bridge of their own.
    // They follow `snapshotApplied`. Added before the window is made.
    void addPart(const QString& name, QObject* part) { parts_.emplace_back(name, part); }
    const std::vector<std::pair<QString, QObject*>>& parts() const { return parts_; }

Q_SIGNALS:
    void noticeChanged();
    void headerChanged();
    void cardsChanged();
    void requestChanged();
    void sharingChanged();
    void promptChanged();
    void relaySettingsChanged();
    // A snapshot was taken in, after the signals above.
    void snapshotApplied();

private:
    struct OpenPrompt {
        PromptModel model;
        std::vector<std::string> targets;  // the device or the displays it acts on
    };
    void open(OpenPrompt prompt);
    void takeFromMailbox();

    DashboardActions& actions_;
    SnapshotMailbox* mailbox_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    std::shared_ptr<const DashboardSnapshot> snapshot_;
    std::uint64_t applied_ = 0;

    QString notice_;
    HeaderModel header_;
    QStringList cards_;
    std::optional<CardFrame> request_;
    QString requestName_;
    bool sharingVisible_ = false;
    QString sharingName_;
    std::vector<PanelRow> rows_;
    std::optional<OpenPrompt> prompt_;
    bool relaySettings_ = false;
    BrowserGuestBridge* guest_ = nullptr;  // children; the guest road's actions when `actions_` has them
    SetupBridge* setup_ = nullptr;
    std::vector<std::pair<QString, QObject*>> parts_;
    WorkspaceBridge* workspace_ = nullptr;
};

}  // namespace quendrift::ui
