#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text as people count it: in user-perceived characters (extended grapheme clusters), so that a name cut
// to a length never splits an accented letter, a Hangul syllable written in jamo, or an emoji sequence.
namespace quendrift::userCharacters {

// The first `count` user-perceived characters of UTF-8 `text` (all of it when it has fewer). Invalid
// UTF-8 sequences count as one character each and are kept as they are.
std::string prefix(std::string_view text, std::size_t count);

// `text` without white space and line breaks (Unicode White_Space) at either end.
std::string trimmingWhitespace(std::string_view text);

}  // namespace quendrift::userCharacters
