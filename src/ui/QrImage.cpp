/*
 * Draws an encoded QR symbol as a grayscale image, one byte per module.
 */
#include "ui/QrImage.hpp"

#include "platform/QrCode.hpp"

namespace quendrift::ui {

QImage qrImage(const std::string& text, int quietZone) {
    if (text.empty()) return {};
    auto code = platform::QrCode::encode(text);
    if (!code || code->size <= 0) return {};
    // With size 21 and quietZone 2 the side is 25, and module (0, 0) lands on pixel (2, 2).
    const int side = code->size + 2 * quietZone;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->size; ++y) {
        auto* line = image.scanLine(y + quietZone);
        for (int x = 0; x < code->size; ++x)
            if (code->dark(x, y)) line[x + quietZone] = 0;
    }
    return image;
}

}  // namespace quendrift::ui
