#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace quendrift::ui {

// The QML item `QrCode`: the QR code of `text`, scaled to the item with hard module edges (no
// smoothing, which would blur the modules for a camera). `valid` is false when the text makes no code.
class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY textChanged)

public:
    explicit QrCodeItem(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    bool valid() const { return !image_.isNull(); }
    void paint(QPainter* painter) override;

    // Makes `QrCode` known to QML (module "Quendrift", version 1.0).
    static void registerType();

Q_SIGNALS:
    void textChanged();

private:
    QString text_;
    QImage image_;
};

}  // namespace quendrift::ui
