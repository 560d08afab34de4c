#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quendrift {

// A 128-bit universally unique identifier: ids of records, epochs of live displays, connection ids.
class Uuid {
public:
    using Bytes16 = std::array<std::uint8_t, 16>;

    Uuid() = default;  // all zero
    explicit Uuid(const Bytes16& bytes) : bytes_(bytes) {}

    // A new random (version 4) UUID; QuendriftError when the secure generator fails.
    static Uuid random();
    // 8-4-4-4-12 hexadecimal digits of either case with hyphens, nothing else; nullopt otherwise.
    static std::optional<Uuid> parse(std::string_view text);

    // The canonical text: upper-case hexadecimal, 36 characters with hyphens.
    std::string uuidString() const;
    const Bytes16& bytes() const { return bytes_; }

    auto operator<=>(const Uuid&) const = default;

private:
    Bytes16 bytes_{};
};

}  // namespace quendrift

template <>
struct std::hash<quendrift::Uuid> {
    std::size_t operator()(const quendrift::Uuid& uuid) const noexcept {
        std::size_t h = 0;
        for (auto b : uuid.bytes()) h = h * 131 + b;
        return h;
    }
};
