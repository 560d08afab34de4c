/*
 * Keeps a scripted window list behind one mutex and answers queries from it. Listings hand out
 * copies and are counted; moves are recorded and also written back into the list, so later
 * listings and frame lookups show the new frames.
 */
#pragma once

#include "platform/WindowServer.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace quendrift::sim {

// The simulated computer's windows: a list that tests script (or a list that cannot be read), the
// desktop's own windows, the pointer, and window moves that land at once (and are recorded).
class SimWindowServer final : public platform::WindowServer {
public:
    struct Move {
        std::uint32_t window;
        Rect frame;
        bool resize;
        bool operator==(const Move&) const = default;
    };

    // The layer numbers of the simulated desktop.
    static constexpr Layers simulatedLayers{-1, 20, 24, 1000};

    void setWindows(std::optional<std::vector<Window>> windows) {
        std::lock_guard lock(mutex_);
        windows_ = std::move(windows);
    }
    void setDesktopOwned(std::set<std::uint32_t> ids) {
        std::lock_guard lock(mutex_);
        desktopOwned_ = std::move(ids);
    }
    void setPointer(std::optional<Point> location) {
        std::lock_guard lock(mutex_);
        pointer_ = location;
    }
    // Sets only what mayMoveWindows answers; moveWindow records and applies a move either way.
    void setMayMoveWindows(bool may) {
        std::lock_guard lock(mutex_);
        mayMove_ = may;
    }
    // Called after every listing, under no lock: a test moves windows "as the system would" here.
    std::function<void()> onListed;
    std::vector<Move> moves() const {
        std::lock_guard lock(mutex_);
        return moves_;
    }
    int listings() const {
        std::lock_guard lock(mutex_);
        return listings_;
    }

    Layers layers() const override { return simulatedLayers; }
    std::optional<std::vector<Window>> onScreenWindows() const override {
        std::optional<std::vector<Window>> result;
        {
            // The lock ends with this block because onListed may call setWindows or moveWindow,
            // and locking a std::mutex twice on one thread is undefined. The copy is taken first,
            // so what the callback changes shows up in the next listing, not this one.
            std::lock_guard lock(mutex_);
            ++listings_;
            result = windows_;
        }
        if (onListed) onListed();
        return result;
    }
    bool isDesktopOwned(std::uint32_t window) const override {
        std::lock_guard lock(mutex_);
        return desktopOwned_.contains(window);
    }
    std::optional<Point> pointerLocation() const override {
        std::lock_guard lock(mutex_);
        return pointer_;
    }
    bool mayMoveWindows() const override {
        std::lock_guard lock(mutex_);
        return mayMove_;
    }
    std::optional<Rect> frameOf(std::uint32_t window) const override {
        std::lock_guard lock(mutex_);
        // An unreadable list and an unknown window give the same empty answer.
        if (!windows_) return std::nullopt;
        for (const auto& w : *windows_)
            if (w.id == window) return w.frame;
        return std::nullopt;
    }
    void moveWindow(std::uint32_t window, const Rect& frame, bool resize) override {
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so moves() also reports moves of unlisted windows and moves
        // made while the list is unreadable.
        moves_.push_back({window, frame, resize});
        if (!windows_) return;
        for (auto& w : *windows_)
            if (w.id == window) {
                // Without resize the size in `frame` is ignored: a 100x50 window moved to a
                // 300x200 frame at (10, 20) lands there still 100x50.
                w.frame.origin = frame.origin;
                if (resize) w.frame.size = frame.size;
            }
    }

private:
    mutable std::mutex mutex_;
    // Starts readable but empty; nullopt means the list cannot be read.
    std::optional<std::vector<Window>> windows_ = std::vector<Window>{};
    std::set<std::uint32_t> desktopOwned_;
    std::optional<Point> pointer_;
    bool mayMove_ = true;
    std::vector<Move> moves_;
    mutable int listings_ = 0;
};

}  // namespace quendrift::sim
