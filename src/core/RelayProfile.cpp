/*
 * Turns a stored endpoint, key and pin into something usable, or refuses it. Validation runs on
 * demand: isValid builds on url, which narrows what UrlComponents::parse accepts down to a bare
 * https server address. The JSON functions copy the members without checking them.
 */
#include "core/RelayProfile.hpp"

namespace quendrift {

bool isDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<UrlComponents> RelayProfile::url() const {
    auto url = UrlComponents::parse(endpoint);
    if (!url) return std::nullopt;
    // The comparison is exact and parse keeps the case as typed, so "HTTPS" and a missing scheme
    // are both refused.
    if (url->scheme != "https") return std::nullopt;
    if (!url->host || url->host->empty()) return std::nullopt;
    if (url->user || url->password || url->query || url->fragment) return std::nullopt;
    if (!url->path.empty() && url->path != "/") return std::nullopt;
    if (url->port && (*url->port < 1 || *url->port > 65535)) return std::nullopt;
    return url;
}

bool RelayProfile::isValid() const {
    return url().has_value() && isDigest(accessKey) && (certificatePin.empty() || isDigest(certificatePin));
}

std::string RelayProfile::shownEndpoint(std::string_view endpoint) {
    const auto at = endpoint.rfind('@');
    if (at == std::string_view::npos) return std::string(endpoint);
    auto separator = endpoint.find("://");
    const std::size_t start = separator == std::string_view::npos || separator > at ? 0 : separator + 3;
    return std::string(endpoint.substr(0, start)) + "***" + std::string(endpoint.substr(at));
}

Json RelayProfile::json() const {
    return Json{{"endpoint", endpoint}, {"accessKey", accessKey}, {"certificatePin", certificatePin}, {"relayOnly", relayOnly}};
}

RelayProfile RelayProfile::directProfile() const {
    RelayProfile copy = *this;
    copy.relayOnly = false;
    return copy;
}

RelayProfile RelayProfile::fromJson(const JsonObjectReader& object) {
    // These initializers are positional and must follow the member order; swapping two of the
    // strings would still compile.
    return RelayProfile{object.string("endpoint"), object.string("accessKey"), object.string("certificatePin"),
                        object.boolean("relayOnly")};
}

}  // namespace quendrift
