/*
 * Converts IP addresses between text and network-order bytes, where the length alone, 4 or 16,
 * tells the family.
 */
#include "platform/net/Endpoint.hpp"

#include <arpa/inet.h>

namespace quendrift::platform {

std::optional<Bytes> parseIpAddress(std::string_view text) {
    // inet_pton reads up to a zero byte, which a string_view need not have.
    std::string zeroTerminated(text);
    std::array<std::uint8_t, 16> buffer{};
    if (inet_pton(AF_INET, zeroTerminated.c_str(), buffer.data()) == 1) return Bytes(buffer.begin(), buffer.begin() + 4);
    if (inet_pton(AF_INET6, zeroTerminated.c_str(), buffer.data()) == 1) return Bytes(buffer.begin(), buffer.end());
    return std::nullopt;
}

std::string ipAddressText(ByteView address) {
    char text[INET6_ADDRSTRLEN] = {};
    int family = address.size() == 4 ? AF_INET : address.size() == 16 ? AF_INET6 : 0;
    if (family == 0 || !inet_ntop(family, address.data(), text, sizeof text)) return {};
    return text;
}

}  // namespace quendrift::platform
