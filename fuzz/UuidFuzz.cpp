// UUID text from outside (relay requests, stored slot identifiers, viewer ids): what parses is 36
// characters, writes back as text that parses to the same UUID, and matches the input but for case.

#include "core/Uuid.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

using namespace quendrift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto id = Uuid::parse(text);
    if (!id) return 0;
    if (text.size() != 36) std::abort();
    auto written = id->uuidString();
    auto again = Uuid::parse(written);
    if (!again || *again != *id || written.size() != 36) std::abort();
    for (std::size_t i = 0; i < 36; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(written[i])) std::abort();
    return 0;
}
