#pragma once

#include "platform/ComputerName.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quendrift::platform {

// The name the user gave the machine (PRETTY_HOSTNAME in /etc/machine-info, as the desktop's settings
// write it), else its host name.
class SystemComputerName final : public ComputerName {
public:
    explicit SystemComputerName(std::filesystem::path machineInfo = "/etc/machine-info");
    std::optional<std::string> localizedName() const override;

    // The value of PRETTY_HOSTNAME in a machine-info text (an environment-style file whose values may be
    // quoted with double or single quotes and use backslash escapes); nullopt when absent or empty.
    static std::optional<std::string> prettyHostname(std::string_view machineInfo);

private:
    std::filesystem::path machineInfo_;
};

}  // namespace quendrift::platform
