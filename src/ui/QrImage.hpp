#pragma once

#include <QImage>

#include <string>

namespace quendrift::ui {

// The QR code of `text` (the platform's encoder: byte mode, medium error correction) as a black-on-white
// picture of one pixel per module with a quiet zone of `quietZone` modules on every side: to be scaled
// up without smoothing. A null image when the text does not fit in one.
QImage qrImage(const std::string& text, int quietZone = 4);

}  // namespace quendrift::ui
