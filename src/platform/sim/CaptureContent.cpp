#include "platform/sim/CaptureContent.hpp"

#include <algorithm>

namespace quendrift::sim {

std::optional<platform::CaptureKit::Display> CaptureContent::display(std::uint32_t displayID) const {
    for (auto& d : displays())
        if (d.displayID == displayID) return d;
    return std::nullopt;
}

std::optional<platform::CaptureKit::Window> CaptureContent::window(std::uint32_t windowID) const {
    for (auto& w : windows())
        if (w.windowID == windowID) return w;
    return std::nullopt;
}

CaptureContentModel::Display CaptureContentModel::makeDisplay(std::uint32_t displayID, int width, int height,
                                                              double scale, double x, double y) {
    return Display{displayID, width, height, {x, y, double(width), double(height)}, scale};
}

void CaptureContentModel::putDisplay(const Display& display) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(displays_.begin(), displays_.end(), [&](auto& d) { return d.displayID == display.displayID; });
    if (it != displays_.end())
        *it = display;
    else
        displays_.push_back(display);
}

void CaptureContentModel::putWindow(const Window& window) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w.windowID == window.windowID; });
    if (it != windows_.end())
        *it = window;
    else
        windows_.push_back(window);
}

void CaptureContentModel::removeDisplay(std::uint32_t displayID) {
    std::lock_guard lock(mutex_);
    std::erase_if(displays_, [&](auto& d) { return d.displayID == displayID; });
}

void CaptureContentModel::removeWindow(std::uint32_t windowID) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](auto& w) { return w.windowID == windowID; });
}

std::vector<CaptureContentModel::Display> CaptureContentModel::displays() const {
    std::lock_guard lock(mutex_);
    return displays_;
}

std::vector<CaptureContentModel::Window> CaptureContentModel::windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

}  // namespace quendrift::sim
