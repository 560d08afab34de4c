/*
 * Takes a pairing link apart and accepts it only when everything in it checks out.
 * ViewerLink::parse has the URL split first, then checks the scheme, path, host and port, and only
 * then decodes the query into a map from which the fields are filled. Any failure gives nullopt
 * without saying which part was wrong.
 */
#include "test-viewer/ViewerLink.hpp"

#include "core/UrlComponents.hpp"
#include "platform/crypto/Crypto.hpp"

#include <algorithm>
#include <map>

namespace quendrift::tools {

namespace {

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            // A plus sign stands for a space in a query, so a literal plus has to arrive as %2B.
            out += text[i] == '+' ? ' ' : text[i];
            continue;
        }
        // Both hexadecimal digits must be there: "%4" at the end fails, while in "%41" the last
        // digit sits at i + 2 = 2, below the size of 3.
        if (i + 2 >= text.size()) return std::nullopt;
        auto byte = crypto::parseHex(text.substr(i + 1, 2));
        if (!byte) return std::nullopt;
        out += char(byte->front());
        i += 2;
    }
    return out;
}

// The query's items; none when an item repeats or does not decode.
std::optional<std::map<std::string, std::string>> queryItems(std::string_view query) {
    std::map<std::string, std::string> items;
    while (!query.empty()) {
        auto end = query.find('&');
        auto item = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        // Splits at the first equals sign, so later ones stay in the value. An item without any
        // refuses the whole query.
        auto equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        auto name = percentDecode(item.substr(0, equals));
        auto value = percentDecode(item.substr(equals + 1));
        if (!name || !value || !items.emplace(*name, *value).second) return std::nullopt;
    }
    return items;
}

bool isIPv4(const std::string& text) {
    int parts = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = std::min(text.find('.', at), text.size());
        auto part = text.substr(at, end - at);
        // The limit of three digits comes before stoi, so the number is at most 999 and cannot
        // overflow.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) || std::stoi(part) > 255)
            return false;
        ++parts;
        // After the last part this is one past the size and ends the loop. A trailing dot leaves
        // it equal to the size, giving one more, empty part, which is refused.
        at = end + 1;
    }
    return parts == 4;
}

}  // namespace

std::optional<ViewerLink> ViewerLink::parse(std::string_view text) {
    auto url = UrlComponents::parse(text);
    if (!url || url->scheme != "quendrift" || url->path != "/pair" || !url->host || !url->port || !url->query)
        return std::nullopt;
    // The range is checked before the port is narrowed to 16 bits below, where 65537 would become
    // 1.
    if (!isIPv4(*url->host) || *url->port < 1 || *url->port > 65535) return std::nullopt;
    auto items = queryItems(*url->query);
    // Unknown extra items are tolerated. The name must be present but may be empty, unlike the
    // code.
    if (!items || !items->contains("fingerprint") || !items->contains("code") || !items->contains("name"))
        return std::nullopt;
    ViewerLink link{*url->host, std::uint16_t(*url->port), items->at("fingerprint"), items->at("code"), items->at("name")};
    // Lower-cased before the check, so links with upper-case digits give the same stored
    // fingerprint.
    std::transform(link.fingerprint.begin(), link.fingerprint.end(), link.fingerprint.begin(), ::tolower);
    if (link.fingerprint.size() != 64 || !crypto::parseHex(link.fingerprint) || link.code.empty()) return std::nullopt;
    return link;
}

}  // namespace quendrift::tools
