/*
 * Keeps one typed value per key in a map, with the setters going through put() and the typed reads
 * through get(). A value is visible only as the type it was written with; read as another type, it
 * looks like a missing key. A scripted write failure changes nothing in the map, just the flag
 * that lastWriteFailed() returns.
 */
#pragma once

#include "platform/Defaults.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quendrift::sim {

// Stored defaults that live in memory for one test; tests read what was written and preset values.
class MemoryDefaults final : public platform::Defaults {
public:
    using Value = std::variant<bool, std::string, std::int64_t>;

    // A stored false and a missing key look the same here; contains() tells them apart.
    bool boolean(std::string_view key) const override { return get<bool>(key).value_or(false); }
    void setBoolean(std::string_view key, bool value) override { put(key, value); }
    std::optional<std::string> string(std::string_view key) const override { return get<std::string>(key); }
    void setString(std::string_view key, std::string value) override { put(key, std::move(value)); }
    std::optional<std::int64_t> integer(std::string_view key) const override { return get<std::int64_t>(key); }
    void setInteger(std::string_view key, std::int64_t value) override { put(key, value); }
    bool contains(std::string_view key) const override { return values_.contains(std::string(key)); }
    // Updates the failure flag as a write does, but is not counted in writes().
    void remove(std::string_view key) override {
        lastWriteFailed_ = failWrites_;
        values_.erase(std::string(key));
    }
    // The map is sorted, so the keys come in ascending order, whatever the order of writing.
    std::vector<std::string> keys() const override {
        std::vector<std::string> result;
        for (const auto& [key, value] : values_) result.push_back(key);
        return result;
    }

    int writes() const { return writes_; }
    bool lastWriteFailed() const override { return lastWriteFailed_; }
    // While set, every write is kept (as a store whose file cannot be written keeps it) but reported
    // as not stored.
    void failWrites(bool fail) { failWrites_ = fail; }

private:
    template <class T>
    std::optional<T> get(std::string_view key) const {
        auto it = values_.find(std::string(key));
        if (it == values_.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
        return std::get<T>(it->second);
    }
    // Replaces a value of another type too: after setString("a", "x") and setInteger("a", 1),
    // string("a") returns nothing.
    void put(std::string_view key, Value value) {
        ++writes_;
        lastWriteFailed_ = failWrites_;
        values_[std::string(key)] = std::move(value);
    }

    std::map<std::string, Value> values_;
    int writes_ = 0;
    bool failWrites_ = false, lastWriteFailed_ = false;
};

}  // namespace quendrift::sim
