#pragma once

#include "platform/CaptureKit.hpp"

#include <mutex>
#include <optional>
#include <vector>

namespace quendrift::sim {

// Where the simulated capture source learns which displays and windows exist right now. The only seam
// between the capture source and the rest of the simulated computer: tests fill a CaptureContentModel,
// and the simulated display system can answer it from its own display and window lists.
class CaptureContent {
public:
    virtual ~CaptureContent() = default;
    virtual std::vector<platform::CaptureKit::Display> displays() const = 0;
    virtual std::vector<platform::CaptureKit::Window> windows() const = 0;

    std::optional<platform::CaptureKit::Display> display(std::uint32_t displayID) const;
    std::optional<platform::CaptureKit::Window> window(std::uint32_t windowID) const;
};

// A content list that a test writes directly. Any thread.
class CaptureContentModel final : public CaptureContent {
public:
    using Display = platform::CaptureKit::Display;
    using Window = platform::CaptureKit::Window;

    // A display of `width` × `height` points at `scale` pixels per point, at the given origin.
    static Display makeDisplay(std::uint32_t displayID, int width, int height, double scale = 1, double x = 0,
                               double y = 0);

    // Adds the display or window, or replaces the one with the same id.
    void putDisplay(const Display& display);
    void putWindow(const Window& window);
    void removeDisplay(std::uint32_t displayID);
    void removeWindow(std::uint32_t windowID);

    std::vector<Display> displays() const override;
    std::vector<Window> windows() const override;

private:
    mutable std::mutex mutex_;
    std::vector<Display> displays_;
    std::vector<Window> windows_;
};

}  // namespace quendrift::sim
