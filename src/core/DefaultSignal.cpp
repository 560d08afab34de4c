/*
 * Resolves the default server's settings, letting an environment variable take precedence over the
 * value compiled into the build. The endpoint is trimmed before the emptiness test, while the
 * bearer and the pin are passed on exactly as they are set.
 */
#include "core/DefaultSignal.hpp"

#include "core/UserCharacters.hpp"

#include <cstdlib>

#ifndef QUENDRIFT_BUNDLE_SIGNAL_ENDPOINT
#define QUENDRIFT_BUNDLE_SIGNAL_ENDPOINT ""
#endif
#ifndef QUENDRIFT_BUNDLE_SIGNAL_BEARER
#define QUENDRIFT_BUNDLE_SIGNAL_BEARER ""
#endif

namespace quendrift {

namespace DefaultSignal {

const char* bundledEndpoint() { return QUENDRIFT_BUNDLE_SIGNAL_ENDPOINT; }

std::optional<std::string> endpoint() {
    const char* variable = std::getenv("QUENDRIFT_DEFAULT_SIGNAL");
    // The test is for null, not for empty: a variable set to nothing still overrides the bundled
    // endpoint and so yields nullopt.
    std::string value = userCharacters::trimmingWhitespace(variable ? variable : bundledEndpoint());
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> hostKeyBearer() {
    const char* variable = std::getenv("QUENDRIFT_DEFAULT_SIGNAL_BEARER");
    std::string value = variable ? variable : QUENDRIFT_BUNDLE_SIGNAL_BEARER;
    if (value.empty()) return std::nullopt;
    return value;
}

std::string pin() {
    const char* variable = std::getenv("QUENDRIFT_DEFAULT_SIGNAL_PIN");
    return variable ? variable : "";
}

}  // namespace DefaultSignal

}  // namespace quendrift
