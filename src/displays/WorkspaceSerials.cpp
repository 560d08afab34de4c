/*
 * Encodes a display's slot, mode and generation into its serial number, reads the slot back from
 * online displays, and keeps generations and slot identifiers in the defaults. nextSerial combines
 * a stored or random generation with the mark bit and passes them to serialNumber; workspaceSlot
 * reverses only the slot part. retireSerial must run before nextSerial if a slot and mode are to
 * move on to the next stored generation. The functions keep no state of their own: what persists
 * is in the defaults passed in.
 */
#include "displays/WorkspaceSerials.hpp"

#include "core/JsonCoding.hpp"
#include "core/RandomBytes.hpp"
#include "displays/WorkspaceFailure.hpp"
#include "displays/limits.hpp"

#include <charconv>

namespace quendrift::displays {

namespace {

// 32-bit FNV-1a.
std::uint32_t fnv1a(std::string_view text) {
    std::uint32_t h = 2166136261u;
    // unsigned char matters: a signed byte of 0x80 or more would be sign-extended and change the
    // upper bits of the hash.
    for (unsigned char byte : text) {
        h ^= byte;
        h *= 16777619u;
    }
    return h;
}

// The stored generations; a value that is not a JSON object of numbers reads as empty.
Json storedGenerations(const platform::Defaults& defaults) {
    auto text = defaults.string(WorkspaceSerials::generationsKey);
    if (!text) return Json::object();
    try {
        Json value = parseJson(asBytes(*text));
        // Other JSON reads as empty too, so the next retireSerial replaces such a value with a
        // fresh object.
        return value.is_object() ? value : Json::object();
    } catch (const DecodingError&) {
        return Json::object();
    }
}

}  // namespace

std::optional<std::int64_t> WorkspaceSerials::workspaceSlot(std::uint32_t vendorNumber, std::uint32_t model,
                                                            std::uint32_t serial) {
    if (vendorNumber != vendor) return std::nullopt;
    if (model == highSlotProduct) {
        std::int64_t slot = serial & 0xFFFF;
        // Slots 1 to 3 belong to the other product, so a low half under 4 is rejected. Serial
        // 0x444C0005 gives slot 5, and so does 0xC44C0005, because the mark bit lies outside the
        // mask.
        return slot < 4 ? std::nullopt : std::optional(slot);
    }
    if (model == lowSlotProduct) {
        std::int64_t slot = serial & 3;
        return slot == 0 ? std::nullopt : std::optional(slot);
    }
    return std::nullopt;
}

// The key is both the hash input and the name of the stored generation, so changing its format
// would change serials and orphan the stored generations.
std::string WorkspaceSerials::serialKey(std::int64_t slot, Mode mode) {
    return std::to_string(slot) + ":" + std::to_string(mode.width()) + "x" + std::to_string(mode.height()) + "@" +
           std::to_string(mode.scale()) + "x" + (mode == Mode::standard30 ? "30" : "60");
}

std::uint32_t WorkspaceSerials::serialNumber(std::int64_t slot, std::uint32_t model, Mode mode,
                                             std::int64_t generation, bool marked) {
    std::uint32_t h = fnv1a(serialKey(slot, mode) + "#" + std::to_string(generation));
    // The hash may fill only the bits between slot and mark: bits 2 to 30 for the low product, 16
    // to 30 for the high one. The bits cut off are folded in by XOR. For a high slot 5 and h
    // 0x12345678, the upper half becomes 0x444C and the serial 0x444C0005. The slot must suit the
    // model, or it would overlap the hash bits.
    std::uint32_t high = model == lowSlotProduct ? ((h & 0x1FFFFFFFu) ^ (h >> 29)) << 2
                                                 : (h ^ (h << 16)) & 0x7FFF0000u;
    return high | std::uint32_t(slot) | (marked ? markBit : 0u);
}

bool WorkspaceSerials::marksNextSerial(std::span<const std::uint32_t> onlineOwnSerials, bool mirroring) {
    std::size_t marked = 0;
    for (std::uint32_t serial : onlineOwnSerials)
        if (serial & markBit) ++marked;
    // One marked serial online gives true without mirroring and false with it; none online gives
    // the reverse.
    return (marked % 2 == 1) != mirroring;
}

std::int64_t WorkspaceSerials::serialGeneration(const platform::Defaults& defaults, std::int64_t slot, Mode mode) {
    Json generations = storedGenerations(defaults);
    auto it = generations.find(serialKey(slot, mode));
    if (it == generations.end()) return 0;
    return wholeNumber<std::int64_t>(*it).value_or(0);
}

// The remainder is taken before adding, so a huge stored value cannot overflow, and the extra
// serialGenerations offsets a negative remainder: 7 becomes 0, and -3 becomes (-3 + 1 + 8) % 8 =
// 6.
void WorkspaceSerials::retireSerial(platform::Defaults& defaults, std::int64_t slot, Mode mode) {
    Json generations = storedGenerations(defaults);
    // A stored value out of range (another build wrote it) still advances within 0…7.
    std::int64_t next = (serialGeneration(defaults, slot, mode) % limits::serialGenerations + 1 + limits::serialGenerations) %
                        limits::serialGenerations;
    generations[serialKey(slot, mode)] = next;
    defaults.setString(generationsKey, compactJson(generations));
}

std::uint32_t WorkspaceSerials::nextSerial(const platform::Defaults& defaults, const platform::DisplaySystem& system,
                                           std::int64_t slot, Mode mode, bool unseen, bool mirroring) {
    // A random generation is used for this serial only; it is not written to the defaults.
    std::int64_t generation = unseen ? unseenGeneration() : serialGeneration(defaults, slot, mode);
    std::vector<std::uint32_t> online;
    for (platform::DisplayID id : system.onlineDisplays().value_or(std::vector<platform::DisplayID>{}))
        if (auto display = system.display(id);
            display && display->vendor == vendor &&
            (display->model == lowSlotProduct || display->model == highSlotProduct))
            online.push_back(display->serial);
    return serialNumber(slot, product(slot), mode, generation, marksNextSerial(online, mirroring));
}

std::int64_t WorkspaceSerials::unseenGeneration() {
    // Uniform in 8 … 2^63 − 2, above every generation that is ever stored.
    constexpr std::uint64_t span = (std::uint64_t(1) << 63) - 1 - 8;
    constexpr std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    // limit is twice span, so the 18 highest 64-bit values are drawn again. Without that, the 18
    // smallest remainders would come up slightly more often than the rest.
    for (;;) {
        auto bytes = randomBytes(8);
        std::uint64_t value = 0;
        for (auto b : bytes) value = value << 8 | b;
        if (value < limit) return std::int64_t(8 + value % span);
    }
}

std::set<std::int64_t> WorkspaceSerials::onlineSlots(const platform::DisplaySystem& system) {
    auto ids = system.onlineDisplays();
    // Returning an empty set here would let requireAvailableSlots pass a slot that is still in
    // use.
    if (!ids) throw WorkspaceFailure(WorkspaceFailure::Kind::displayEnumerationFailed);
    std::set<std::int64_t> slots;
    for (platform::DisplayID id : *ids)
        if (auto display = system.display(id))
            if (auto slot = workspaceSlot(display->vendor, display->model, display->serial)) slots.insert(*slot);
    return slots;
}

void WorkspaceSerials::requireAvailableSlots(std::span<const std::int64_t> slots, const std::set<std::int64_t>& online) {
    for (std::int64_t slot : slots)
        if (online.contains(slot)) throw WorkspaceFailure::slotStillOnline(slot);
}

std::string WorkspaceSerials::identifierKey(std::int64_t slot) {
    return std::string(identifierKeyPrefix) + std::to_string(slot) + identifierKeySuffix;
}

std::map<std::int64_t, Uuid> WorkspaceSerials::storedIdentifiers(const platform::Defaults& defaults) {
    std::map<std::int64_t, Uuid> result;
    const std::string_view prefix = identifierKeyPrefix, suffix = identifierKeySuffix;
    for (const auto& key : defaults.keys()) {
        // Requiring a longer key leaves at least one character between prefix and suffix and keeps
        // the unsigned subtraction below from wrapping.
        if (key.size() <= prefix.size() + suffix.size() || !key.starts_with(prefix) || !key.ends_with(suffix)) continue;
        std::string_view between(key.data() + prefix.size(), key.size() - prefix.size() - suffix.size());
        std::int64_t slot = 0;
        auto [ptr, ec] = std::from_chars(between.data(), between.data() + between.size(), slot);
        // from_chars stops at the first character that is not a digit, so the end pointer must be
        // checked to reject text such as 12a.
        if (ec != std::errc() || ptr != between.data() + between.size()) continue;
        // Rebuilding the key rejects other spellings of a number: 07 parses as 7, but its key
        // differs from the one for slot 7, so two keys cannot claim one slot.
        if (slot < 1 || slot > limits::maxSlot || identifierKey(slot) != key) continue;
        auto text = defaults.string(key);
        if (!text) continue;
        if (auto id = Uuid::parse(*text)) result[slot] = *id;
    }
    return result;
}

// The slot is not checked here; an identifier stored for a slot outside 1 to maxSlot is not
// returned by storedIdentifiers.
void WorkspaceSerials::storeIdentifier(platform::Defaults& defaults, std::int64_t slot, const Uuid& id) {
    defaults.setString(identifierKey(slot), id.uuidString());
}

}  // namespace quendrift::displays
