#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quendrift::platform {

// The window server's description of single windows: which process owns a window. The coordinator asks
// it whether the application whose sound a viewer may hear still has the shared window open.
class WindowOwners {
public:
    // One entry of the window server's list. A value the server left out, or gave as something other
    // than a number, is absent.
    struct Entry {
        std::optional<std::int64_t> windowNumber;
        std::optional<std::int64_t> ownerProcessID;
    };

    virtual ~WindowOwners() = default;

    // The window server's list when asked for exactly the window `windowID`: normally one entry, none
    // when the window is gone; nullopt when the list cannot be had. Any thread.
    virtual std::optional<std::vector<Entry>> entries(std::uint32_t windowID) const = 0;
};

}  // namespace quendrift::platform
