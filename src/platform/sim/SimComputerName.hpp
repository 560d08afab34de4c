#pragma once

#include "platform/ComputerName.hpp"

#include <optional>
#include <string>

namespace quendrift::sim {

// The simulated computer's name; nullopt (or empty) when it has none.
class SimComputerName final : public platform::ComputerName {
public:
    explicit SimComputerName(std::optional<std::string> name = "Simulated Computer") : name_(std::move(name)) {}
    void setName(std::optional<std::string> name) { name_ = std::move(name); }
    std::optional<std::string> localizedName() const override {
        if (!name_ || name_->empty()) return std::nullopt;
        return name_;
    }

private:
    std::optional<std::string> name_;
};

}  // namespace quendrift::sim
