#pragma once

#include <exception>
#include <optional>
#include <string>

namespace quendrift {

// The agent's general error. `errorDescription` is the Korean message shown to the user; it is also
// the error's localized description (what()).
class QuendriftError : public std::exception {
public:
    explicit QuendriftError(std::string message) : errorDescription(std::move(message)) {}

    std::optional<std::string> errorDescription;

    const char* what() const noexcept override { return errorDescription ? errorDescription->c_str() : ""; }
};

// The text a user sees for any error: a QuendriftError's message or another error's description.
std::string localizedDescription(const std::exception& error);
std::string localizedDescription(std::exception_ptr error);

}  // namespace quendrift
