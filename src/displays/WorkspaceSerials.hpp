#pragma once

#include "core/Uuid.hpp"
#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "platform/Defaults.hpp"
#include "platform/DisplaySystem.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>

namespace quendrift::displays {

// The identity the agent writes into each of its virtual displays, so that it recognises its own
// displays among all online ones (those of another agent process included) and reads their slot back:
// vendor 0x514E, product 0x4453 for slots 1…3 (slot in the serial's low 2 bits) and 0x4454 above
// (slot in the low 16 bits). The rest of the serial is a hash of the slot, the mode and a stored
// generation per slot and mode, so a retired slot and mode gives its next display another serial.
struct WorkspaceSerials {
    static constexpr std::uint32_t vendor = 0x514E;
    static constexpr std::uint32_t lowSlotProduct = 0x4453;   // slots 1…3
    static constexpr std::uint32_t highSlotProduct = 0x4454;  // slots 4…65535
    static constexpr std::uint32_t markBit = 0x80000000u;

    static constexpr const char* generationsKey = "virtualDisplaySerialGenerations";
    static constexpr const char* identifierKeyPrefix = "virtualDisplaySlot";
    static constexpr const char* identifierKeySuffix = "Identifier";

    using Mode = VirtualDisplayWorkspaceTypes::Mode;

    static std::uint32_t product(std::int64_t slot) { return slot <= 3 ? lowSlotProduct : highSlotProduct; }
    // The slot of a display with these numbers, or nullopt when it is not one of the agent's displays.
    static std::optional<std::int64_t> workspaceSlot(std::uint32_t vendor, std::uint32_t model, std::uint32_t serial);
    // "slot:WxH@Sx R", e.g. 2:1920x1080@2x60.
    static std::string serialKey(std::int64_t slot, Mode mode);
    static std::uint32_t serialNumber(std::int64_t slot, std::uint32_t model, Mode mode, std::int64_t generation,
                                      bool marked);
    // Whether the next serial carries the mark: an odd number of marked own serials online, flipped
    // while the owned mirror is recorded.
    static bool marksNextSerial(std::span<const std::uint32_t> onlineOwnSerials, bool mirroring);

    // The stored generation of the slot and mode, 0 when absent or not an integer.
    static std::int64_t serialGeneration(const platform::Defaults& defaults, std::int64_t slot, Mode mode);
    // Advances it, wrapping from 7 to 0; other stored generations stay.
    static void retireSerial(platform::Defaults& defaults, std::int64_t slot, Mode mode);

    // The serial for the display about to be made in the slot and mode: the stored generation (or,
    // for `unseen`, a random one that no stored generation can equal), marked by the own serials
    // online (an unreadable list counts as none) and whether the owned mirror is recorded.
    static std::uint32_t nextSerial(const platform::Defaults& defaults, const platform::DisplaySystem& system,
                                    std::int64_t slot, Mode mode, bool unseen, bool mirroring);

    // The slots of the agent's displays online now; WorkspaceFailure displayEnumerationFailed when the
    // list cannot be read.
    static std::set<std::int64_t> onlineSlots(const platform::DisplaySystem& system);
    // WorkspaceFailure slotStillOnline for the first requested slot that is online.
    static void requireAvailableSlots(std::span<const std::int64_t> slots, const std::set<std::int64_t>& online);

    static std::string identifierKey(std::int64_t slot);
    // Every well-formed stored slot identifier: canonical key for a slot 1…65535 and a UUID value.
    static std::map<std::int64_t, Uuid> storedIdentifiers(const platform::Defaults& defaults);
    static void storeIdentifier(platform::Defaults& defaults, std::int64_t slot, const Uuid& id);

private:
    static std::int64_t unseenGeneration();
};

}  // namespace quendrift::displays
