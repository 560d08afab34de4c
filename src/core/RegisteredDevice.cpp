/*
 * Converts paired devices to and from JSON and decides from the stored choices whether a first
 * panel may start without a prompt. encodeList() and decodeList() handle the array and leave each
 * element to json() and fromJson(), which must agree on member names. Optional members are written
 * only when set, so an unset one reads back as unset.
 */
#include "core/RegisteredDevice.hpp"

namespace quendrift {

RegisteredDevice::RegisteredDevice(std::string id, std::string name, std::string tokenDigest,
                                   std::optional<ApprovedSource> approvedSource,
                                   std::optional<bool> allowsAutomaticPrimary,
                                   std::optional<DeviceAudioApproval> rememberedAudio)
    : approvedSource(std::move(approvedSource)),
      allowsAutomaticPrimary(allowsAutomaticPrimary),
      rememberedAudio(std::move(rememberedAudio)),
      id_(std::move(id)),
      name_(std::move(name)),
      tokenDigest_(std::move(tokenDigest)) {}

bool RegisteredDevice::automaticallySharesPrimary() const {
    // An empty optional does not equal false, so only an explicit "no" stops here.
    if (allowsAutomaticPrimary == false) return false;
    if (!approvedSource) return allowsAutomaticPrimary == true;
    // From here on, an explicit "yes" no longer decides: a remembered window still needs the
    // prompt.
    if (approvedSource->windowID) return false;
    // Without both the display and its mirroring state, the role cannot be judged, so the answer
    // is no.
    if (!approvedSource->displayUUID || !approvedSource->displayMirroring) return false;
    return approvedSource->displayMirroring->role() != DisplayMirroring::Role::follower;
}

Json RegisteredDevice::json() const {
    Json object = {{"id", id_}, {"name", name_}, {"tokenDigest", tokenDigest_}};
    if (approvedSource) object["approvedSource"] = approvedSource->json();
    if (allowsAutomaticPrimary) object["allowsAutomaticPrimary"] = *allowsAutomaticPrimary;
    if (rememberedAudio) object["rememberedAudio"] = rememberedAudio->json();
    if (neverConnected) object["neverConnected"] = true;
    return object;
}

RegisteredDevice RegisteredDevice::fromJson(const Json& value, const std::string& path) {
    JsonObjectReader object(value, path);
    // Braces read the members in order, so the first missing one is the one reported.
    RegisteredDevice device{object.string("id"), object.string("name"), object.string("tokenDigest")};
    device.approvedSource = object.optionalValue("approvedSource", &ApprovedSource::fromJson);
    device.allowsAutomaticPrimary = object.optionalBoolean("allowsAutomaticPrimary");
    device.rememberedAudio = object.optionalValue("rememberedAudio", &DeviceAudioApproval::fromJson);
    // A missing or null member means false, which matches json() leaving it out unless it is true.
    device.neverConnected = object.optionalBoolean("neverConnected").value_or(false);
    return device;
}

std::string RegisteredDevice::encodeList(const std::vector<RegisteredDevice>& devices) {
    Json array = Json::array();
    for (const auto& device : devices) array.push_back(device.json());
    return compactJson(array);
}

std::vector<RegisteredDevice> RegisteredDevice::decodeList(ByteView data) {
    // The empty path makes element paths start at the index, so a bad name in the second device is
    // reported at "[1].name".
    return decodeArray(parseJson(data), "", &RegisteredDevice::fromJson);
}

}  // namespace quendrift
