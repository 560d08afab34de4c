#pragma once

#include "core/JsonCoding.hpp"
#include "core/Uuid.hpp"
#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "platform/Defaults.hpp"
#include "platform/Geometry.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift::displays {

// A whole-point position in global display coordinates.
struct LayoutOrigin {
    std::int32_t x = 0, y = 0;

    // Only from a point whose coordinates are both exactly 32-bit integers.
    static std::optional<LayoutOrigin> from(Point point);
    Point point() const { return {double(x), double(y)}; }
    bool operator==(const LayoutOrigin&) const = default;
};

// The physical main display as it was when an arrangement was saved.
struct LayoutScreen {
    std::string uuid;
    Rect bounds;
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    double refreshRate = 0;
    double rotation = 0;
    bool operator==(const LayoutScreen&) const = default;
};

// The arrangement at save time: the main display and, per saved slot, its display's top-left corner.
struct SavedLayout {
    LayoutScreen primary;
    std::map<std::int64_t, LayoutOrigin> origins;
    bool operator==(const SavedLayout&) const = default;
};

// One own display and the origin a configuration transaction is to give it (never stored).
struct LayoutPlacement {
    std::int64_t slot = 0;
    std::uint32_t displayID = 0;
    LayoutOrigin origin;
    bool operator==(const LayoutPlacement&) const = default;
};

// The saved workspace: version 1 holds slots and modes, version 2 also their arrangement.
struct Profile {
    struct Slot {
        std::int64_t number = 0;
        Uuid logicalID;
        VirtualDisplayWorkspaceTypes::Mode mode = VirtualDisplayWorkspaceTypes::Mode::standard;
        bool operator==(const Slot&) const = default;
    };

    // The key of the stored profile: its JSON text as a string value.
    static constexpr const char* defaultsKey = "virtualDisplayWorkspaceProfile";

    std::int64_t version = 1;
    std::vector<Slot> slots;
    std::optional<SavedLayout> layout;

    Json json() const;
    // Strict: DecodingError for a missing member, a wrong type, a number out of its range, a bad UUID or
    // mode, a malformed bounds array or an origins member whose name is not a decimal integer.
    static Profile fromJson(const Json& value);
    // The profile in `text`, or nullopt when it is not a readable profile.
    static std::optional<Profile> decode(std::string_view text);

    // The rule every reader applies before trusting a stored profile: slots present, numbered
    // 1…65535 without repeats, distinct logical ids, at most one wide mode, and version 1 exactly
    // without a layout, version 2 exactly with one whose origins name exactly the saved slots.
    static bool valid(const Profile& profile);

    // The stored profile when it reads and is valid; anything else is absent (and left in place).
    static std::optional<Profile> load(const platform::Defaults& defaults);
    void store(platform::Defaults& defaults) const;

    bool operator==(const Profile&) const = default;
};

}  // namespace quendrift::displays
