#pragma once

#include "platform/DisplaySystem.hpp"
#include "platform/Geometry.hpp"
#include "platform/WindowOwners.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace quendrift {

// The sound a session may stream: one application's, tied to the shared window and its owner process,
// or the whole computer's while a display is shared. Compared by value.
struct AppAudioScope {
    struct Application {
        std::uint32_t windowID = 0;
        std::int32_t processID = 0;
        std::string applicationName;
        bool operator==(const Application&) const = default;
    };
    struct System {
        platform::DisplayID displayID = platform::nullDisplay;
        bool operator==(const System&) const = default;
    };
    std::variant<Application, System> value;

    static AppAudioScope application(std::uint32_t windowID, std::int32_t processID, std::string name) {
        return {Application{windowID, processID, std::move(name)}};
    }
    static AppAudioScope system(platform::DisplayID displayID) { return {System{displayID}}; }

    // Whether the scope still names something that exists: the shared window, still owned by the same
    // process; or the display, still active.
    bool isCurrent(const platform::WindowOwners& windows, const platform::DisplaySystem& displays) const;

    bool operator==(const AppAudioScope&) const = default;
};

}  // namespace quendrift
