// Every text the dashboard's QML draws from a binding is drawn as plain text: Qt's labels read anything
// that looks like markup as rich text, which restyles what the person reads and fetches the pictures
// it names. The rule holds for every .qml file, so that a new card cannot forget it:
// - every Text and Label says `textFormat: Text.PlainText`;
// - a stock control that draws its own text (a button, a switch, a menu item …) draws its text that way
//   only when the text is one of the agent's own (`….texts.x`, `….t.x`); any other text needs a
//   contentItem of its own (as PlainButton, SmallButton and TintButton have);
// - a combo box brings its delegate, and a ToolTip element its contentItem (the attached tool tips
//   share one, made plain by Dashboard.qml).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quendrift {
namespace {

struct Element {
    std::string type;
    int line = 0;
    std::string own;  // the element's text without its nested elements
};

// The file with comments blanked and the inside of string literals kept (braces in them do not count).
std::vector<Element> elements(const std::string& source) {
    std::string text;
    std::vector<bool> quoted;
    char quote = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        if (!quote && c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            while (i < source.size() && source[i] != '\n') ++i;
            if (i < source.size()) text += '\n', quoted.push_back(false);
            continue;
        }
        if (!quote && (c == '"' || c == '\'')) quote = c;
        else if (quote && c == '\\') text += c, quoted.push_back(true), c = source[++i];
        else if (quote && c == quote) quote = 0, text += c, quoted.push_back(true), c = 0;
        if (c) text += c, quoted.push_back(quote != 0);
    }
    std::vector<Element> found;
    static const std::regex opening(R"(\b([A-Z][A-Za-z0-9_]*)\s*\{)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), opening); it != std::sregex_iterator(); ++it) {
        std::size_t at = std::size_t(it->position(0));
        if (quoted[at]) continue;
        Element element{(*it)[1], 1 + int(std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n')), {}};
        int depth = 0;
        for (std::size_t i = at + std::size_t(it->length(0)) - 1; i < text.size(); ++i) {
            if (!quoted[i] && text[i] == '{') ++depth;
            else if (!quoted[i] && text[i] == '}' && --depth == 0) break;
            else if (depth == 1) element.own += text[i];
        }
        found.push_back(std::move(element));
    }
    return found;
}

bool has(const std::string& own, const std::string& pattern) { return std::regex_search(own, std::regex(pattern)); }

TEST(QmlPlainText, EveryTextFromABindingIsDrawnAsPlainText) {
    const std::set<std::string> controls = {"Button",    "RoundButton",  "ToolButton",   "TabButton",     "DelayButton",
                                            "CheckBox",  "RadioButton",  "Switch",       "ItemDelegate",  "CheckDelegate",
                                            "RadioDelegate", "SwitchDelegate", "MenuItem"};
    // One of the agent's own texts, perhaps with a literal after it.
    const std::regex ownText(R"(^\s*[A-Za-z_.]*\b(texts|t)\.[A-Za-z_]+(\s*\+\s*"[^"]*")?\s*;?\s*$)");
    std::vector<std::string> faults;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUENDRIFT_QML_DIR)) {
        if (entry.path().extension() != ".qml") continue;
        ++files;
        std::ifstream in(entry.path());
        std::stringstream source;
        source << in.rdbuf();
        const std::string file = entry.path().filename().string();
        for (const auto& element : elements(source.str())) {
            const std::string where = file + ":" + std::to_string(element.line) + " " + element.type;
            if ((element.type == "Text" || element.type == "Label") && !has(element.own, R"(\btextFormat\s*:\s*Text\.PlainText\b)"))
                faults.push_back(where + " without textFormat: Text.PlainText");
            if (controls.contains(element.type) && !has(element.own, R"(\bcontentItem\s*:)")) {
                std::smatch text;
                if (std::regex_search(element.own, text, std::regex(R"((^|[\n;{])\s*text\s*:([^\n;]*))")) &&
                    !std::regex_match(text[2].str(), ownText))
                    faults.push_back(where + " draws \"" + text[2].str() + "\" with the stock label");
            }
            if (element.type == "ComboBox" && !has(element.own, R"(\bdelegate\s*:)"))
                faults.push_back(where + " without a delegate of its own");
            if (element.type == "ToolTip" && !has(element.own, R"(\bcontentItem\s*:)"))
                faults.push_back(where + " without a contentItem of its own");
        }
    }
    EXPECT_GT(files, 10) << QUENDRIFT_QML_DIR;
    std::string all;
    for (const auto& fault : faults) all += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << all;
}

}  // namespace
}  // namespace quendrift
