// Every text a person reads names this computer as "컴퓨터", never as another platform's machine or
// system, and the Korean particle after it is the one a vowel takes (가, 를, 는, 와, 로). The test reads
// the string literals of every source file of the agent and its tools, so a text added anywhere is
// held to the same rule.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quendrift {
namespace {

struct Literal {
    std::string file;
    int line = 0;
    std::string text;
};

// The contents of the ordinary and raw string literals of a C++ source, comments and character
// literals left out. Escapes are kept as written: the rules below look at words, not bytes.
std::vector<Literal> literals(const std::string& file, const std::string& source) {
    std::vector<Literal> out;
    int line = 1;
    std::size_t i = 0;
    auto advance = [&](std::size_t to) {
        for (; i < to && i < source.size(); ++i)
            if (source[i] == '\n') ++line;
    };
    while (i < source.size()) {
        const char c = source[i];
        if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            advance(source.find('\n', i));
        } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
            auto end = source.find("*/", i + 2);
            advance(end == std::string::npos ? source.size() : end + 2);
        } else if (c == 'R' && i + 1 < source.size() && source[i + 1] == '"') {
            auto open = source.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
            auto end = source.find(close, open + 1);
            if (end == std::string::npos) break;
            out.push_back({file, line, source.substr(open + 1, end - open - 1)});
            advance(end + close.size());
        } else if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < source.size() && source[j] != c && source[j] != '\n') j += source[j] == '\\' ? 2 : 1;
            if (c == '"') out.push_back({file, line, source.substr(i + 1, j - i - 1)});
            advance(j + 1);
        } else {
            advance(i + 1);
        }
    }
    return out;
}

std::vector<Literal> agentLiterals() {
    namespace fs = std::filesystem;
    std::vector<Literal> all;
    for (const char* folder : {"src", "tools"}) {
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUENDRIFT_SOURCE_ROOT) / folder)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            auto found = literals(fs::relative(entry.path(), QUENDRIFT_SOURCE_ROOT).string(), text.str());
            all.insert(all.end(), found.begin(), found.end());
        }
    }
    return all;
}

// Another platform's name for the machine or its system, as a word of its own.
const std::regex otherPlatform(R"((^|[^A-Za-z])(Mac|macOS|MacBook|iMac)([^a-z]|$))");
// "컴퓨터" ends in a vowel: the particles that follow a consonant are wrong after it.
const std::regex consonantParticle("컴퓨터(이[ .,]|이$|을|은|과|으로)");

TEST(Texts, NameThisComputerWithTheParticleThatFollowsIt) {
    const auto all = agentLiterals();
    ASSERT_GT(all.size(), 1000u) << "the sources were not found under " << QUENDRIFT_SOURCE_ROOT;
    std::size_t computer = 0;
    for (const auto& literal : all) {
        EXPECT_FALSE(std::regex_search(literal.text, otherPlatform))
            << literal.file << ":" << literal.line << ": \"" << literal.text << "\"";
        EXPECT_FALSE(std::regex_search(literal.text, consonantParticle))
            << literal.file << ":" << literal.line << ": \"" << literal.text << "\"";
        computer += literal.text.find("컴퓨터") != std::string::npos;
    }
    EXPECT_GT(computer, 40u) << "the texts that name the computer were not read";
}

// The scanner itself: literals are found, comments are not, and the rules catch what they should.
TEST(Texts, TheScannerReadsLiteralsAndSkipsComments) {
    const auto found = literals("x.cpp", "// \"Mac in a comment\"\nconst char* a = \"이 컴퓨터가\"; /* \"Mac\" */\n"
                                         "auto b = R\"x(raw \"Mac\")x\"; char c = '\"'; auto d = \"esc \\\" Mac이\";\n");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].text, "이 컴퓨터가");
    EXPECT_EQ(found[0].line, 2);
    EXPECT_EQ(found[1].text, "raw \"Mac\"");
    EXPECT_EQ(found[2].text, "esc \\\" Mac이");
    EXPECT_EQ(found[2].line, 3);

    for (const char* wrong : {"Mac에서", "이 Mac", "macOS가", "Pelmora Mac", "컴퓨터이 잠겨", "컴퓨터을", "컴퓨터은",
                              "컴퓨터과 연결", "컴퓨터으로"})
        EXPECT_TRUE(std::regex_search(wrong, otherPlatform) || std::regex_search(wrong, consonantParticle)) << wrong;
    for (const char* right : {"컴퓨터가 잠겨", "컴퓨터를", "컴퓨터는", "컴퓨터와", "컴퓨터로", "컴퓨터입니다", "Machine",
                              "HMAC", "macro", "MAC address"})
        EXPECT_FALSE(std::regex_search(right, otherPlatform) || std::regex_search(right, consonantParticle)) << right;
}

}  // namespace
}  // namespace quendrift
