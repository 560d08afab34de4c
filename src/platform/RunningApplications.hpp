#pragma once

#include <cstdint>
#include <optional>

namespace quendrift::platform {

// The applications running on the computer, by process id.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;

    // When the application running under `processID` was launched, in seconds since 2001-01-01 00:00:00
    // UTC; nullopt when nothing runs under that id or its launch date cannot be read. One process always
    // gives the same date, so a remembered window approval recognises its owner; a process that ends and
    // whose id is reused gives another. Any thread.
    virtual std::optional<double> launchDate(std::int32_t processID) const = 0;

    // The agent's own process id.
    virtual std::int32_t currentProcessID() const = 0;
};

}  // namespace quendrift::platform
