#pragma once

#include "platform/KeyboardInput.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::sim {

// The simulated desktop's keyboard: tests set the focused window, the keys and modifiers the person
// holds and the layouts, take trust away or make events fail, and read back every key and text posted.
// `beforePost` runs before each posting, so a test can change the desktop between two of them. Main
// queue.
class SimKeyboardInput final : public platform::KeyboardInput {
public:
    struct Event {
        enum class Kind { key, text } kind = Kind::key;
        int key = 0;
        unsigned modifiers = 0;
        std::u32string text;
        bool operator==(const Event&) const = default;
    };

    bool isTrusted = true;
    std::optional<FocusedWindow> focus;
    std::optional<unsigned> held = 0u;
    std::vector<int> keysDown;
    std::vector<InputSource> sources;
    std::optional<std::size_t> current;  // index into sources
    bool selectWorks = true;
    int failingEvents = 0;
    std::function<void()> beforePost;
    std::vector<Event> events;
    std::vector<std::string> selected;  // every selection asked for

    bool trusted() const override { return isTrusted; }
    bool key(int key, unsigned modifiers) override {
        if (beforePost) beforePost();
        if (failing()) return false;
        events.push_back({Event::Kind::key, key, modifiers, {}});
        return true;
    }
    bool text(std::u32string_view text) override {
        if (beforePost) beforePost();
        if (failing()) return false;
        events.push_back({Event::Kind::text, 0, 0, std::u32string(text)});
        return true;
    }
    std::optional<unsigned> heldModifiers() const override { return held; }
    std::optional<bool> keyDown(int key) const override {
        return std::find(keysDown.begin(), keysDown.end(), key) != keysDown.end();
    }
    std::optional<std::vector<InputSource>> inputSources() const override { return sources; }
    std::optional<std::string> currentInputSource() const override {
        if (!current || *current >= sources.size()) return std::nullopt;
        return sources[*current].id;
    }
    bool selectInputSource(const std::string& id) override {
        selected.push_back(id);
        if (!selectWorks) return false;
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (sources[i].id == id) {
                current = i;
                return true;
            }
        return false;
    }
    std::optional<FocusedWindow> focusedWindow() const override { return focus; }

private:
    bool failing() {
        if (failingEvents <= 0) return false;
        --failingEvents;
        return true;
    }
};

}  // namespace quendrift::sim
