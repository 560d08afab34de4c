#pragma once

#include "platform/WindowOwners.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <memory>

namespace quendrift::platform::x11 {

// Which process owns an X11 window: its _NET_WM_PID, which the window's client publishes, else the
// process the X-Resource extension names for the client that made it (absent when neither says).
// A window that no longer exists has no entry. Any thread.
class X11WindowOwners final : public WindowOwners {
public:
    explicit X11WindowOwners(std::shared_ptr<XcbConnection> connection) : x_(std::move(connection)) {}

    std::optional<std::vector<Entry>> entries(std::uint32_t windowID) const override;

private:
    std::shared_ptr<XcbConnection> x_;
};

}  // namespace quendrift::platform::x11
