#include "ui/QrCodeItem.hpp"

#include "ui/QrImage.hpp"

#include <QPainter>
#include <QQmlEngine>

namespace quendrift::ui {

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(false); setSmooth(false); }

void QrCodeItem::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // The code carries its own quiet zone; the white panel around it adds more.
    image_ = qrImage(text_.toStdString(), 2);
    Q_EMIT textChanged();
    update();
}

void QrCodeItem::paint(QPainter* painter) {
    if (image_.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->setRenderHint(QPainter::Antialiasing, false);
    // Whole pixels per module, centred, so that every module has the same size.
    const int side = static_cast<int>(std::min(width(), height()));
    const int scale = std::max(1, side / image_.width());
    const int drawn = scale * image_.width();
    QRect target((static_cast<int>(width()) - drawn) / 2, (static_cast<int>(height()) - drawn) / 2, drawn, drawn);
    painter->fillRect(boundingRect(), Qt::white);
    painter->drawImage(target, image_);
}

void QrCodeItem::registerType() { qmlRegisterType<QrCodeItem>("Quendrift", 1, 0, "QrCode"); }

}  // namespace quendrift::ui
