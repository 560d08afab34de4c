// Arbitrary bytes from a browser guest, as the room hands them over: as the offer text, as the guest's
// name, and parsed as a room reply whose fields the share reads (the ICE list, identifiers, a pointer
// message's coordinates, a frame identifier). Nothing may crash, and what is accepted keeps the form
// the checks promise.

#include "browser/BrowserShare.hpp"

#include <cstdlib>
#include <string>

using namespace quendrift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    if (BrowserShare::acceptsOffer(text)) {
        if (text.size() > 49'152 || text.find("m=video") == std::string::npos) std::abort();
    }
    if (BrowserShare::acceptsGuestName(text) && (text.empty() || text.size() > 256)) std::abort();

    Json reply = Json::parse(text, nullptr, false);
    if (!reply.is_object()) return 0;
    auto field = [&](const char* key) -> const Json* { return reply.contains(key) ? &reply[key] : nullptr; };
    if (auto servers = BrowserShare::iceServers(field("iceServers"))) {
        for (const auto& server : *servers)
            if (server.urls.empty() || !server.username.empty()) std::abort();
    }
    if (auto attempt = BrowserShare::hexField(field("attempt"), 32); attempt && attempt->size() != 32) std::abort();
    if (auto point = BrowserShare::point(reply, {"type", "x", "y"})) {
        if (point->x < 0 || point->x > 1 || point->y < 0 || point->y > 1) std::abort();
    }
    if (auto frame = BrowserShare::frameID(field("frame")); frame && (frame->empty() || frame->size() > 64)) std::abort();
    return 0;
}
