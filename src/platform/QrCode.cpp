#include "platform/QrCode.hpp"

#include "platform/Owned.hpp"

#include <qrencode.h>

#include <memory>

namespace quendrift::platform {

std::optional<QrCode> QrCode::encode(std::string_view text) {
    std::string copy(text);  // the library wants a terminated string
    Owned<QRcode, QRcode_free> code(QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code || code->width <= 0) return std::nullopt;
    QrCode result;
    result.size = code->width;
    result.modules.resize(std::size_t(code->width) * std::size_t(code->width));
    for (std::size_t i = 0; i < result.modules.size(); ++i) result.modules[i] = (code->data[i] & 1) != 0;
    return result;
}

// A terminal shows light text on dark as often as the other way round, so the code draws its own
// background: every cell is a half block in white or black, foreground the upper module, background
// the lower one.
std::string QrCode::terminalText(int border) const {
    auto darkAt = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < size && y < size && dark(x, y);
    };
    std::string out;
    const int from = -border, to = size + border;
    for (int y = from; y < to; y += 2) {
        for (int x = from; x < to; ++x) {
            bool upper = darkAt(x, y), lower = y + 1 < to && darkAt(x, y + 1);
            out += upper ? "\x1b[30m" : "\x1b[97m";
            out += lower ? "\x1b[40m" : "\x1b[107m";
            out += "\u2580";  // upper half block
        }
        out += "\x1b[0m\n";
    }
    return out;
}

}  // namespace quendrift::platform
