/*
 * Splits URL text into components, joins them again and builds query strings. parse cuts pieces
 * off a shrinking view in a fixed order: scheme, fragment, query, authority, and what is left is
 * the path. Each piece is checked for its permitted characters but stored as typed, with percent
 * escapes undecoded, so string can write it back without encoding it again.
 */
#include "core/UrlComponents.hpp"

#include <cctype>

namespace quendrift {

namespace {

// The unsigned parameter matters: std::isalnum is undefined for negative values, which a plain
// char can give for non-ASCII bytes.
bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or a valid percent escape.
bool validPart(std::string_view s, std::string_view extra) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (c == '%') {
            // Both hex digits must lie inside the text: "%41" passes, while "%4" fails because i +
            // 2 equals its size.
            if (i + 2 >= s.size() || !std::isxdigit((unsigned char)s[i + 1]) || !std::isxdigit((unsigned char)s[i + 2]))
                return false;
            // Two steps here and one from the loop move past the whole escape.
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(char(c)) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

}  // namespace

std::optional<UrlComponents> UrlComponents::parse(std::string_view text) {
    UrlComponents url;
    std::string_view rest = text;

    // scheme
    auto colon = rest.find(':');
    auto firstDelimiter = rest.find_first_of("/?#");
    // A colon after the first "/", "?" or "#" belongs to a later component, so "/a:b" has no
    // scheme and is all path. Without "//", "localhost:8443" reads as scheme "localhost" and path
    // "8443".
    if (colon != std::string_view::npos && colon > 0 && (firstDelimiter == std::string_view::npos || colon < firstDelimiter)) {
        std::string_view scheme = rest.substr(0, colon);
        bool ok = std::isalpha((unsigned char)scheme[0]);
        for (unsigned char c : scheme) ok = ok && (std::isalnum(c) || c == '+' || c == '-' || c == '.');
        if (!ok) return std::nullopt;
        url.scheme = std::string(scheme);
        rest.remove_prefix(colon + 1);
    }

    // fragment and query
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (!validPart(fragment, ":@/?")) return std::nullopt;
        url.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        if (!validPart(query, ":@/?")) return std::nullopt;
        url.query = std::string(query);
        rest = rest.substr(0, question);
    }

    // authority
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        // With no slash, find gives npos and substr takes everything, leaving an empty path.
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

        // Splitting at the last "@" leaves any earlier one in the user or password, where
        // validPart refuses it; it has to be written as "%40".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            // The first colon ends the user name and later ones belong to the password: "u:p:q"
            // gives "u" and "p:q".
            auto sep = userinfo.find(':');
            std::string_view user = userinfo.substr(0, sep);
            if (!validPart(user, "")) return std::nullopt;
            url.user = std::string(user);
            if (sep != std::string_view::npos) {
                std::string_view password = userinfo.substr(sep + 1);
                if (!validPart(password, ":")) return std::nullopt;
                url.password = std::string(password);
            }
        }

        std::string_view host = authority;
        std::string_view port;
        bool hasPort = false;
        // Brackets are handled first because the colons inside an IPv6 literal do not introduce a
        // port: "[::1]:443" gives host "[::1]" and port "443". The contents are checked by
        // character, not as a complete address.
        if (!authority.empty() && authority[0] == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            for (unsigned char c : host.substr(1, host.size() - 2))
                if (!(std::isxdigit(c) || c == ':' || c == '.')) return std::nullopt;
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port = after.substr(1);
                hasPort = true;
            }
        } else if (auto sep = authority.rfind(':'); sep != std::string_view::npos) {
            host = authority.substr(0, sep);
            port = authority.substr(sep + 1);
            hasPort = true;
            // A colon still left in the host is refused here, so "a:b:80" and an IPv6 address
            // without brackets fail.
            if (!validPart(host, "")) return std::nullopt;
        } else if (!validPart(host, "")) {
            return std::nullopt;
        }
        url.host = std::string(host);
        // A colon with nothing after it, as in "h:", is accepted and leaves the port unset.
        if (hasPort && !port.empty()) {
            // Nine digits at most reach 999999999, which fits a 32-bit long, so the loop below
            // cannot overflow. The limit of 65535 is not applied here.
            if (port.size() > 9) return std::nullopt;
            long value = 0;
            for (unsigned char c : port) {
                if (!std::isdigit(c)) return std::nullopt;
                value = value * 10 + (c - '0');
            }
            url.port = value;
        }
    }

    if (!validPart(rest, ":@/")) return std::nullopt;
    url.path = std::string(rest);
    return url;
}

// User, password and port are written only along with a host, and the password only with a user.
// The result can differ from the parsed text in the port: "h:0443" comes back as "h:443" and "h:"
// as "h".
std::string UrlComponents::string() const {
    std::string out;
    if (scheme) out += *scheme + ":";
    if (host) {
        out += "//";
        if (user) {
            out += *user;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string percentEncodeQuery(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are encoded one by one, so a multi-byte UTF-8 character becomes several escapes.
    // Taking them as unsigned keeps c >> 4 within 0 to 15: byte 0xC3 gives "%C3".
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string encodeQueryItems(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out;
    for (const auto& [name, value] : items) {
        // Every item adds at least "=", so out is empty only before the first one. Separators
        // inside the data are escaped: ("a", "1 2") and ("b", "&") give "a=1%202&b=%26".
        if (!out.empty()) out += "&";
        out += percentEncodeQuery(name) + "=" + percentEncodeQuery(value);
    }
    return out;
}

}  // namespace quendrift
