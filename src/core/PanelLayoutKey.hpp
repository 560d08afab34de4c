#pragma once

#include "core/Uuid.hpp"

#include <optional>
#include <string>

namespace quendrift {

// The opaque key with which a viewer remembers its panel layout for one of the agent's virtual
// displays: the same for the same device, display and display epoch, different for every other device,
// and impossible to form without the device's token digest.
struct PanelLayoutKey {
    static constexpr const char* label = "Xscolzvxu/aogkt-qhdnyi/b0";

    // 64 lower-case hexadecimal characters of HMAC-SHA256, keyed with the digest's text, over the label,
    // device id, approved epoch (upper-case UUID text) and display UUID, each after one 0x00 byte.
    // nullopt unless the share was approved for the live epoch and its display UUID is exactly the live
    // display's.
    static std::optional<std::string> make(const std::optional<Uuid>& approvedEpoch, const Uuid& liveEpoch,
                                           const std::string& displayUUID, const std::string& liveDisplayUUID,
                                           const std::string& deviceID, const std::string& tokenDigest);
};

}  // namespace quendrift
