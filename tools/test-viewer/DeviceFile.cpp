/*
 * Stores one paired device as a JSON object and reads it back. defaultPath takes the location from
 * the environment, while load and save accept whatever path the caller passes. The key names in
 * load and save are matched by hand, so renaming one means changing both, and files already
 * written still hold the old name.
 */
#include "test-viewer/DeviceFile.hpp"

#include "core/JsonCoding.hpp"
#include "platform/AtomicFile.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quendrift::tools {

std::filesystem::path DeviceFile::defaultPath() {
    std::filesystem::path base;
    // A variable set to an empty string counts as unset, so an empty XDG_DATA_HOME falls through
    // to HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        base = data;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local" / "share";
    else
        throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set");
    return base / "Quendrift-test-viewer" / "device.json";
}

DeviceFile DeviceFile::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no paired device in " + path.string() + ": pair first");
    std::stringstream text;
    text << in.rdbuf();
    try {
        auto json = Json::parse(text.str());
        DeviceFile file;
        file.address = json.at("address").get<std::string>();
        file.port = json.at("port").get<std::uint16_t>();
        file.fingerprint = json.at("fingerprint").get<std::string>();
        file.id = json.at("id").get<std::string>();
        file.token = json.at("token").get<std::string>();
        // From here on a missing key gives an empty string, whereas at() above throws. save leaves
        // the three relay keys out when there is no endpoint, so their absence is normal.
        file.computerName = json.value("computerName", "");
        file.relayEndpoint = json.value("relayEndpoint", "");
        file.relayAccessKey = json.value("relayAccessKey", "");
        file.relayPin = json.value("relayPin", "");
        return file;
    } catch (const std::exception& error) {
        throw std::runtime_error(path.string() + " cannot be read: " + error.what());
    }
}

void DeviceFile::save(const std::filesystem::path& path) const {
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path())) {
        std::filesystem::create_directories(path.parent_path());
        // Applies only to a folder created here: an existing one keeps its permissions. Replacing
        // the mode removes what the umask had left to group and others.
        std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }
    Json json{{"address", address}, {"port", port},          {"fingerprint", fingerprint},
              {"id", id},           {"token", token},        {"computerName", computerName}};
    if (!relayEndpoint.empty()) {
        json["relayEndpoint"] = relayEndpoint;
        json["relayAccessKey"] = relayAccessKey;
        json["relayPin"] = relayPin;
    }
    platform::writeFileAtomically(path, asBytes(json.dump(2)), 0600);
}

}  // namespace quendrift::tools
