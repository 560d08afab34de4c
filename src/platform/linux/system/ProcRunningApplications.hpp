#pragma once

#include "platform/RunningApplications.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace quendrift::platform {

// Running processes as /proc shows them. A process's launch date is its start time after boot
// (/proc/<pid>/stat) added to the boot time (/proc/stat); both are read when a process is first asked
// about and the date is kept for as long as that process lives, so a later adjustment of the wall
// clock never changes it. A reused process id has another start time and gets a date of its own.
class ProcRunningApplications final : public RunningApplications {
public:
    explicit ProcRunningApplications(std::filesystem::path proc = "/proc");

    std::optional<double> launchDate(std::int32_t processID) const override;
    std::int32_t currentProcessID() const override;

    // The start time in clock ticks after boot, field 22 of a /proc/<pid>/stat line; nullopt when the
    // line does not have that form. The command name in parentheses may hold any character.
    static std::optional<std::uint64_t> startTicks(std::string_view statLine);
    // The boot time in seconds since the Unix epoch, from the "btime" line of /proc/stat.
    static std::optional<std::int64_t> bootTime(std::string_view procStat);

private:
    std::filesystem::path proc_;
    mutable std::mutex mutex_;
    mutable std::optional<std::int64_t> bootTime_;
    struct Known {
        std::uint64_t startTicks;
        double date;
    };
    static constexpr std::size_t maxKnownProcesses = 4096;
    mutable std::map<std::int32_t, Known> known_;
};

}  // namespace quendrift::platform
