/*
 * Turns three typed words into work on a shared window recovery and reports the outcome as text. A
 * typed line is matched first, then turned away when there is no recovery or an earlier command is
 * still running. Clearing happens on the spot, while marking and restoring run as coroutines on
 * the main queue. One busy flag goes up before such work and down at its end, and it also keeps
 * the status observer quiet while a command makes its own changes.
 */
#include "app/TerminalWindowMemory.hpp"

namespace quendrift {

using Recovery = windows::WorkspaceWindowRecovery;
using Kind = Recovery::Status::Kind;

std::shared_ptr<TerminalWindowMemory> TerminalWindowMemory::make(MainQueue& queue, std::shared_ptr<Recovery> recovery,
                                                                 Output output) {
    std::shared_ptr<TerminalWindowMemory> memory(
        new TerminalWindowMemory(queue, std::move(recovery), std::move(output)));
    if (memory->recovery_) {
        // A strong pointer here would form a cycle: this object holds the recovery, whose status
        // holds the observer.
        std::weak_ptr<TerminalWindowMemory> weak = memory;
        // Marks also go when the screen locks, the computer or its screens sleep, another user takes
        // the console, or the dashboard's workspace card forgets them: say so when that happens outside
        // a command.
        memory->statusWatch_ = memory->recovery_->status().observe([weak](const Recovery::Status& status) {
            auto self = weak.lock();
            if (!self || self->working_ || status.kind() != Kind::idle) return;
            // Observers hear of the new status while the recovery still shows the old one.
            const auto before = self->recovery_->status().get().kind();
            // Idle after unavailable, for example, prints nothing, since no marks stood ready to
            // be lost.
            if (before == Kind::marked || before == Kind::available || before == Kind::restored)
                self->output_("The marked windows were forgotten (the screen locked, the computer slept, another "
                              "user took the screen, or the dashboard let them go).\n");
        });
    }
    return memory;
}

const char* TerminalWindowMemory::help() {
    return "\"mark\" to remember the window in front, \"restore\" to put marked windows back after displays were "
           "added, \"forget\" to drop the marks";
}

bool TerminalWindowMemory::line(const std::string& typed) {
    if (typed != "mark" && typed != "restore" && typed != "forget") return false;
    if (!recovery_) {
        output_("The window memory needs the X11 desktop: the simulated one has no application windows.\n");
        return true;
    }
    if (working_) {
        output_("The window memory is still busy with the last command.\n");
        return true;
    }
    if (typed == "forget") {
        // The flag is up during clear(), so an idle status published by it is not also announced
        // by the observer as a loss from outside.
        working_ = true;
        recovery_->clear();
        working_ = false;
        output_("No window is marked now.\n");
        return true;
    }
    // The coroutine takes this pointer as a parameter and so keeps the object alive across its
    // awaits.
    auto self = shared_from_this();
    if (typed == "mark") {
        // The cast prints "3"; std::to_string of the double itself would give "3.000000".
        output_("Bring the window to remember to the front: it is read in " + std::to_string(int(markDelay)) +
                " seconds.\n");
        start(mark(self));
    } else {
        start(restore(self));
    }
    return true;
}

void TerminalWindowMemory::start(Task<void> task) {
    // Raised before the spawn, so a second command typed before the task's first turn is already
    // turned away.
    working_ = true;
    running_ = spawn(queue_, std::move(task));
}

std::string TerminalWindowMemory::counts() const {
    // One mark gives "1 window is marked"; 0 and 2 take the plural.
    const auto marked = recovery_->markedCount();
    return std::to_string(marked) + (marked == 1 ? " window is" : " windows are") + " marked";
}

Task<void> TerminalWindowMemory::mark(std::shared_ptr<TerminalWindowMemory> self) {
    co_await sleep(markDelay);
    co_await self->recovery_->markFrontWindow();
    const auto status = self->recovery_->status().get();
    if (status.kind() == Kind::unavailable) {
        self->output_(status.text() + "\n");
        if (const auto& why = self->recovery_->movesRefused(); !why.empty())
            self->output_("Windows are not moved while it cannot be known whether the screen is locked: " + why +
                          ".\n");
    } else if (self->recovery_->hasPendingRestoration()) {
        self->output_("Windows wait to be put back: type \"restore\" (or \"forget\") first.\n");
    } else {
        // Ready for the next change of displays.
        co_await self->recovery_->prepare();
        self->output_("Marked. " + self->counts() + ".\n");
    }
    // Every path has to come down to this, or each later command would be answered as busy.
    self->working_ = false;
}

Task<void> TerminalWindowMemory::restore(std::shared_ptr<TerminalWindowMemory> self) {
    auto& recovery = *self->recovery_;
    // A restoration that is already pending skips finish() and goes straight to its status.
    if (!recovery.hasPendingRestoration()) {
        if (recovery.markedCount() == 0) {
            self->output_("No window is marked. Type \"mark\" with the window in front.\n");
            self->working_ = false;
            co_return;
        }
        co_await recovery.finish(true);
    }
    auto status = recovery.status().get();
    if (status.kind() == Kind::available) {
        const auto& plan = status.plan();
        self->output_("Available: " + std::to_string(plan.recoverable) + " to put back, " +
                      std::to_string(plan.unchanged) + " in place, " + std::to_string(plan.skipped) + " skipped.\n");
        co_await recovery.restore();
        // The local status is a copy, so it is read again after restore(); the branch below then
        // sees the result, and a run with a plan prints its "Available" line before the "Restored"
        // one.
        status = recovery.status().get();
    }
    if (status.kind() == Kind::restored) {
        const auto& result = status.result();
        self->output_("Restored " + std::to_string(result.restored) + ", " + std::to_string(result.unchanged) +
                      " in place, " + std::to_string(result.skipped) + " skipped. " + self->counts() + ".\n");
        if (recovery.markedCount() > 0) co_await recovery.prepare();
    } else if (status.kind() == Kind::idle) {
        self->output_("No window is marked.\n");
    } else {
        self->output_("Nothing to put back now. " + self->counts() + ".\n");
    }
    self->working_ = false;
}

}  // namespace quendrift
