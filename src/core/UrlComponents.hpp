#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quendrift {

// The components of an RFC 3986 URL. A component that is present but empty ("https://h?") is present.
struct UrlComponents {
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // an IPv6 literal keeps its brackets
    std::optional<long> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // nullopt when `text` is not a well-formed URL: characters outside RFC 3986, a bad percent escape,
    // a port that is not digits.
    static std::optional<UrlComponents> parse(std::string_view text);

    // The URL text again.
    std::string string() const;
};

// Percent-encodes a query item's name or value: everything but unreserved characters.
std::string percentEncodeQuery(std::string_view text);

// "name=value&…", each part percent-encoded.
std::string encodeQueryItems(const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace quendrift
