/*
 * Hosts the dashboard's QML in a QQuickView and ties the window's visibility to the bridge. The
 * constructor hands the bridge and its parts to the QML context, loads the content, and then
 * starts listening for the window being shown or closed. A close request becomes a hide, so the
 * same view and its QML state serve the next showing. Lookups walk the loaded item tree by object
 * name and find nothing when the content did not load.
 */
#include "ui/DashboardWindow.hpp"

#include "platform/Log.hpp"
#include "platform/qt/SecretClipboard.hpp"
#include "ui/BrowserGuestBridge.hpp"
#include "ui/DashboardBridge.hpp"
#include "ui/QrCodeItem.hpp"

#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

namespace quendrift::ui {

namespace {

// Depth first, a parent before its children and siblings in childItems() order, which settles what
// "first" means for `item`. The null check covers a root object that is missing after a failed
// load.
void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& found) {
    if (!item) return;
    if (item->objectName() == name) found.append(item);
    for (auto* child : item->childItems()) collect(child, name, found);
}

}  // namespace

DashboardWindow::DashboardWindow(DashboardBridge& bridge) : bridge_(bridge), view_(std::make_unique<QQuickView>()) {
    QrCodeItem::registerType();
    view_->engine()->setNetworkAccessManagerFactory(&offline_);
    // Context properties go in before setSource: bindings are evaluated while the QML loads, and a
    // name missing then would be a reference error.
    view_->rootContext()->setContextProperty("dashboard", &bridge_);
    bridge_.guest().setCopySecret([](const std::string& link) { platform::qt::copySecretText(link); });
    for (const auto& [name, part] : bridge_.parts()) view_->rootContext()->setContextProperty(name, part);
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setColor(Qt::white);
    view_->resize(550, 690);
    view_->setMinimumSize(QSize(490, 480));
    view_->setSource(QUrl("qrc:/quendrift/qml/Dashboard.qml"));
    for (const auto& error : view_->errors()) errors_ += error.toString() + "\n";
    if (!errors_.isEmpty()) Log("dashboard").error("The dashboard's QML did not load: ", errors_.toStdString());
    view_->installEventFilter(this);
    connect(view_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible) bridge_.windowShown();
    });
}

DashboardWindow::~DashboardWindow() { view_->removeEventFilter(this); }

bool DashboardWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_.get() && event->type() == QEvent::Close) {
        // The window outlives its closing: it is hidden and shown again later with its state.
        event->ignore();
        // Hiding raises visibleChanged(false), which the handler in the constructor ignores; the
        // bridge hears of the close from the call below.
        view_->hide();
        bridge_.windowClosed();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QList<QQuickItem*> DashboardWindow::items(const QString& objectName) const {
    QList<QQuickItem*> found;
    collect(view_->rootObject(), objectName, found);
    return found;
}

QQuickItem* DashboardWindow::item(const QString& objectName) const {
    auto found = items(objectName);
    return found.isEmpty() ? nullptr : found.front();
}

bool DashboardWindow::useKoreanFont(QGuiApplication& application) {
    const QString family = "Noto Sans CJK KR";
    if (!QFontDatabase::families().contains(family)) {
        Log("dashboard").info("The font ", family.toStdString(), " is not installed: Korean texts may not render");
        return false;
    }
    QFont font(family);
    font.setPixelSize(13);
    application.setFont(font);
    return true;
}

}  // namespace quendrift::ui
