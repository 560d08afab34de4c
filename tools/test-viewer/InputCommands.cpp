/*
 * Turns one typed line into one JSON "input" message, or into nullopt with a reason. inputCommand
 * splits the line at white space, takes the first word as the verb, and lets that verb's branch
 * check the remaining words through a few small lambdas that share the word list. Nothing is sent
 * from here and no state outlives a call, so whether a button is held is not known when "release"
 * is parsed. Numbers all pass through one strict reader, which keeps NaN and infinity out of the
 * messages.
 */
#include "test-viewer/InputCommands.hpp"

#include <cmath>
#include <sstream>
#include <vector>

namespace quendrift::tools {

// Repeats by hand the syntax that the branches of inputCommand accept and their usage texts
// describe; a changed command needs all of them updated.
const char* const inputCommandHelp =
    "Pointer commands (one a line; X Y from 0 to 1 across the video):\n"
    "  click X Y [right] [double]   press X Y [right]   release\n"
    "  position X Y   move DX DY   scroll DY [DX] [at X Y]\n"
    "Keyboard commands:\n"
    "  key NAME [shift] [ctrl] [alt] [meta]   type TEXT   language ko|en|toggle\n";

namespace {

std::optional<double> number(const std::string& word) {
    try {
        // stod stops at the first character it cannot use, so "0.5x" gives 0.5 with used = 3 of 4
        // characters; comparing the lengths refuses it. It also accepts "nan" and "inf", which
        // isfinite turns away.
        std::size_t used = 0;
        double v = std::stod(word, &used);
        if (used != word.size() || !std::isfinite(v)) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        // stod throws both for a word that is no number and for one out of range, such as 1e999;
        // either counts as not a number.
        return std::nullopt;
    }
}

}  // namespace

// `why` is written only when the result is nullopt; on success it keeps whatever the caller had in
// it.
std::optional<Json> inputCommand(const std::string& line, std::string& why) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) {
        why = "empty line";
        return std::nullopt;
    }
    const std::string& verb = words[0];
    // The numbers from word `from` on, `count` of them, all required.
    auto numbers = [&](std::size_t from, std::size_t count) -> std::optional<std::vector<double>> {
        // Too few words is reported like a malformed number, so a branch needs only one test for
        // both. Extra words are not noticed here: branches with a fixed length compare
        // words.size() themselves.
        if (words.size() < from + count) return std::nullopt;
        std::vector<double> values;
        for (std::size_t i = from; i < from + count; ++i) {
            auto v = number(words[i]);
            if (!v) return std::nullopt;
            values.push_back(*v);
        }
        return values;
    };
    auto position = [&](std::size_t from) -> std::optional<std::pair<double, double>> {
        auto v = numbers(from, 2);
        // Both edges belong to the picture: 0 and 1 are accepted, -0.01 and 1.01 are not.
        if (!v || (*v)[0] < 0 || (*v)[0] > 1 || (*v)[1] < 0 || (*v)[1] > 1) return std::nullopt;
        return std::pair((*v)[0], (*v)[1]);
    };
    // Takes the words from `from` to the end of the line in any order, repeats included, and fails
    // on the first one not allowed. With no words left it returns an empty list, not nullopt, so
    // flags remain optional.
    auto flags = [&](std::size_t from, std::initializer_list<const char*> allowed) -> std::optional<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (std::size_t i = from; i < words.size(); ++i) {
            bool known = false;
            for (const char* a : allowed) known = known || words[i] == a;
            if (!known) return std::nullopt;
            seen.push_back(words[i]);
        }
        return seen;
    };
    auto has = [](const std::vector<std::string>& seen, const char* word) {
        for (const auto& s : seen)
            if (s == word) return true;
        return false;
    };

    if (verb == "click" || verb == "press") {
        auto at = position(1);
        // For "click 0.5" position fails for want of a Y, while flags starts past the end and
        // succeeds; the joint test below still refuses the line.
        auto seen = flags(3, verb == "click" ? std::initializer_list<const char*>{"right", "double"}
                                             : std::initializer_list<const char*>{"right"});
        if (!at || !seen) {
            why = verb == "click" ? "usage: click X Y [right] [double], X and Y from 0 to 1"
                                  : "usage: press X Y [right], X and Y from 0 to 1";
            return std::nullopt;
        }
        Json m{{"type", "input"}, {"x", at->first}, {"y", at->second},
               {"button", has(*seen, "right") ? "right" : "left"}};
        if (verb == "click") {
            m["kind"] = "click";
            m["count"] = has(*seen, "double") ? 2 : 1;
        } else {
            // A press is the "down" half of a button message; "release" sends the other half,
            // without a position or a button name.
            m["kind"] = "button";
            m["down"] = true;
        }
        return m;
    }
    if (verb == "release" && words.size() == 1) return Json{{"type", "input"}, {"kind", "button"}, {"down", false}};
    if (verb == "position") {
        auto at = position(1);
        if (!at || words.size() != 3) {
            why = "usage: position X Y, X and Y from 0 to 1";
            return std::nullopt;
        }
        return Json{{"type", "input"}, {"kind", "position"}, {"x", at->first}, {"y", at->second}};
    }
    if (verb == "move") {
        auto v = numbers(1, 2);
        if (!v || words.size() != 3) {
            why = "usage: move DX DY (points)";
            return std::nullopt;
        }
        return Json{{"type", "input"}, {"kind", "move"}, {"x", (*v)[0]}, {"y", (*v)[1]}};
    }
    if (verb == "scroll") {
        // scroll DY [DX] [at X Y]
        std::size_t i = 1;
        auto dy = numbers(i, 1);
        double dx = 0;
        bool ok = dy.has_value();
        // Word 2 is either DX or "at". In "scroll 120 at 0.5 0.5" it is "at", so dx stays 0 and i
        // stays 2; in "scroll 120 5 at 0.5 0.5" it is 5, and i moves on to 3.
        i = 2;
        if (ok && i < words.size() && words[i] != "at") {
            auto v = numbers(i, 1);
            ok = v.has_value();
            if (ok) dx = (*v)[0];
            ++i;
        }
        std::optional<std::pair<double, double>> at;
        if (ok && i < words.size()) {
            // "at" must be followed by exactly two words: with i = 3 the line has to hold 6. This
            // also rejects a third number without "at", as in "scroll 1 2 3".
            ok = words[i] == "at" && words.size() == i + 3;
            if (ok) at = position(i + 1);
            ok = ok && at.has_value();
        }
        if (!ok) {
            why = "usage: scroll DY [DX] [at X Y] (pixels; positive scrolls towards the top and left)";
            return std::nullopt;
        }
        Json m{{"type", "input"}, {"kind", "scroll"}, {"x", dx}, {"y", (*dy)[0]}};
        // The anchor keys are present only when "at" was given.
        if (at) {
            m["anchorX"] = at->first;
            m["anchorY"] = at->second;
        }
        return m;
    }
    if (verb == "key") {
        // Only the modifiers are checked against a list; NAME goes into the message as typed.
        auto seen = flags(2, {"shift", "ctrl", "alt", "meta"});
        if (words.size() < 2 || !seen) {
            why = "usage: key NAME [shift] [ctrl] [alt] [meta], NAME as a, 7, enter, left, pageUp …";
            return std::nullopt;
        }
        Json m{{"type", "input"}, {"kind", "key"}, {"key", words[1]}};
        for (const char* modifier : {"shift", "ctrl", "alt", "meta"})
            if (has(*seen, modifier)) m[modifier] = true;
        return m;
    }
    if (verb == "type") {
        // Everything after "type " as it was written, spaces included.
        const auto start = line.find("type") + 4;
        if (start >= line.size() || line.find_first_not_of(' ', start) == std::string::npos) {
            why = "usage: type TEXT";
            return std::nullopt;
        }
        // The + 1 skips the single separator after the verb; further spaces belong to the text, so
        // "type" followed by two spaces and "a" sends " a".
        return Json{{"type", "input"}, {"kind", "text"}, {"text", line.substr(start + 1)}};
    }
    if (verb == "language") {
        // The size is tested first, since words[1] does not exist for a bare "language".
        if (words.size() != 2 || (words[1] != "ko" && words[1] != "en" && words[1] != "toggle")) {
            why = "usage: language ko|en|toggle";
            return std::nullopt;
        }
        return Json{{"type", "input"}, {"kind", "inputLanguage"}, {"language", words[1]}};
    }
    why = "unknown command \"" + verb + "\"";
    return std::nullopt;
}

}  // namespace quendrift::tools
