#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift::platform {

// A QR code of a text (the pairing link), as a square of dark and light modules, made with libqrencode.
struct QrCode {
    int size = 0;                // modules per side
    std::vector<bool> modules;   // row by row, true for a dark module

    bool dark(int x, int y) const { return modules[std::size_t(y) * std::size_t(size) + std::size_t(x)]; }

    // The code of `text` at error-correction level M, in byte mode; none when the text does not fit a
    // QR code or the library fails.
    static std::optional<QrCode> encode(std::string_view text);

    // The code drawn for a terminal with half-block characters, two module rows a line, dark modules
    // dark on a light background and a quiet zone of `border` modules around it.
    std::string terminalText(int border = 2) const;
};

}  // namespace quendrift::platform
