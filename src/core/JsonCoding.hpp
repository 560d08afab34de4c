#pragma once

// Strict reading of the agent's persisted JSON files: members the record does not know are ignored, an
// optional member that is missing or null is absent, and a missing required member or a value of the
// wrong JSON type fails the whole file. Files are written as one compact value.

#include "platform/Bytes.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quendrift {

using Json = nlohmann::json;

class DecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };

    DecodingError(Kind kind, std::string codingPath, std::string debugDescription);

    Kind kind;
    std::string codingPath;        // "[0].approvedSource.windowID"
    std::string debugDescription;  // what went wrong, without the path
};

// Parses UTF-8 JSON text; DecodingError(dataCorrupted) when it is not JSON.
Json parseJson(ByteView data);

// Compact UTF-8 text of a value, as every file is written.
std::string compactJson(const Json& value);

// The value of a JSON number (not a Boolean) when it is a whole number that fits I, whether the text
// wrote it as an integer or with a fraction or exponent (3.0 and 3e0 count as 3); nullopt otherwise.
template <std::integral I>
std::optional<I> wholeNumber(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (std::in_range<I>(v)) return I(v);
    } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (std::in_range<I>(v)) return I(v);
    } else if (value.is_number_float()) {
        // Both bounds are exact in a double: -2^digits (or 0) and 2^digits.
        double v = value.get<double>();
        double lower = std::is_signed_v<I> ? -std::ldexp(1.0, std::numeric_limits<I>::digits) : 0.0;
        double upper = std::ldexp(1.0, std::numeric_limits<I>::digits);
        if (std::isfinite(v) && std::trunc(v) == v && v >= lower && v < upper) return I(v);
    }
    return std::nullopt;
}

// One JSON object being read, with its coding path for error messages.
class JsonObjectReader {
public:
    // DecodingError(typeMismatch) when `value` is not an object.
    JsonObjectReader(const Json& value, std::string path, const char* typeName = "a dictionary");

    const Json& json() const { return object_; }
    const std::string& path() const { return path_; }
    std::string pathOf(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

    bool has(const std::string& key) const;  // present and not null

    std::string string(const std::string& key) const;
    std::optional<std::string> optionalString(const std::string& key) const;
    bool boolean(const std::string& key) const;
    std::optional<bool> optionalBoolean(const std::string& key) const;
    double number(const std::string& key) const;
    std::optional<double> optionalNumber(const std::string& key) const;

    // A whole number that fits I; 3.0 counts as 3.
    template <std::integral I>
    I integer(const std::string& key) const {
        return toInteger<I>(required(key, "a number"), pathOf(key));
    }
    template <std::integral I>
    std::optional<I> optionalInteger(const std::string& key) const {
        if (!has(key)) return std::nullopt;
        return toInteger<I>(object_.at(key), pathOf(key));
    }

    JsonObjectReader object(const std::string& key) const;
    std::optional<JsonObjectReader> optionalObject(const std::string& key) const;

    // A member read by `decode(value, path)` (a record's fromJson); nullopt when missing or null.
    template <class Decode>
    auto optionalValue(const std::string& key, Decode decode) const
        -> std::optional<decltype(decode(std::declval<const Json&>(), std::string()))> {
        if (!has(key)) return std::nullopt;
        return decode(object_.at(key), pathOf(key));
    }

    template <std::integral I>
    static I toInteger(const Json& value, const std::string& path) {
        if (!value.is_number()) throw mismatch(path, typeNameOf<I>(), value);
        if (auto v = wholeNumber<I>(value)) return *v;
        throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                            "Parsed JSON number <" + value.dump() + "> does not fit in " + typeNameOf<I>() + ".");
    }

    static DecodingError mismatch(const std::string& path, const std::string& expected, const Json& found);
    static std::string describe(const Json& value);

private:
    const Json& required(const std::string& key, const char* expected) const;
    template <std::integral I>
    static std::string typeNameOf() {
        return std::string(std::is_signed_v<I> ? "Int" : "UInt") + std::to_string(sizeof(I) * 8);
    }

    const Json& object_;
    std::string path_;
};

// Decodes every element of a JSON array with `decode(element, path)`, the path of element i being
// "<path>[i]". DecodingError(typeMismatch) when the value is not an array.
template <class Decode>
auto decodeArray(const Json& value, const std::string& path, Decode decode) {
    using T = decltype(decode(value, path));
    if (!value.is_array()) throw JsonObjectReader::mismatch(path, "Array<Any>", value);
    std::vector<T> result;
    result.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) result.push_back(decode(value[i], path + "[" + std::to_string(i) + "]"));
    return result;
}

// Reads a variant stored as an object with exactly one known member named after its case.
// Returns the name of the case found; DecodingError(typeMismatch, "Invalid number of keys found,
// expected one.") when none or more than one of `cases` is present.
std::string variantCase(const JsonObjectReader& object, std::initializer_list<const char*> cases);

}  // namespace quendrift
