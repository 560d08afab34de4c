#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as the system hands it over: names, titles and texts that may hold bytes of another encoding.
namespace quendrift::utf8 {

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0 when it does not
// start with one: a stray continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF or a sequence cut short. An empty text gives 0.
std::size_t sequenceLength(std::string_view text);

// `text` with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string repaired(std::string_view text);

}  // namespace quendrift::utf8
