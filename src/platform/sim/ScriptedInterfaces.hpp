/*
 * Returns a preset list of interface addresses, or nothing while a failure is scripted. The
 * failure lasts until the next set(), which brings in a new list and ends it.
 */
#pragma once

#include "platform/net/Endpoint.hpp"
#include "platform/net/Interfaces.hpp"

#include <stdexcept>

namespace quendrift::sim {

// The machine's interface list as a test sets it, or an enumeration that fails.
class ScriptedInterfaces final : public platform::Interfaces {
public:
    void set(std::vector<platform::InterfaceAddress> entries) {
        entries_ = std::move(entries);
        failing_ = false;
    }
    // Leaves the entries in place; list() just stops returning them. No result differs from an
    // empty list, which means that the enumeration worked and found nothing.
    void failEnumeration() { failing_ = true; }

    std::optional<std::vector<platform::InterfaceAddress>> list() const override {
        if (failing_) return std::nullopt;
        return entries_;
    }

    // One up-and-running entry from texts: entry("en0", lan, "192.168.1.5", "255.255.255.0").
    static platform::InterfaceAddress entry(std::string name, platform::InterfaceKind kind, std::string_view address,
                                            std::string_view netmask, bool up = true, bool running = true) {
        auto parsedAddress = platform::parseIpAddress(address);
        auto parsedNetmask = platform::parseIpAddress(netmask);
        // Throws on a text that does not parse, so a typing error in a test shows up at once.
        if (!parsedAddress || !parsedNetmask) throw std::invalid_argument("ScriptedInterfaces: not an address");
        return {std::move(name), kind, up, running, *parsedAddress, *parsedNetmask};
    }

private:
    std::vector<platform::InterfaceAddress> entries_;
    bool failing_ = false;
};

}  // namespace quendrift::sim
