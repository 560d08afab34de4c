/*
 * Reads the system clocks as seconds in a double.
 */
#include "platform/Clock.hpp"

#include <time.h>

namespace quendrift::clock {

namespace {
double read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
}  // namespace

double uptime() { return read(CLOCK_MONOTONIC); }
double continuous() { return read(CLOCK_BOOTTIME); }
// Shifts the Unix time to the 2001 epoch: 978307260 becomes 60, and earlier dates come out
// negative.
double wallSinceReferenceDate() { return read(CLOCK_REALTIME) - referenceDateUnixOffset; }

}  // namespace quendrift::clock
