#pragma once

#include "core/LocalFiles.hpp"
#include "core/RelayProfile.hpp"

#include <optional>

namespace quendrift {

// The persisted network settings, kept in remote.json.
struct RemoteSettings {
    bool vpnEnabled = false;  // always false after authorizedRoutes
    std::optional<RelayProfile> relay;
    std::optional<bool> automaticRelay;     // only true counts as set
    std::optional<bool> automaticRelayOff;  // only true counts as set

    static constexpr const char* fileName = "remote.json";

    // vpnEnabled false and the relay profile, when present, replaced by its direct profile.
    RemoteSettings authorizedRoutes() const;

    Json json() const;
    static RemoteSettings fromJson(const Json& value);  // DecodingError on a malformed file

    std::string encode() const { return compactJson(json()); }
    static RemoteSettings decode(ByteView data) { return fromJson(parseJson(data)); }

    bool operator==(const RemoteSettings&) const = default;
};

// What reading remote.json at start-up found.
struct LoadedRemoteSettings {
    RemoteSettings settings;               // fresh settings unless the file was read
    std::optional<std::string> problem;    // why a present file was not used
    std::optional<std::filesystem::path> keptAside;  // where the damaged file was moved
};

// Reads remote.json. A missing file gives the fresh settings. A file that exists but cannot be read or
// decoded is moved aside (renamed with a ".damaged-…" suffix) so that the next save does not silently
// replace the user's settings, and the fresh settings are used.
LoadedRemoteSettings loadRemoteSettings(const LocalFiles& files, double wallSeconds);

}  // namespace quendrift
