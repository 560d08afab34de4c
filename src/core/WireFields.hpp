#pragma once

// The readers through which every field of a viewer message is taken. A viewer message is an untyped
// JSON object; each field is read with one fixed rule, and a value that fails its rule (wrong JSON type,
// out of range, null, missing) counts as not given: the reader answers nullopt and the handler decides
// what follows. Nothing here throws.
//
// The rules, by what a field holds:
//   string          a JSON string
//   boolean         strict: only JSON true or false; 0, 1, "true" and null are not Booleans
//   lenientBoolean  true, false, or a number whose value is exactly 0 or 1
//   integer         a counter: a JSON number written without fraction or exponent (2.0 is refused),
//                   not true or false, that fits a signed 64-bit integer
//   exactNumber<T>  any JSON number whose value is exactly representable in T (2.0 counts as 2, 2.5
//                   does not); true and false count as 1 and 0
//   wholeNumber     a JSON number, not true or false, whose value is whole (2.0 counts) and lies in a
//                   given range
//   object          a JSON object

#include "core/JsonCoding.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendrift::wire {

// Value rules. `value` is nullptr when the field is missing.
std::optional<std::string> string(const Json* value);
std::optional<bool> boolean(const Json* value);
std::optional<bool> lenientBoolean(const Json* value);
std::optional<std::int64_t> integer(const Json* value);
std::optional<std::int64_t> wholeNumber(const Json* value, std::int64_t min, std::int64_t max);
const Json* object(const Json* value);

template <std::integral T>
std::optional<T> exactNumber(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return T(value->get<bool>() ? 1 : 0);
    return quendrift::wholeNumber<T>(*value);
}

// Field access on one viewer message.
class Message {
public:
    // `message` is expected to be a JSON object; anything else has no fields.
    explicit Message(const Json& message) : message_(message) {}

    const Json& json() const { return message_; }
    // The field's raw value; nullptr when the message has no such member. A member whose value is null
    // is present here (some rules care whether a key was sent at all) but fails every value rule.
    const Json* field(std::string_view key) const;
    bool has(std::string_view key) const { return field(key) != nullptr; }

    std::optional<std::string> string(std::string_view key) const { return wire::string(field(key)); }
    std::optional<bool> boolean(std::string_view key) const { return wire::boolean(field(key)); }
    std::optional<bool> lenientBoolean(std::string_view key) const { return wire::lenientBoolean(field(key)); }
    std::optional<std::int64_t> integer(std::string_view key) const { return wire::integer(field(key)); }
    std::optional<std::int64_t> wholeNumber(std::string_view key, std::int64_t min, std::int64_t max) const {
        return wire::wholeNumber(field(key), min, max);
    }
    template <std::integral T>
    std::optional<T> exactNumber(std::string_view key) const {
        return wire::exactNumber<T>(field(key));
    }
    const Json* object(std::string_view key) const { return wire::object(field(key)); }

private:
    const Json& message_;
};

}  // namespace quendrift::wire
