/*
 * Converts the network settings to and from JSON and loads them at start-up. Loading passes the
 * decoded settings through authorizedRoutes, so a stored vpnEnabled or relayOnly of true does not
 * reach the caller. Decoding alone does not apply that rule.
 */
#include "core/RemoteSettings.hpp"

#include "core/DamagedFile.hpp"

#include <system_error>

namespace quendrift {

RemoteSettings RemoteSettings::authorizedRoutes() const {
    RemoteSettings copy = *this;
    copy.vpnEnabled = false;
    if (copy.relay) copy.relay = copy.relay->directProfile();
    return copy;
}

Json RemoteSettings::json() const {
    Json object = {{"vpnEnabled", vpnEnabled}};
    // Unset members are left out rather than written as false, so unset and false stay distinct in
    // the file.
    if (relay) object["relay"] = relay->json();
    if (automaticRelay) object["automaticRelay"] = *automaticRelay;
    if (automaticRelayOff) object["automaticRelayOff"] = *automaticRelayOff;
    return object;
}

RemoteSettings RemoteSettings::fromJson(const Json& value) {
    JsonObjectReader object(value, "");
    RemoteSettings settings;
    settings.vpnEnabled = object.boolean("vpnEnabled");
    if (auto relay = object.optionalObject("relay")) settings.relay = RelayProfile::fromJson(*relay);
    settings.automaticRelay = object.optionalBoolean("automaticRelay");
    settings.automaticRelayOff = object.optionalBoolean("automaticRelayOff");
    return settings;
}

LoadedRemoteSettings loadRemoteSettings(const LocalFiles& files, double wallSeconds) {
    LoadedRemoteSettings result;
    auto path = files.file(RemoteSettings::fileName);
    try {
        // The assignment comes last, after reading and decoding have succeeded, so any exception
        // leaves result.settings at its defaults.
        result.settings = RemoteSettings::decode(LocalFiles::read(path)).authorizedRoutes();
        return result;
    } catch (const std::exception& error) {
        // A missing file is the normal first start: no problem is reported and nothing is moved.
        if (isMissingFile(error)) return result;
        result.problem = error.what();
    }
    std::error_code ignored;
    // A failed move does not stop start-up; its error code is dropped, while problem still holds
    // the original read or decode error.
    result.keptAside = keepDamagedFileAside(path, wallSeconds, ignored);
    return result;
}

}  // namespace quendrift
