/*
 * Holds a newest-first list of IPv4 addresses in memory and mirrors it to a JSON file. load()
 * replaces the list from disk, contains() searches memory only, and add() updates memory and then
 * rewrites the file. Call load() before the first add(), because add() writes the whole list in
 * memory over the stored one.
 */
#include "core/ProvenAddresses.hpp"

#include "core/DamagedFile.hpp"
#include "core/JsonCoding.hpp"
#include "platform/net/Endpoint.hpp"

#include <algorithm>
#include <system_error>

namespace quendrift {

namespace {

std::vector<Bytes> decode(ByteView data) {
    Json stored = parseJson(data);
    JsonObjectReader object(stored, "");
    // A missing member becomes a null value, which decodeArray rejects, so {} counts as damage and
    // not as an empty list.
    auto addresses = decodeArray(object.json().contains("addresses") ? object.json().at("addresses") : Json(),
                                 "addresses", [](const Json& value, const std::string& path) {
                                     if (!value.is_string()) throw JsonObjectReader::mismatch(path, "String", value);
                                     auto address = platform::parseIpAddress(value.get<std::string>());
                                     if (!address || address->size() != 4)
                                         throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                                                             "Not an IPv4 address: " + value.dump() + ".");
                                     return *address;
                                 });
    // The limit applies before repeats are dropped, so 65 entries are refused even if some are
    // equal.
    if (addresses.size() > ProvenAddresses::capacity)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "addresses",
                            "More than " + std::to_string(ProvenAddresses::capacity) + " addresses.");
    std::vector<Bytes> unique;
    // The first occurrence is kept, which preserves the newest position: a, b, a becomes a, b.
    for (auto& address : addresses)
        if (std::find(unique.begin(), unique.end(), address) == unique.end()) unique.push_back(std::move(address));
    return unique;
}

}  // namespace

std::optional<ProvenAddresses::Damage> ProvenAddresses::load(double wallSeconds) {
    addresses_.clear();
    const auto path = files_.file(fileName);
    Damage damage;
    try {
        // The list is assigned only after the whole file has decoded, so a failure leaves it
        // empty, never partly filled.
        addresses_ = decode(LocalFiles::read(path));
        return std::nullopt;
    } catch (const std::exception& error) {
        if (isMissingFile(error)) return std::nullopt;
        damage.problem = error.what();
    }
    std::error_code ignored;
    damage.keptAside = keepDamagedFileAside(path, wallSeconds, ignored);
    return damage;
}

bool ProvenAddresses::contains(ByteView host) const {
    return std::any_of(addresses_.begin(), addresses_.end(), [&](const Bytes& address) {
        // The four-iterator form compares lengths too, so a longer or shorter host never matches
        // on a common prefix.
        return std::equal(address.begin(), address.end(), host.begin(), host.end());
    });
}

void ProvenAddresses::add(ByteView host) {
    if (host.size() != 4) return;
    Bytes address(host.begin(), host.end());
    // An address already in front changes nothing, so repeated proofs from it cause no file write.
    if (!addresses_.empty() && addresses_.front() == address) return;
    std::erase(addresses_, address);
    addresses_.insert(addresses_.begin(), std::move(address));
    // The oldest entry is at the end: a new address on a full list makes 65, and the cut drops the
    // last.
    if (addresses_.size() > capacity) addresses_.resize(capacity);
    Json list = Json::array();
    for (const auto& stored : addresses_) list.push_back(platform::ipAddressText(stored));
    files_.write(compactJson(Json{{"addresses", std::move(list)}}), files_.file(fileName));
}

}  // namespace quendrift
