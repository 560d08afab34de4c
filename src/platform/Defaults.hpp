#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift::platform {

// The per-user stored defaults: a handful of small values under fixed keys that outlive the process.
// A value of another type than the one asked for reads as absent. Writes never throw: a value that
// cannot be stored lasts until the process ends and the failure is logged. Main queue.
class Defaults {
public:
    virtual ~Defaults() = default;

    // Absent, or not a Boolean, reads as false.
    virtual bool boolean(std::string_view key) const = 0;
    virtual void setBoolean(std::string_view key, bool value) = 0;

    virtual std::optional<std::string> string(std::string_view key) const = 0;
    virtual void setString(std::string_view key, std::string value) = 0;

    virtual std::optional<std::int64_t> integer(std::string_view key) const = 0;
    virtual void setInteger(std::string_view key, std::int64_t value) = 0;

    virtual bool contains(std::string_view key) const = 0;
    // Every stored key, in no particular order.
    virtual std::vector<std::string> keys() const = 0;
    virtual void remove(std::string_view key) = 0;

    // Whether the most recent write (a set or a remove) could not be stored; its value then lasts only
    // until the process ends, and what was stored before is still what a later start reads.
    virtual bool lastWriteFailed() const { return false; }
};

}  // namespace quendrift::platform
