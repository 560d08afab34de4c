#include "core/DefaultSignal.hpp"

#include <cstdlib>

#ifndef QUENDRIFT_BUNDLE_SIGNAL_ENDPOINT
#define QUENDRIFT_BUNDLE_SIGNAL_ENDPOINT ""
#endif
#ifndef QUENDRIFT_BUNDLE_SIGNAL_BEARER
#define QUENDRIFT_BUNDLE_SIGNAL_BEARER ""
#endif

namespace quendrift {

std::string trimWhitespace(std::string_view text) {
    // ASCII white space and line breaks, plus the Unicode ones that appear in pasted text.
    static const std::string_view spaces[] = {" ", "\t", "\n", "\r", "\v", "\f", "\xC2\x85", "\xC2\xA0",
                                              "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE3\x80\x80"};
    auto strip = [&](bool front) {
        for (bool again = true; again && !text.empty();) {
            again = false;
            for (auto s : spaces) {
                if (front ? text.starts_with(s) : text.ends_with(s)) {
                    front ? text.remove_prefix(s.size()) : text.remove_suffix(s.size());
                    again = true;
                }
            }
        }
    };
    strip(true);
    strip(false);
    return std::string(text);
}

namespace DefaultSignal {

const char* bundledEndpoint() { return QUENDRIFT_BUNDLE_SIGNAL_ENDPOINT; }

std::optional<std::string> endpoint() {
    const char* variable = std::getenv("QUENDRIFT_DEFAULT_SIGNAL");
    std::string value = trimWhitespace(variable ? variable : bundledEndpoint());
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
