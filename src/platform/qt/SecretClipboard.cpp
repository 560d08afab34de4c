#include "platform/qt/SecretClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace quendrift::platform::qt {

bool copySecretText(const std::string& text) {
    auto* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                                     : nullptr;
    if (!clipboard) return false;
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    // The hint that KDE's and other clipboard managers honour: not kept in their history.
    data->setData("x-kde-passwordManagerHint", "secret");
    clipboard->clear();
    clipboard->setMimeData(data);
    return true;
}

}  // namespace quendrift::platform::qt
