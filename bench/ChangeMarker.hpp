#pragma once

// The number of the latest change, drawn on the screen as a row of black and white blocks in a small
// window that stays above the moving one, and read back from a decoded picture's luma: the comparison
// of bench/figures.sh tells with it which change a delivered picture shows, the same way for every
// program whose stream it decodes.
//
// Blocks of 32 × 32 pixels from the top-left corner: a white one and a black one (the reference of
// the reading), then the change number's 10 low bits, lowest first, then their parity.

#include "platform/linux/x11/XcbConnection.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace quendrift::bench {

class ChangeMarker {
public:
    static constexpr int block = 32, bits = 10, blocks = 2 + bits + 1;
    static constexpr std::uint32_t period = 1u << bits;

    explicit ChangeMarker(const std::string& display) {
        connection_.reset(xcb_connect(display.c_str(), nullptr));
        c_ = connection_.get();
        if (xcb_connection_has_error(c_)) throw std::runtime_error("no X connection for the marker");
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        white_ = screen->white_pixel;
        black_ = screen->black_pixel;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {black_, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, block * blocks, block, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND, &white_);
        show(0);
    }

    // Draws the number; the caller's next round trip to the server makes it visible.
    void show(std::uint32_t number) {
        int parity = 0;
        for (int i = 0; i < blocks; ++i) {
            bool on = i == 0;
            if (i >= 2 && i < 2 + bits) on = (number >> (i - 2)) & 1;
            if (i == 2 + bits) on = parity & 1;
            if (i >= 2 && i < 2 + bits) parity += on;
            const std::uint32_t colour = on ? white_ : black_;
            xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t r{std::int16_t(i * block), 0, block, block};
            xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
        }
        xcb_flush(c_);
    }

    // The number a picture's luma shows (modulo `period`); none when the row is not there or its
    // parity does not hold (a picture caught between two drawings).
    static std::optional<std::uint32_t> read(const std::uint8_t* luma, int stride, int width, int height) {
        if (width < block * blocks || height < block) return std::nullopt;
        auto mean = [&](int i) {
            int sum = 0;
            for (int y = block / 4; y < block * 3 / 4; ++y)
                for (int x = i * block + block / 4; x < i * block + block * 3 / 4; ++x) sum += luma[y * stride + x];
            return sum / (block / 2 * block / 2);
        };
        const int white = mean(0), black = mean(1);
        if (white - black < 100) return std::nullopt;
        const int middle = (white + black) / 2;
        std::uint32_t number = 0;
        int parity = 0;
        for (int i = 0; i < bits; ++i)
            if (mean(2 + i) > middle) {
                number |= 1u << i;
                ++parity;
            }
        if ((mean(2 + bits) > middle) != bool(parity & 1)) return std::nullopt;
        return number;
    }

private:
    platform::x11::ConnectionOwned connection_;  // the window and its context go with it
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::uint32_t white_ = 0, black_ = 0;
};

}  // namespace quendrift::bench
