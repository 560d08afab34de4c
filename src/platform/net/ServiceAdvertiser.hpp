#pragma once

#include <cstdint>
#include <string>

namespace quendrift::platform {

// A DNS-SD service instance as it is advertised on the local network. No TXT record.
struct ServiceRecord {
    std::string name;    // instance name
    std::string type;    // "_service._tcp"
    std::string domain;  // "local."
    bool operator==(const ServiceRecord&) const = default;
};

// Advertises at most one service at a time. Failures (no daemon, a name conflict) are logged by the
// implementation and never reach the caller: the agent works on without discovery. Main queue only.
class ServiceAdvertiser {
public:
    virtual ~ServiceAdvertiser() = default;
    // Advertises `record` on `port`, replacing what was advertised before.
    virtual void publish(const ServiceRecord& record, std::uint16_t port) = 0;
    // Removes the advertisement, if any.
    virtual void withdraw() = 0;
};

}  // namespace quendrift::platform
