/*
 * Answers which simulated displays and windows exist, and finds one by its id. The lookups in the
 * base class scan whatever list the subclass returns, so they work for any source. The model
 * guards both of its lists with one mutex and gives out copies, so a reader never holds the lock
 * while it walks a list.
 */
#include "platform/sim/CaptureContent.hpp"

#include <algorithm>

namespace quendrift::sim {

// Searches the list as it is at this moment and returns a copy; a later change to the source does
// not show in it, and an unknown id gives nullopt.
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
    return Display{displayID, width, height, {{x, y}, {double(width), double(height)}}, scale};
}

namespace {
// Replaces the entry with the same id, or adds the item.
template <class T>
void put(std::vector<T>& list, const T& item, std::uint32_t T::*id) {
    // The member pointer lets one template match by displayID or windowID. A replaced entry keeps
    // its place in the list. The caller holds the mutex.
    auto it = std::find_if(list.begin(), list.end(), [&](const T& existing) { return existing.*id == item.*id; });
    if (it != list.end())
        *it = item;
    else
        list.push_back(item);
}
}  // namespace

void CaptureContentModel::putDisplay(const Display& display) {
    std::lock_guard lock(mutex_);
    put(displays_, display, &Display::displayID);
}

void CaptureContentModel::putWindow(const Window& window) {
    std::lock_guard lock(mutex_);
    put(windows_, window, &Window::windowID);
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
