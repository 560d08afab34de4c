#pragma once

#include <QImage>

#include <optional>
#include <string>
#include <vector>

namespace quendrift::ui {

// A QR code's modules: `size` × `size`, row by row from the top left, true for a dark module.
struct QrModules {
    int size = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// The QR code of `text` (byte mode, medium error correction); none when the text does not fit in one.
std::optional<QrModules> qrModules(const std::string& text);

// The code as a black-on-white picture of one pixel per module with a quiet zone of `quietZone` modules
// on every side: to be scaled up without smoothing. A null image when the text does not fit.
QImage qrImage(const std::string& text, int quietZone = 4);

}  // namespace quendrift::ui
