#pragma once

#include "core/ApprovedSource.hpp"
#include "core/DeviceAudioApproval.hpp"
#include "core/JsonCoding.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quendrift {

// A viewer that the user paired with this computer: who it is, the digest of the token it proves itself
// with, and what the user allowed it once and for all. Identifier, name and digest never change after
// pairing; the three decisions can.
class RegisteredDevice {
public:
    RegisteredDevice(std::string id, std::string name, std::string tokenDigest,
                     std::optional<ApprovedSource> approvedSource = std::nullopt,
                     std::optional<bool> allowsAutomaticPrimary = std::nullopt,
                     std::optional<DeviceAudioApproval> rememberedAudio = std::nullopt);

    const std::string& id() const { return id_; }  // upper-case UUID text given at pairing
    const std::string& name() const { return name_; }
    // Lower-case hexadecimal SHA-256 of the device's token; the token itself is never stored.
    const std::string& tokenDigest() const { return tokenDigest_; }

    // The source approved for the device's first panel.
    std::optional<ApprovedSource> approvedSource;
    // The user's explicit choice whether the first panel may start without a prompt.
    std::optional<bool> allowsAutomaticPrimary;
    // The sound the device may hear without a prompt.
    std::optional<DeviceAudioApproval> rememberedAudio;
    // Paired, but never proved its token since: an agent stopped after storing the device and before the
    // viewer took its token leaves such a device behind. Stored only while true ("neverConnected"), so
    // that a device stored without it counts as one that connected.
    bool neverConnected = false;

    // Whether a share of the device's first panel may start without asking the user: never when the user
    // said no; with nothing remembered only when the user said yes; with a remembered source (and no
    // "no") only when it is a display that is independent or the source of its mirror set.
    bool automaticallySharesPrimary() const;

    Json json() const;
    static RegisteredDevice fromJson(const Json& value, const std::string& path);

    bool operator==(const RegisteredDevice&) const = default;

    // devices.json: the registered devices as one compact JSON array, in the coordinator's order.
    static constexpr const char* fileName = "devices.json";
    static std::string encodeList(const std::vector<RegisteredDevice>& devices);
    // DecodingError when the text is not JSON, not an array, or any element fails to decode; then
    // nothing is loaded.
    static std::vector<RegisteredDevice> decodeList(ByteView data);

private:
    std::string id_;
    std::string name_;
    std::string tokenDigest_;
};

}  // namespace quendrift
