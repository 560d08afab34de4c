#pragma once

#include <optional>
#include <string>

namespace quendrift::ui {

// The QR code of the guest's invitation link as an SVG picture: one unit per module, with a quiet zone
// of two modules, drawn with hard edges so that it stays sharp at any size. None when the text does
// not fit a QR code.
std::optional<std::string> guestQrSvg(const std::string& text);

}  // namespace quendrift::ui
