#pragma once

#include "ui/OfflineNetworkFactory.hpp"

#include <QObject>
#include <QString>

#include <memory>

class QGuiApplication;
class QQuickItem;
class QQuickView;

namespace quendrift::ui {

class DashboardBridge;

// The dashboard's window: the QML content over a bridge, made hidden. Closing it only hides it (it is
// never released); being shown and being closed are reported to the bridge. GUI thread.
class DashboardWindow : public QObject {
    Q_OBJECT
public:
    explicit DashboardWindow(DashboardBridge& bridge);
    ~DashboardWindow() override;

    QQuickView& view() { return *view_; }
    // The first visible or hidden item of the content with this object name, or nullptr.
    QQuickItem* item(const QString& objectName) const;
    // Every item with this object name, in the content's tree order.
    QList<QQuickItem*> items(const QString& objectName) const;
    // The QML's load errors, empty when it loaded.
    const QString& errors() const { return errors_; }

    // The font that renders the Korean texts (Debian's Noto CJK), made the application's font when
    // installed; false when it is not.
    static bool useKoreanFont(QGuiApplication& application);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DashboardBridge& bridge_;
    // Before the view, so that it outlives the view's engine.
    OfflineNetworkFactory offline_;
    std::unique_ptr<QQuickView> view_;
    QString errors_;
};

}  // namespace quendrift::ui
