#pragma once

#include "core/JsonCoding.hpp"
#include "core/UrlComponents.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quendrift {

// The signaling server to use and how to authenticate to it. Built without validation; `isValid` says
// whether it may be used.
struct RelayProfile {
    std::string endpoint;        // an "https" URL that names a server only
    std::string accessKey;       // 64 lower-case hexadecimal characters
    std::string certificatePin;  // empty, or 64 lower-case hexadecimal characters (leaf SHA-256)
    bool relayOnly = false;      // always false in use

    // The endpoint as a URL, or nullopt unless: it parses; the scheme is "https"; a non-empty host; no
    // user, password, query or fragment (present but empty counts as present); the path is "" or "/";
    // the port, when given, is 1…65535.
    std::optional<UrlComponents> url() const;
    bool isValid() const;
    // An endpoint as it may be logged or shown: whatever stands between "://" (or the start) and the
    // last "@" (a user name, a password) is replaced by "***". A valid endpoint has none and shows whole.
    static std::string shownEndpoint(std::string_view endpoint);
    // The four members, as sent to a paired viewer in the connection details.
    Json json() const;
    RelayProfile directProfile() const;

    static RelayProfile fromJson(const JsonObjectReader& object);

    bool operator==(const RelayProfile&) const = default;
};

// Exactly 64 characters, each "0"…"9" or "a"…"f".
bool isDigest(std::string_view text);

}  // namespace quendrift
