/*
 * Supplies QML with a network manager that passes qrc, file and data requests through and swaps
 * the URL of the rest before Qt handles them.
 */
#include "ui/OfflineNetworkFactory.hpp"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace quendrift::ui {

namespace {

// Resources and local files as usual; every other request is sent nowhere and fails.
class OfflineNetwork final : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* data) override {
        const QString scheme = request.url().scheme();
        if (scheme == "qrc" || scheme == "file" || scheme == "data")
            return QNetworkAccessManager::createRequest(operation, request, data);
        QNetworkRequest refused(request);
        // The caller still needs a reply object, so the request is changed rather than dropped: Qt
        // knows no `offline` scheme and the reply ends in an error.
        refused.setUrl(QUrl("offline:refused"));
        return QNetworkAccessManager::createRequest(operation, refused, data);
    }
};

}  // namespace

QNetworkAccessManager* OfflineNetworkFactory::create(QObject* parent) { return new OfflineNetwork(parent); }

}  // namespace quendrift::ui
