/*
 * Converts between text and raw bytes one for one, with no encoding check.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Borrows the text's storage without copying, so that storage must outlive the view.
inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Copies by range, so zero bytes inside survive.
inline std::string toString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace quendrift
