#pragma once

#include "core/Uuid.hpp"
#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "displays/WorkspaceProfile.hpp"
#include "platform/Geometry.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

namespace quendrift::displays {

using WorkspaceMode = VirtualDisplayWorkspaceTypes::Mode;
using WorkspaceDisplay = VirtualDisplayWorkspaceTypes::Display;

// Progress of re-creating displays with saved modes, counted against the published rows.
struct ModeRestoreStatus {
    std::int64_t requested = 0, confirmed = 0, pending = 0, failed = 0;

    // Only rows whose id was requested count, each once; a requested id without a row counts as failed.
    ModeRestoreStatus(const std::unordered_set<Uuid>& requested, const std::vector<WorkspaceDisplay>& displays);
    std::string text() const;
};

// Progress of adding several displays one after another.
struct AdditionBatchStatus {
    std::int64_t requested = 0, confirmed = 0, checking = 0, failed = 0, cancelled = 0;

    explicit AdditionBatchStatus(std::int64_t requested) : requested(requested) {}
    AdditionBatchStatus(std::int64_t requested, std::int64_t confirmed, std::int64_t checking, std::int64_t failed,
                        std::int64_t cancelled)
        : requested(requested), confirmed(confirmed), checking(checking), failed(failed), cancelled(cancelled) {}

    std::int64_t unstarted() const { return requested - confirmed - checking - failed - cancelled; }
    std::string text(bool finished) const;
    bool operator==(const AdditionBatchStatus&) const = default;
};

// Removed displays proven gone, removed ones not proven gone, and the last error of the caller's
// step before release (the display whose step failed was kept and is not counted).
struct RemovalOutcome {
    std::int64_t confirmed = 0, unconfirmed = 0;
    std::exception_ptr error;
};

// How the system identifies one of the agent's own displays.
struct DisplayIdentity {
    std::int64_t slot = 0;
    std::uint32_t model = 0, serial = 0;
};

// One live own display taking part in a profile save or restore.
struct ProfileSaveTarget {
    Profile::Slot slot;
    std::uint32_t displayID = 0, model = 0, serial = 0;
    bool operator==(const ProfileSaveTarget&) const = default;
};

// What the screen list shows of one display.
struct Observation {
    bool active = false;    // judged live by the observing step
    bool mirrored = false;  // counts as mirrored (the observing step decides how the owned mirror counts)
    Rect bounds;
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    double refreshRate = 0;

    // Active, unmirrored, exactly the mode's point and pixel sizes, and within (strictly) 1 Hz of its rate.
    bool matches(WorkspaceMode mode) const;
};

// The confirmation state of one own display.
class Confirmation {
public:
    enum class State { pending, failed, confirmed };

    static Confirmation pending(double until, bool recovering) { return {State::pending, until, recovering}; }
    static Confirmation failed(bool recovering) { return {State::failed, 0, recovering}; }
    static Confirmation confirmed() { return {State::confirmed, 0, false}; }

    State state() const { return state_; }
    bool isPending() const { return state_ == State::pending; }
    bool isFailed() const { return state_ == State::failed; }
    bool isConfirmed() const { return state_ == State::confirmed; }
    double until() const { return until_; }       // pending only
    bool recovering() const { return recovering_; }  // pending and failed

    // Applies one observation at uptime `now`: whether the system shows the display in its mode.
    void observe(bool matches, double now);

    bool operator==(const Confirmation& other) const {
        if (state_ != other.state_) return false;
        if (state_ == State::pending) return until_ == other.until_ && recovering_ == other.recovering_;
        if (state_ == State::failed) return recovering_ == other.recovering_;
        return true;
    }

private:
    Confirmation(State state, double until, bool recovering) : state_(state), until_(until), recovering_(recovering) {}

    State state_;
    double until_;
    bool recovering_;
};

}  // namespace quendrift::displays
