/*
 * Builds the filters that say what a stream captures, and derives the captured area and its scale
 * from them. Each factory fills only the fields its kind uses, and the two queries look at which
 * source is set rather than at the kind.
 */
#include "platform/CaptureKit.hpp"

namespace quendrift::platform {

using Filter = CaptureKit::ContentFilter;

Filter Filter::desktopIndependentWindow(const Window& window) {
    Filter f;
    f.kind = Kind::window;
    f.window = window;
    return f;
}

Filter Filter::displayExcludingWindows(const Display& display, std::vector<Window> excluded) {
    Filter f;
    f.kind = Kind::display;
    f.display = display;
    f.excludedWindows = std::move(excluded);
    return f;
}

Filter Filter::displayExcludingApplications(const Display& display, std::vector<RunningApplication> applications,
                                            std::vector<Window> exceptingWindows) {
    Filter f;
    f.kind = Kind::displayExcludingApplications;
    f.display = display;
    f.excludedApplications = std::move(applications);
    f.exceptedWindows = std::move(exceptingWindows);
    return f;
}

Rect Filter::contentRect() const {
    // The origin is dropped because the area is relative to the source: a window at (300, 200)
    // sized 800 by 600 gives (0, 0, 800, 600).
    if (window) return {{0, 0}, window->frame.standardized().size};
    if (display) return {{0, 0}, {double(display->width), double(display->height)}};
    return {};
}

double Filter::pointPixelScale() const {
    if (window) return window->pointPixelScale;
    if (display) return display->pointPixelScale;
    return 1;
}

}  // namespace quendrift::platform
