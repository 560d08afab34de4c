#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendrift::tools {

// What a pairing link tells a viewer: quendrift://<IPv4 address>:<port>/pair?fingerprint=…&code=…&name=…
struct ViewerLink {
    std::string address;      // dotted IPv4
    std::uint16_t port = 0;
    std::string fingerprint;  // the SHA-256 of the agent's certificate, 64 lower-case hexadecimal digits
    std::string code;         // the one-time pairing code
    std::string name;         // the computer's name

    // None unless the text is such a link with every part present and well formed.
    static std::optional<ViewerLink> parse(std::string_view text);
};

}  // namespace quendrift::tools
