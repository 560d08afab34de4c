/*
 * Turns the saved workspace into JSON text and back, and decides whether a stored profile may be
 * used. Loading goes from the defaults through decode and fromJson to valid, and a failure at any
 * of these steps ends as nullopt. fromJson checks shape and types only, so a profile that comes
 * straight from decode can still break the slot and version rules. Storing writes the profile as
 * it stands, without running valid.
 */
#include "displays/WorkspaceProfile.hpp"

#include "displays/limits.hpp"

#include <charconv>
#include <cmath>
#include <set>

namespace quendrift::displays {

namespace {

using Mode = VirtualDisplayWorkspaceTypes::Mode;

DecodingError corrupted(const std::string& path, const std::string& what) {
    return DecodingError(DecodingError::Kind::dataCorrupted, path, what);
}

double numberAt(const Json& value, const std::string& path) {
    if (!value.is_number()) throw JsonObjectReader::mismatch(path, "Double", value);
    return value.get<double>();
}

// [[x, y], [width, height]]
Rect decodeBounds(const Json& value, const std::string& path) {
    // The path grows with each index, so an error names the exact number: for bounds at P, a bad y
    // is reported at P[0][1] and a bad height at P[1][1].
    auto pair = [&](const Json& item, const std::string& itemPath) {
        if (!item.is_array() || item.size() != 2) throw corrupted(itemPath, "Expected two numbers.");
        return std::pair{numberAt(item[0], itemPath + "[0]"), numberAt(item[1], itemPath + "[1]")};
    };
    if (!value.is_array() || value.size() != 2) throw corrupted(path, "Expected an origin and a size.");
    auto [x, y] = pair(value[0], path + "[0]");
    auto [width, height] = pair(value[1], path + "[1]");
    return Rect{{x, y}, {width, height}};
}

// A member name of "origins": an optional minus sign and decimal digits, nothing else.
std::optional<std::int64_t> decimal(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so the end test is what rejects
    // "12a". A number too large for 64 bits fails through ec, "-3" passes as -3, and "+3" is
    // refused.
    if (ec != std::errc() || ptr != end || text.empty() || text.front() == '+') return std::nullopt;
    return value;
}

Profile::Slot decodeSlot(const Json& value, const std::string& path) {
    JsonObjectReader object(value, path);
    Profile::Slot slot;
    slot.number = object.integer<std::int64_t>("number");
    auto id = Uuid::parse(object.string("logicalID"));
    if (!id) throw corrupted(object.pathOf("logicalID"), "Attempted to decode UUID from invalid UUID string.");
    slot.logicalID = *id;
    // The test comes before at() so that a missing mode is reported as a DecodingError with its
    // path, not as an exception of the JSON library.
    if (!object.has("mode")) throw DecodingError(DecodingError::Kind::keyNotFound, object.pathOf("mode"), "No value.");
    slot.mode = Mode::fromJson(object.json().at("mode"), object.pathOf("mode"));
    return slot;
}

SavedLayout decodeLayout(const JsonObjectReader& object) {
    SavedLayout layout;
    auto primary = object.object("primary");
    layout.primary.uuid = primary.string("uuid");
    if (!primary.has("bounds")) throw DecodingError(DecodingError::Kind::keyNotFound, primary.pathOf("bounds"), "No value.");
    layout.primary.bounds = decodeBounds(primary.json().at("bounds"), primary.pathOf("bounds"));
    layout.primary.pixelWidth = primary.integer<std::int64_t>("pixelWidth");
    layout.primary.pixelHeight = primary.integer<std::int64_t>("pixelHeight");
    layout.primary.refreshRate = primary.number("refreshRate");
    layout.primary.rotation = primary.number("rotation");
    auto origins = object.object("origins");
    for (const auto& [name, value] : origins.json().items()) {
        auto slot = decimal(name);
        // Only the form of the name is checked here. Whether the number belongs to a saved slot is
        // left to valid, which sees slots and origins together.
        if (!slot) throw corrupted(origins.pathOf(name), "Origin key is not a slot number.");
        JsonObjectReader origin(value, origins.pathOf(name));
        layout.origins[*slot] = LayoutOrigin{origin.integer<std::int32_t>("x"), origin.integer<std::int32_t>("y")};
    }
    return layout;
}

}  // namespace

std::optional<LayoutOrigin> LayoutOrigin::from(Point point) {
    auto exact = [](double v) -> std::optional<std::int32_t> {
        // The range is tested before the cast because converting a double outside the 32-bit range
        // is undefined. Both limits are exact as doubles, so they are accepted themselves. For
        // example, -1920.0 becomes -1920, while 12.5, infinity and 2147483648.0 give nullopt.
        if (!std::isfinite(v) || std::trunc(v) != v || v < -2147483648.0 || v > 2147483647.0) return std::nullopt;
        return std::int32_t(v);
    };
    auto x = exact(point.x), y = exact(point.y);
    if (!x || !y) return std::nullopt;
    return LayoutOrigin{*x, *y};
}

// The counterpart of fromJson: member names and nesting must stay the same in both, or profiles
// already stored stop loading. The layout member is left out entirely when there is no
// arrangement.
Json Profile::json() const {
    Json slotsJson = Json::array();
    for (const auto& slot : slots)
        slotsJson.push_back({{"number", slot.number}, {"logicalID", slot.logicalID.uuidString()}, {"mode", slot.mode.json()}});
    Json result{{"version", version}, {"slots", std::move(slotsJson)}};
    if (layout) {
        const auto& screen = layout->primary;
        // A default Json is null, so this starts as an object to keep an empty set of origins an
        // object. Slot numbers become text because JSON member names are strings; decimal reads
        // them back.
        Json origins = Json::object();
        for (const auto& [slot, origin] : layout->origins)
            origins[std::to_string(slot)] = {{"x", origin.x}, {"y", origin.y}};
        result["layout"] = {
            {"primary",
             {{"uuid", screen.uuid},
              {"bounds", Json::array({Json::array({screen.bounds.origin.x, screen.bounds.origin.y}),
                                      Json::array({screen.bounds.size.width, screen.bounds.size.height})})},
              {"pixelWidth", screen.pixelWidth},
              {"pixelHeight", screen.pixelHeight},
              {"refreshRate", screen.refreshRate},
              {"rotation", screen.rotation}}},
            {"origins", std::move(origins)}};
    }
    return result;
}

Profile Profile::fromJson(const Json& value) {
    JsonObjectReader object(value, "");
    Profile profile;
    // Any integer is accepted as the version here; valid ties it to the presence of a layout.
    profile.version = object.integer<std::int64_t>("version");
    if (!object.has("slots")) throw DecodingError(DecodingError::Kind::keyNotFound, "slots", "No value.");
    profile.slots = decodeArray(object.json().at("slots"), "slots", decodeSlot);
    if (auto layout = object.optionalObject("layout")) profile.layout = decodeLayout(*layout);
    return profile;
}

std::optional<Profile> Profile::decode(std::string_view text) {
    try {
        return fromJson(parseJson(asBytes(text)));
    } catch (const DecodingError&) {
        return std::nullopt;
    } catch (const Json::exception&) {  // a member read with at() that is missing
        return std::nullopt;
    }
}

bool Profile::valid(const Profile& profile) {
    if (profile.slots.empty()) return false;
    std::set<std::int64_t> numbers;
    std::set<Uuid> ids;
    int wide = 0;
    for (const auto& slot : profile.slots) {
        if (slot.number < 1 || slot.number > limits::maxSlot) return false;
        // insert reports false in second when the value was already there, which catches a
        // repeated number or logical id in the same pass.
        if (!numbers.insert(slot.number).second || !ids.insert(slot.logicalID).second) return false;
        if (slot.mode.isWide() && ++wide > 1) return false;
    }
    // Slots 1 and 3 without a layout need version 1. With a layout they need version 2 and origins
    // for exactly 1 and 3: origins for 1 alone, or for 1, 3 and 4, are rejected.
    if (!profile.layout) return profile.version == 1;
    if (profile.version != 2) return false;
    std::set<std::int64_t> placed;
    for (const auto& [slot, origin] : profile.layout->origins) placed.insert(slot);
    return placed == numbers;
}

// Unreadable text and a profile that breaks the rules look the same to the caller as no profile at
// all.
std::optional<Profile> Profile::load(const platform::Defaults& defaults) {
    auto text = defaults.string(defaultsKey);
    if (!text) return std::nullopt;
    auto profile = decode(*text);
    if (!profile || !valid(*profile)) return std::nullopt;
    return profile;
}

// The whole profile is one string value, so slots and layout are replaced together.
void Profile::store(platform::Defaults& defaults) const { defaults.setString(defaultsKey, compactJson(json())); }

}  // namespace quendrift::displays
