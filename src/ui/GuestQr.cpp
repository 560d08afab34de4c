/*
 * Turns a text into a QR code and writes its dark modules as one black SVG path over a white
 * square.
 */
#include "ui/GuestQr.hpp"

#include "platform/QrCode.hpp"

namespace quendrift::ui {

std::optional<std::string> guestQrSvg(const std::string& text) {
    auto code = platform::QrCode::encode(text);
    if (!code || code->size <= 0) return std::nullopt;
    // The margin is added on both sides, so a code of 21 modules gives a side of 21 + 2 * 2 = 25
    // units.
    constexpr int quiet = 2;
    const int side = code->size + 2 * quiet;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(side) + " " +
                      std::to_string(side) + "\" shape-rendering=\"crispEdges\"><rect width=\"" +
                      std::to_string(side) + "\" height=\"" + std::to_string(side) +
                      "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    // One horizontal run of dark modules per path segment keeps the picture small.
    for (int y = 0; y < code->size; ++y) {
        for (int x = 0; x < code->size;) {
            if (!code->dark(x, y)) {
                ++x;
                continue;
            }
            int run = x;
            while (run < code->size && code->dark(run, y)) ++run;
            // Each run is a closed rectangle one unit high. Seven dark modules from x = 0 in row 0
            // become "M2 2h7v1h-7z", shifted by the margin.
            svg += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h" + std::to_string(run - x) +
                   "v1h-" + std::to_string(run - x) + "z";
            // Continues behind the run, so no module is drawn twice.
            x = run;
        }
    }
    svg += "\"/></svg>";
    return svg;
}

}  // namespace quendrift::ui
