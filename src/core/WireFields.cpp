#include "core/WireFields.hpp"

namespace quendrift::wire {

std::optional<std::string> string(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> boolean(const Json* value) {
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<bool> lenientBoolean(const Json* value) {
    if (auto strict = boolean(value)) return strict;
    if (!value || !value->is_number()) return std::nullopt;
    double number = value->get<double>();
    if (number == 0) return false;
    if (number == 1) return true;
    return std::nullopt;
}

std::optional<std::int64_t> integer(const Json* value) {
    // The parser keeps how a number was written: integers stay integers, a fraction or an exponent makes
    // it a float. An integer beyond the unsigned 64-bit range is parsed as a float and is refused too.
    if (!value || !value->is_number_integer()) return std::nullopt;
    return quendrift::wholeNumber<std::int64_t>(*value);
}

std::optional<std::int64_t> wholeNumber(const Json* value, std::int64_t min, std::int64_t max) {
    if (!value) return std::nullopt;
    auto number = quendrift::wholeNumber<std::int64_t>(*value);
    if (!number || *number < min || *number > max) return std::nullopt;
    return number;
}

const Json* object(const Json* value) { return value && value->is_object() ? value : nullptr; }

const Json* Message::field(std::string_view key) const {
    if (!message_.is_object()) return nullptr;
    auto it = message_.find(key);
    return it == message_.end() ? nullptr : &*it;
}

}  // namespace quendrift::wire
