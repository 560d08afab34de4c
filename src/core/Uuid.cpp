/*
 * Makes random UUIDs and converts them to and from text. Both directions keep the 16 bytes in the
 * order in which their digit pairs are written, so parsing the output of uuidString gives the same
 * value.
 */
#include "core/Uuid.hpp"

#include "core/RandomBytes.hpp"

#include <algorithm>

namespace quendrift {

Uuid Uuid::random() {
    Bytes random = randomBytes(16);
    Bytes16 bytes;
    std::copy_n(random.begin(), 16, bytes.begin());
    bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    // The mask leaves the low six bits random: 0xFF becomes 0xBF.
    bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes16 bytes{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Each group between hyphens has an even number of digits, so a pair never straddles a
        // hyphen, `i + 1` stays within the 36 characters and exactly 16 bytes are written.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[byte++] = std::uint8_t(high << 4 | low);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // These count bytes, not characters: four bytes make the first eight digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace quendrift
