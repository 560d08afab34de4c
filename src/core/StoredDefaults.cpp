/*
 * Keeps the defaults in memory as one JSON object and mirrors it to disk. Reads are answered from
 * memory; each put, and each remove that finds its key, writes the whole object through save.
 * Failures to load or store are logged instead of thrown to the caller.
 */
#include "core/StoredDefaults.hpp"

#include "core/DamagedFile.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <system_error>

namespace quendrift {

namespace {
const Log log("defaults");
}

StoredDefaults::StoredDefaults(LocalFiles files) : files_(std::move(files)) {
    auto path = files_.file(fileName);
    try {
        Json stored = parseJson(LocalFiles::read(path));
        // The member must stay an object because put and remove address it by key. Throwing here
        // sends valid JSON of another shape, such as an array, down the same path as unreadable
        // text.
        if (!stored.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a dictionary.");
        values_ = std::move(stored);
        return;
    } catch (const std::exception& error) {
        // No file yet means nothing was ever stored, so this is not logged as an error.
        if (isMissingFile(error)) return;
        log.error("Stored defaults unreadable, starting from empty defaults: ", error.what());
    }
    std::error_code ec;
    if (!keepDamagedFileAside(path, clock::wallSinceReferenceDate(), ec)) log.error("Could not move the damaged defaults aside: ", ec.message());
}

const Json* StoredDefaults::find(std::string_view key) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : &*it;
}

// A missing key and a value of another type both read as false; contains tells an absent key from
// a stored false.
bool StoredDefaults::boolean(std::string_view key) const {
    const Json* value = find(key);
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> StoredDefaults::string(std::string_view key) const {
    const Json* value = find(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// There is no conversion between types: a stored true, "3" or 3.5 gives nullopt.
std::optional<std::int64_t> StoredDefaults::integer(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_boolean() || !value->is_number_integer()) return std::nullopt;
    return wholeNumber<std::int64_t>(*value);
}

bool StoredDefaults::contains(std::string_view key) const { return find(key) != nullptr; }

void StoredDefaults::put(std::string_view key, Json value) {
    // Memory changes before the write, so the new value is readable even if save fails.
    values_[std::string(key)] = std::move(value);
    save();
}

void StoredDefaults::remove(std::string_view key) {
    // Removing an absent key skips the write and leaves lastWriteFailed_ as it was.
    if (values_.erase(std::string(key)) > 0) save();
}

// The whole object is written each time, so a later successful save also stores values whose own
// write failed, and clears the flag. The flag is mutable because saving does not change the
// defaults themselves.
void StoredDefaults::save() const {
    try {
        files_.write(compactJson(values_), files_.file(fileName));
        lastWriteFailed_ = false;
    } catch (const std::exception& error) {
        lastWriteFailed_ = true;
        log.error("Could not store the defaults: ", error.what());
    }
}

std::vector<std::string> StoredDefaults::keys() const {
    std::vector<std::string> result;
    for (const auto& [key, value] : values_.items()) result.push_back(key);
    return result;
}

}  // namespace quendrift
