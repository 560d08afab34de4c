/*
 * Turns display rows and observations into progress counts, status lines and confirmation steps.
 * The two status types build labelled parts in their text methods and hand them to join, which
 * sets the separator between them. Observation::matches compares one observed display with a mode;
 * a verdict of that kind, with an uptime, drives Confirmation::observe between pending, failed and
 * confirmed.
 */
#include "displays/WorkspaceRecords.hpp"

#include "displays/Texts.hpp"
#include "displays/limits.hpp"

#include <cmath>

namespace quendrift::displays {

namespace {

std::string count(const char* label, std::int64_t value) {
    return std::string(label) + std::to_string(value) + texts::unitSuffix;
}

std::string join(const std::vector<std::string>& parts) {
    std::string line;
    for (const auto& part : parts) {
        if (!line.empty()) line += texts::separator;
        line += part;
    }
    return line;
}

}  // namespace

ModeRestoreStatus::ModeRestoreStatus(const std::unordered_set<Uuid>& ids, const std::vector<WorkspaceDisplay>& displays)
    : requested(std::int64_t(ids.size())) {
    std::unordered_set<Uuid> counted;
    for (const auto& row : displays) {
        // insert succeeds only for the first row with an id, so a repeated row cannot be counted
        // twice.
        if (!ids.contains(row.id) || !counted.insert(row.id).second) continue;
        if (row.available) ++confirmed;
        else if (!row.confirmationFailed) ++pending;
    }
    // The remainder covers rows marked as failed and ids without a row: 5 requested, 2 available
    // and 1 still unconfirmed give 2 failed.
    failed = requested - confirmed - pending;
}

std::string ModeRestoreStatus::text() const {
    std::vector<std::string> parts{std::string(texts::modeRestoreConfirmed) + std::to_string(confirmed) + "/" +
                                   std::to_string(requested) + texts::unitSuffix};
    if (pending > 0) parts.push_back(count(texts::checking, pending));
    if (failed > 0) parts.push_back(count(texts::checkFailed, failed));
    return join(parts);
}

std::string AdditionBatchStatus::text(bool finished) const {
    std::vector<std::string> parts{count(texts::batchRequested, requested), count(texts::batchConfirmed, confirmed)};
    if (!finished) parts.push_back(count(texts::checking, checking));
    parts.push_back(count(texts::batchFailed, failed));
    if (cancelled > 0) parts.push_back(count(texts::batchCancelled, cancelled));
    if (std::int64_t rest = unstarted(); rest > 0)
        parts.push_back(std::string(finished ? texts::batchNotStarted : texts::batchWaiting) + " " +
                        std::to_string(rest) + texts::unitSuffix);
    return join(parts);
}

bool Observation::matches(WorkspaceMode mode) const {
    if (!active || mirrored) return false;
    if (bounds.size.width != double(mode.width()) || bounds.size.height != double(mode.height())) return false;
    if (pixelWidth != std::int64_t(mode.pixelWidth()) || pixelHeight != std::int64_t(mode.pixelHeight())) return false;
    // The comparison is strict: for a 60 Hz mode 59.94 matches, while 59.0 does not.
    return std::fabs(refreshRate - mode.refreshRate()) < limits::refreshTolerance;
}

void Confirmation::observe(bool matches, double now) {
    switch (state_) {
        // The match is tested before the deadline, so a matching observation that arrives late
        // still confirms.
        case State::pending:
            if (matches) *this = confirmed();
            else if (now >= until_) *this = failed(recovering_);
            break;
        case State::failed:
            // A display that had been confirmed comes back by itself; a new one only through a retry.
            if (recovering_ && matches) *this = confirmed();
            break;
        case State::confirmed:
            // recovering is set here so that, if this new window also runs out, a later match
            // alone can confirm the display again.
            if (!matches) *this = pending(now + limits::confirmationWindow, true);
            break;
    }
}

}  // namespace quendrift::displays
