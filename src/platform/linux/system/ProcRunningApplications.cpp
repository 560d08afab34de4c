/*
 * Turns text under the proc root into a process's launch date. launchDate reads the process's stat
 * line on each call with a valid id, takes the start ticks from it, and reuses the stored date if
 * the ticks match; otherwise it adds them to the boot time. The two parsers are static and share
 * no state, while the mutex guards the boot time and the stored dates. Unreadable or malformed
 * input gives nullopt, and no failure is stored.
 */
#include "platform/linux/system/ProcRunningApplications.hpp"

#include "platform/Clock.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quendrift::platform {

namespace {

std::optional<std::string> readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

template <class I>
std::optional<I> parseNumber(std::string_view text) {
    I value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12x" is refused, as is a value too large for the type.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ProcRunningApplications::ProcRunningApplications(std::filesystem::path proc) : proc_(std::move(proc)) {}

std::optional<std::uint64_t> ProcRunningApplications::startTicks(std::string_view line) {
    // "<pid> (<comm>) <state> <ppid> …": the fields after the last ')' start with field 3.
    auto close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    // The id and the name are fields 1 and 2, so the first word after the parenthesis counts as 3
    // and the nineteenth after that as 22.
    int field = 2;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t start = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
        if (start == i) break;
        if (++field == 22) return parseNumber<std::uint64_t>(rest.substr(start, i - start));
    }
    return std::nullopt;
}

std::optional<std::int64_t> ProcRunningApplications::bootTime(std::string_view procStat) {
    std::size_t at = 0;
    while (at < procStat.size()) {
        std::size_t end = procStat.find('\n', at);
        if (end == std::string_view::npos) end = procStat.size();
        std::string_view line = procStat.substr(at, end - at);
        if (line.starts_with("btime ")) return parseNumber<std::int64_t>(line.substr(6));
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<double> ProcRunningApplications::launchDate(std::int32_t processID) const {
    if (processID <= 0) return std::nullopt;
    auto stat = readText(proc_ / std::to_string(processID) / "stat");
    if (!stat) return std::nullopt;
    auto ticks = startTicks(*stat);
    if (!ticks) return std::nullopt;

    std::lock_guard lock(mutex_);
    // Equal ticks mean the same process; a reused id falls through and its entry is overwritten
    // below.
    if (auto known = known_.find(processID); known != known_.end() && known->second.startTicks == *ticks)
        return known->second.date;
    // Read once and then kept, even when the dates are cleared, so recomputed dates agree with
    // earlier ones. A failed read leaves it empty and the next call tries again.
    if (!bootTime_) {
        auto procStat = readText(proc_ / "stat");
        if (procStat) bootTime_ = bootTime(*procStat);
        if (!bootTime_) return std::nullopt;
    }
    static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return std::nullopt;
    // With boot time 1000, 250 ticks and 100 ticks per second, this is 1002.5 Unix seconds, then
    // shifted to the clock's reference date.
    double date = double(*bootTime_) + double(*ticks) / double(ticksPerSecond) - clock::referenceDateUnixOffset;
    if (known_.size() >= maxKnownProcesses) known_.clear();  // forgotten dates are read again, unchanged
    known_[processID] = Known{*ticks, date};
    return date;
}

std::int32_t ProcRunningApplications::currentProcessID() const { return std::int32_t(getpid()); }

}  // namespace quendrift::platform
