/*
 * Parses JSON text and reads typed members out of its objects, turning bad input into a
 * DecodingError that carries the place of the fault. A caller parses with parseJson, wraps the
 * value in a JsonObjectReader and asks for members by key. The plain getters go through
 * required(), while the optional ones test has() first and then reuse the plain getter. A reader
 * holds a reference into the parsed value, so that Json must outlive the reader and any nested
 * reader taken from it.
 */
#include "core/JsonCoding.hpp"

namespace quendrift {

// The base class is initialised before the members, so the what() text is built while both
// parameters still hold their text, and only then are they moved. "Bad" at "[0].id" reads "Bad (at
// [0].id)"; an empty path adds no suffix.
DecodingError::DecodingError(Kind kind, std::string codingPath, std::string debugDescription)
    : std::runtime_error(codingPath.empty() ? debugDescription : debugDescription + " (at " + codingPath + ")"),
      kind(kind),
      codingPath(std::move(codingPath)),
      debugDescription(std::move(debugDescription)) {}

Json parseJson(ByteView data) {
    // The last argument turns parse exceptions off, so bad text comes back as a discarded value
    // instead of the library's own exception type.
    Json value = Json::parse(data.begin(), data.end(), nullptr, false);
    if (value.is_discarded())
        throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
    return value;
}

// The strict handler throws on a string that is not valid UTF-8 instead of writing altered text.
std::string compactJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

JsonObjectReader::JsonObjectReader(const Json& value, std::string path, const char* typeName)
    : object_(value), path_(std::move(path)) {
    // `path` has been moved from by now, so the message has to use path_.
    if (!value.is_object()) throw mismatch(path_, typeName, value);
}

std::string JsonObjectReader::describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "a dictionary";
        default: return "a number";
    }
}

DecodingError JsonObjectReader::mismatch(const std::string& path, const std::string& expected, const Json& found) {
    return DecodingError(DecodingError::Kind::typeMismatch, path,
                         "Expected to decode " + expected + " but found " + describe(found) + " instead.");
}

bool JsonObjectReader::has(const std::string& key) const {
    auto it = object_.find(key);
    return it != object_.end() && !it->is_null();
}

const Json& JsonObjectReader::required(const std::string& key, const char* expected) const {
    auto it = object_.find(key);
    // A missing key and an explicit null are reported as different kinds. The reference returned
    // below points into the parsed value.
    if (it == object_.end())
        throw DecodingError(DecodingError::Kind::keyNotFound, pathOf(key),
                            "No value associated with key \"" + key + "\".");
    if (it->is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, pathOf(key),
                            std::string("Expected ") + expected + " value but found null instead.");
    return *it;
}

std::string JsonObjectReader::string(const std::string& key) const {
    const Json& v = required(key, "String");
    if (!v.is_string()) throw mismatch(pathOf(key), "String", v);
    return v.get<std::string>();
}

std::optional<std::string> JsonObjectReader::optionalString(const std::string& key) const {
    // Only a missing or null member is absent: for {"a":5}, optionalString("a") throws
    // typeMismatch and does not return nullopt.
    if (!has(key)) return std::nullopt;
    return string(key);
}

bool JsonObjectReader::boolean(const std::string& key) const {
    const Json& v = required(key, "Bool");
    if (!v.is_boolean()) throw mismatch(pathOf(key), "Bool", v);
    return v.get<bool>();
}

std::optional<bool> JsonObjectReader::optionalBoolean(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}

double JsonObjectReader::number(const std::string& key) const {
    const Json& v = required(key, "Double");
    if (!v.is_number()) throw mismatch(pathOf(key), "Double", v);
    // An integer is accepted too, but one beyond 2^53 in magnitude may be rounded by the
    // conversion to double.
    return v.get<double>();
}

std::optional<double> JsonObjectReader::optionalNumber(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return number(key);
}

JsonObjectReader JsonObjectReader::object(const std::string& key) const {
    // The child extends the path, so "source" under "[0]" reports its errors at "[0].source".
    return JsonObjectReader(required(key, "a dictionary"), pathOf(key));
}

std::optional<JsonObjectReader> JsonObjectReader::optionalObject(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return object(key);
}

std::string variantCase(const JsonObjectReader& object, std::initializer_list<const char*> cases) {
    const char* found = nullptr;
    int count = 0;
    for (const char* name : cases) {
        // A member counts even when its value is null, and unknown members do not count. With
        // cases "a" and "b", {"a":1,"x":2} gives "a", but {"a":1,"b":null} counts two and throws.
        if (object.json().contains(name)) {
            found = name;
            ++count;
        }
    }
    if (count != 1)
        throw DecodingError(DecodingError::Kind::typeMismatch, object.path(), "Invalid number of keys found, expected one.");
    return found;
}

}  // namespace quendrift
