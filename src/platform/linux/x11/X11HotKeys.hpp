#pragma once

#include "platform/HotKeys.hpp"

#include <functional>
#include <memory>

namespace quendrift {
class AsioMainQueue;
}

namespace quendrift::platform {

// Global shortcuts as X11 key grabs on the root window of the display named by $DISPLAY. Command maps
// to the Super key (Mod4), Option to Alt (Mod1). Each shortcut is grabbed also with Caps Lock and Num
// Lock on, so that those do not disable it. Presses are read on the main loop.
//
// Without an X display, registering reports `noDisplay`; a key that another client holds reports the
// X error (BadAccess, 10).
class X11HotKeys final : public HotKeys {
public:
    static constexpr int noDisplay = -1;
    static constexpr int unknownKey = -2;

    explicit X11HotKeys(AsioMainQueue& queue);
    ~X11HotKeys() override;

    void installHandler(std::function<void(std::uint32_t id)> pressed) override;
    Result registerShortcut(const Shortcut& shortcut, std::uint32_t id) override;

    struct Connection;

private:
    AsioMainQueue& queue_;
    std::shared_ptr<Connection> connection_;
    std::function<void(std::uint32_t)> handler_;
};

}  // namespace quendrift::platform
