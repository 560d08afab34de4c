/*
 * Derives a key for one device and display as an HMAC over their identifiers, after refusing a
 * share whose epoch or display is not the live one.
 */
#include "core/PanelLayoutKey.hpp"

#include "core/Hex.hpp"
#include "platform/crypto/Crypto.hpp"

namespace quendrift {

std::optional<std::string> PanelLayoutKey::make(const std::optional<Uuid>& approvedEpoch, const Uuid& liveEpoch,
                                                const std::string& displayUUID, const std::string& liveDisplayUUID,
                                                const std::string& deviceID, const std::string& tokenDigest) {
    if (!approvedEpoch || *approvedEpoch != liveEpoch) return std::nullopt;
    if (displayUUID != liveDisplayUUID) return std::nullopt;
    std::string message = label;
    for (const std::string& part : {deviceID, approvedEpoch->uuidString(), displayUUID}) {
        // Without the zero byte, the parts "ab", "c" and "a", "bc" would run together into the
        // same message.
        message.push_back('\0');
        message += part;
    }
    auto mac = crypto::hmacSha256(asBytes(tokenDigest), asBytes(message));
    return hex(mac);
}

}  // namespace quendrift
