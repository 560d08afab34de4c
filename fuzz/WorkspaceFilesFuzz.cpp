// What the virtual displays keep among the stored defaults, with any content: the saved workspace
// profile (JSON text) and the slots' logical identifiers. The first byte picks which. A damaged value
// is no profile or no identifier, never a crash; a valid profile writes back to the same profile, and
// every identifier read sits under its slot's canonical key.

#include "displays/WorkspaceProfile.hpp"
#include "displays/WorkspaceSerials.hpp"
#include "platform/sim/MemoryDefaults.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

using namespace quendrift;
using namespace quendrift::displays;

namespace {

void profile(const std::string& text) {
    auto decoded = Profile::decode(text);
    if (!decoded) return;
    bool valid = Profile::valid(*decoded);
    auto written = decoded->json().dump();
    auto again = Profile::decode(written);
    if (!again || again->json() != decoded->json() || Profile::valid(*again) != valid) std::abort();
}

// One stored value per line: "key=value".
void identifiers(const std::string& text) {
    sim::MemoryDefaults defaults;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        defaults.setString(line.substr(0, equals), line.substr(equals + 1));
    }
    for (const auto& [slot, id] : WorkspaceSerials::storedIdentifiers(defaults)) {
        auto stored = defaults.string(WorkspaceSerials::identifierKey(slot));
        if (!stored || Uuid::parse(*stored) != id) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        profile(text);
    else
        identifiers(text);
    return 0;
}
