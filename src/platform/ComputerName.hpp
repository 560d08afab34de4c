#pragma once

#include <optional>
#include <string>

namespace quendrift::platform {

// The computer's name as people know it.
class ComputerName {
public:
    virtual ~ComputerName() = default;
    // The localized name the system reports; nullopt when it gives none (or only an empty one).
    virtual std::optional<std::string> localizedName() const = 0;
};

}  // namespace quendrift::platform
