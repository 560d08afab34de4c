// The test viewer's typed pointer and keyboard commands and the "input" messages they become.

#include "test-viewer/InputCommands.hpp"

#include <gtest/gtest.h>

namespace quendrift::tools {
namespace {

// Runs each typed line through inputCommand and compares the whole message, so a missing or
// additional member fails as a wrong value does. An empty `message` marks a line that must be
// refused.
TEST(InputCommands, EachCommandBecomesItsInputMessageAndBadLinesAreRefused) {
    struct Case {
        const char* line;
        std::optional<Json> message;
    };
    // Positions are fractions from 0 to 1 with both ends allowed, so "click 1 0" passes and "click
    // 1.5 0.5" does not, while move and scroll amounts may be negative or larger. Scroll takes the
    // vertical amount first: "scroll 10 -5" becomes y 10 and x -5. Members that were not typed are
    // left out, as with the position of "release", but a click fills in the left button and a
    // count of 1.
    const Case cases[] = {
        {"click 0.5 0.25", Json{{"type", "input"}, {"kind", "click"}, {"x", 0.5}, {"y", 0.25}, {"button", "left"}, {"count", 1}}},
        {"click 1 0 right double", Json{{"type", "input"}, {"kind", "click"}, {"x", 1.0}, {"y", 0.0}, {"button", "right"}, {"count", 2}}},
        {"press 0 1", Json{{"type", "input"}, {"kind", "button"}, {"down", true}, {"x", 0.0}, {"y", 1.0}, {"button", "left"}}},
        {"release", Json{{"type", "input"}, {"kind", "button"}, {"down", false}}},
        {"position 0.1 0.2", Json{{"type", "input"}, {"kind", "position"}, {"x", 0.1}, {"y", 0.2}}},
        {"move -30 12.5", Json{{"type", "input"}, {"kind", "move"}, {"x", -30.0}, {"y", 12.5}}},
        {"scroll -40", Json{{"type", "input"}, {"kind", "scroll"}, {"x", 0.0}, {"y", -40.0}}},
        {"scroll 10 -5 at 0.5 0.5",
         Json{{"type", "input"}, {"kind", "scroll"}, {"x", -5.0}, {"y", 10.0}, {"anchorX", 0.5}, {"anchorY", 0.5}}},
        {"scroll 10 at 0 1", Json{{"type", "input"}, {"kind", "scroll"}, {"x", 0.0}, {"y", 10.0}, {"anchorX", 0.0}, {"anchorY", 1.0}}},
        {"key c meta", Json{{"type", "input"}, {"kind", "key"}, {"key", "c"}, {"meta", true}}},
        {"key enter", Json{{"type", "input"}, {"kind", "key"}, {"key", "enter"}}},
        {"type 안녕  two spaces", Json{{"type", "input"}, {"kind", "text"}, {"text", "안녕  two spaces"}}},
        {"language toggle", Json{{"type", "input"}, {"kind", "inputLanguage"}, {"language", "toggle"}}},
        {"key a super", std::nullopt},
        {"key", std::nullopt},
        {"type", std::nullopt},
        {"language fr", std::nullopt},
        {"click 1.5 0.5", std::nullopt},
        {"click 0.5", std::nullopt},
        {"click 0.5 0.5 middle", std::nullopt},
        {"press 0.5 0.5 double", std::nullopt},
        {"move 1 two", std::nullopt},
        {"move nan 1", std::nullopt},
        {"scroll", std::nullopt},
        {"scroll 10 at 2 0", std::nullopt},
        {"scroll 10 at 0.5", std::nullopt},
        {"release now", std::nullopt},
        {"jump", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the typed line in a failure, since all cases share the same checks.
        SCOPED_TRACE(c.line);
        std::string why;
        auto message = inputCommand(c.line, why);
        EXPECT_EQ(message, c.message);
        // The reason is checked only for refused lines; what `why` holds after an accepted one is
        // left open.
        if (!c.message) { EXPECT_FALSE(why.empty()); }
    }
}

}  // namespace
}  // namespace quendrift::tools
