#pragma once

// The dashboard's QML reaches no network: its pictures and files are in the program's resources, so a
// request for anything else (an image that markup in a viewer's name or a window's title points at)
// fails at once, and no address outside ever learns that the dashboard showed it.

#include <QQmlNetworkAccessManagerFactory>

namespace quendrift::ui {

class OfflineNetworkFactory final : public QQmlNetworkAccessManagerFactory {
public:
    QNetworkAccessManager* create(QObject* parent) override;
};

}  // namespace quendrift::ui
