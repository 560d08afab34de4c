/*
 * Cuts UTF-8 text to a number of user-perceived characters and strips white space from its ends,
 * with ICU reading the text. Both functions work out byte offsets first and then copy that slice
 * of the input, so the kept bytes are not re-encoded. No state is kept between calls.
 */
#include "core/UserCharacters.hpp"

#include "platform/Owned.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

namespace quendrift::userCharacters {

namespace {

// The byte offset just past the `count`-th character; the whole length when the break rules cannot be
// had (the text is then counted in code points rather than cut wrongly or lost).
std::size_t prefixLength(std::string_view text, std::size_t count) {
    // ICU's offsets here are 32-bit, so a text of more than 2147483647 bytes is kept whole,
    // whatever `count` is.
    if (text.size() > std::size_t(std::numeric_limits<std::int32_t>::max())) return text.size();
    UErrorCode status = U_ZERO_ERROR;
    platform::Owned<UText, utext_close> utf8(utext_openUTF8(nullptr, text.data(), std::int64_t(text.size()), &status));
    platform::Owned<UBreakIterator, ubrk_close> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    // ICU calls do nothing once `status` holds a failure, so the one check below covers all three
    // calls.
    if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utf8.get(), &status);
    if (U_FAILURE(status)) {
        std::size_t offset = 0;
        for (std::size_t n = 0; n < count && offset < text.size(); ++n) {
            UChar32 c;
            std::int32_t i = std::int32_t(offset);
            U8_NEXT(text.data(), i, std::int32_t(text.size()), c);
            offset = std::size_t(i);
        }
        return offset;
    }
    // With a UTF-8 text the iterator's positions are byte offsets.
    std::int32_t position = ubrk_first(breaks.get());
    for (std::size_t n = 0; n < count; ++n) {
        std::int32_t next = ubrk_next(breaks.get());
        if (next == UBRK_DONE) return text.size();
        position = next;
    }
    return std::size_t(position);
}

// ICU's macros give a negative code point for an ill-formed sequence; it is not white space, so
// trimming stops there and keeps it.
bool isWhitespace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string prefix(std::string_view text, std::size_t count) { return std::string(text.substr(0, prefixLength(text, count))); }

std::string trimmingWhitespace(std::string_view text) {
    const char* data = text.data();
    const auto length = std::int32_t(std::min(text.size(), std::size_t(std::numeric_limits<std::int32_t>::max())));
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t i = begin;
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (!isWhitespace(c)) break;
        begin = i;
    }
    std::int32_t end = length;
    // `begin` is the lower limit, so text that is all white space leaves `end` equal to `begin`
    // and gives an empty string.
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c;
        U8_PREV(data, begin, i, c);
        if (!isWhitespace(c)) break;
        end = i;
    }
    return std::string(text.substr(std::size_t(begin), std::size_t(end - begin)));
}

}  // namespace quendrift::userCharacters
