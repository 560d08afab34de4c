/*
 * Checks text cutting and trimming against byte strings in which one visible character takes
 * several bytes or code points. Most special characters are spelled as UTF-8 escapes, so that an
 * editor cannot normalise them unnoticed.
 */
#include "core/UserCharacters.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(UserCharacters, APrefixNeverSplitsWhatAPersonSeesAsOneCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // Three emoji of 4 bytes joined by two zero-width joiners of 3 bytes: 18 bytes and five code
    // points, yet one character.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧
    const std::string flag = "\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7";                                        // 🇰🇷
    const std::string decomposedHan = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";  // 한 written as three jamo
    // The count is in characters, not bytes: two precomposed syllables are 6 bytes, and "\r\n" is
    // a single character. A count beyond the end gives the whole text.
    const std::vector<Case> cases = {
        {"ascii", "abcdef", 3, "abc"},
        {"shorter", "ab", 48, "ab"},
        {"empty", "", 48, ""},
        {"precomposedHangul", "맥북프로", 2, "맥북"},
        {"combiningAccent", repeat("e\xCC\x81", 5), 2, repeat("e\xCC\x81", 2)},
        {"familyEmoji", repeat(family, 3), 2, repeat(family, 2)},
        {"flags", repeat(flag, 3), 1, flag},
        {"jamo", repeat(decomposedHan, 3), 2, repeat(decomposedHan, 2)},
        {"crlfIsOne", "a\r\nb", 2, "a\r\n"},
        {"invalidBytesCountOneEach", "\xFF\xFEx", 2, "\xFF\xFE"},
    };
    for (const auto& c : cases) EXPECT_EQ(userCharacters::prefix(c.text, c.count), c.expected) << c.name;
}

TEST(UserCharacters, TrimsUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The no-break space, the ideographic space and the next-line character take two or three
    // bytes each, so trimming has to go by code points. White space between words stays.
    const std::vector<Case> cases = {
        {"spaces", "  Phone  ", "Phone"},
        {"lineBreaks", "\r\n\tPhone\n", "Phone"},
        {"inner", " My Phone ", "My Phone"},
        {"noBreakAndIdeographic", "\xC2\xA0Phone\xE3\x80\x80", "Phone"},
        {"nextLine", "\xC2\x85Phone", "Phone"},
        {"onlySpace", " \t\n ", ""},
        {"nothing", "", ""},
        {"invalidKept", " \xFF ", "\xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(userCharacters::trimmingWhitespace(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace quendrift
