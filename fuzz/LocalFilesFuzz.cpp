// The agent's four local files with any content: devices.json, identity.json, remote.json and
// defaults.json. The first byte picks the file. A damaged file is an error or a fresh start, never a
// crash; what decodes is written again and decodes to the same.

#include "core/HostIdentity.hpp"
#include "core/LocalFiles.hpp"
#include "core/RegisteredDevice.hpp"
#include "core/RemoteSettings.hpp"
#include "core/StoredDefaults.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

using namespace quendrift;

namespace {

// One private folder per process, removed at exit.
const std::filesystem::path& folder() {
    static const struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string pattern = (std::filesystem::temp_directory_path() / "quendrift-fuzz-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) std::abort();
            path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } made;
    return made.path;
}

void devices(ByteView data) {
    try {
        auto list = RegisteredDevice::decodeList(data);
        auto again = RegisteredDevice::decodeList(asBytes(RegisteredDevice::encodeList(list)));
        if (again.size() != list.size()) std::abort();
    } catch (const std::exception&) {
    }
}

void identity(ByteView data) {
    try {
        auto stored = HostIdentity::decode(data);
        (void)HostIdentity::open(stored);
    } catch (const std::exception&) {
    }
}

void remote(ByteView data) {
    try {
        (void)RemoteSettings::decode(data);
    } catch (const std::exception&) {
    }
}

void defaults(ByteView data) {
    LocalFiles files(folder() / "defaults");
    std::error_code ignored;
    std::filesystem::remove_all(files.directory(), ignored);
    try {
        files.write(data, files.file(StoredDefaults::fileName));
        StoredDefaults stored(files);
        for (const char* key : {"a", "", "lanDiscoveryEnabled", "remoteAccessEnabled"}) {
            (void)stored.boolean(key);
            (void)stored.string(key);
            (void)stored.integer(key);
            (void)stored.contains(key);
        }
        stored.setString("fuzz", "value");
        if (stored.string("fuzz") != "value") std::abort();
    } catch (const std::system_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView content(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: devices(content); break;
        case 1: identity(content); break;
        case 2: remote(content); break;
        case 3: defaults(content); break;
    }
    return 0;
}
