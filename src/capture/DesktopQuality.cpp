#include "capture/DesktopQuality.hpp"

#include <algorithm>
#include <cmath>

namespace quendrift {

namespace {
// Measuring windows last 2 s and need 12 samples to count.
constexpr double windowLength = 2;
constexpr int minimumSamples = 12;
// A sample is poor above 300 ms latency or 100 ms of queueing, healthy below 200 ms and 55 ms.
constexpr double poorLatency = 0.3, poorQueueing = 0.1;
constexpr double healthyLatency = 0.2, healthyQueueing = 0.055;
// Steps down at most every 5 s; steps up after 6 healthy windows and the probe delay, which grows by
// half after each step down, up to 96 s.
constexpr double stepDownSpacing = 5;
constexpr int healthyWindowsToStepUp = 6;
constexpr double probeGrowth = 1.5, probeDelayLimit = 96;
}  // namespace

DesktopQuality::DesktopQuality(int maxHeight, double now)
    : ceiling(maxHeight >= 2160 ? 2160 : maxHeight >= 1440 ? 1440 : 1080), height(ceiling), windowStart(now),
      changedAt(now) {}

std::optional<int> DesktopQuality::update(double latency, double networkRTT, double now) {
    if (!std::isfinite(latency) || latency < 0 || !std::isfinite(networkRTT) || networkRTT < 0) return std::nullopt;
    ++samples;
    const double queueing = std::max(0.0, latency - networkRTT);
    if (latency > poorLatency || queueing > poorQueueing) ++poor;
    if (latency < healthyLatency && queueing < healthyQueueing) ++healthy;
    if (now - windowStart < windowLength) return std::nullopt;

    std::optional<int> step;
    if (samples < minimumSamples) {
        healthyWindows = 0;
    } else if (poor * 3 >= samples && now - changedAt >= stepDownSpacing && height > 1080) {
        height = height == 2160 ? 1440 : 1080;
        step = height;
        changedAt = now;
        healthyWindows = 0;
        probeDelay = std::min(probeDelay * probeGrowth, probeDelayLimit);
    } else if (healthy * 10 < samples * 9) {
        healthyWindows = 0;
    } else {
        ++healthyWindows;
        if (healthyWindows >= healthyWindowsToStepUp && now - changedAt >= probeDelay && height < ceiling) {
            height = height == 1080 ? 1440 : 2160;
            step = height;
            changedAt = now;
            healthyWindows = 0;
        }
    }
    windowStart = now;
    samples = poor = healthy = 0;
    return step;
}

}  // namespace quendrift
