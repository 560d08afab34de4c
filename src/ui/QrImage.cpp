#include "ui/QrImage.hpp"

#include <qrencode.h>

#include <memory>

namespace quendrift::ui {

std::optional<QrModules> qrModules(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return std::nullopt;
    QrModules modules;
    modules.size = code->width;
    modules.dark.resize(static_cast<std::size_t>(code->width) * code->width);
    // The lowest bit of each byte is the module's colour; the others say what the module is part of.
    for (std::size_t i = 0; i < modules.dark.size(); ++i) modules.dark[i] = code->data[i] & 1;
    return modules;
}

QImage qrImage(const std::string& text, int quietZone) {
    auto modules = qrModules(text);
    if (!modules) return {};
    const int side = modules->size + 2 * quietZone;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < modules->size; ++y) {
        auto* line = image.scanLine(y + quietZone);
        for (int x = 0; x < modules->size; ++x)
            if (modules->at(x, y)) line[x + quietZone] = 0;
    }
    return image;
}

}  // namespace quendrift::ui
