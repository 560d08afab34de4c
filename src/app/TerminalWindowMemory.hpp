#pragma once

#include "platform/MainQueue.hpp"
#include "platform/Task.hpp"
#include "windows/WorkspaceWindowRecovery.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quendrift {

// The window memory on the terminal (the dashboard's workspace card works on the same marks): "mark" remembers the window
// in front (after a pause that lets the person bring it forward) and checks the marks at once, so that
// they stand ready for the next change of displays; "restore" classifies the marks against the
// displays now, puts back the windows the system carried to another display, tells the counts and
// readies the remaining marks again; "forget" clears them. Without a window layer (the simulated
// desktop) each command says that it cannot. Main queue.
class TerminalWindowMemory : public std::enable_shared_from_this<TerminalWindowMemory> {
public:
    using Output = std::function<void(const std::string& text)>;

    // The pause before "mark" reads the front window, in seconds.
    static constexpr double markDelay = 3.0;

    // `recovery` may be null: the desktop has no windows the agent can move.
    static std::shared_ptr<TerminalWindowMemory> make(MainQueue& queue,
                                                      std::shared_ptr<windows::WorkspaceWindowRecovery> recovery,
                                                      Output output);

    // True when the typed line (lower case, trimmed) was one of its commands.
    bool line(const std::string& typed);

    // One line of help on its commands.
    static const char* help();

private:
    TerminalWindowMemory(MainQueue& queue, std::shared_ptr<windows::WorkspaceWindowRecovery> recovery, Output output)
        : queue_(queue), recovery_(std::move(recovery)), output_(std::move(output)) {}
    static Task<void> mark(std::shared_ptr<TerminalWindowMemory> self);
    static Task<void> restore(std::shared_ptr<TerminalWindowMemory> self);
    void start(Task<void> task);
    std::string counts() const;

    MainQueue& queue_;
    std::shared_ptr<windows::WorkspaceWindowRecovery> recovery_;
    Output output_;
    TaskHandle<void> running_;
    Subscription statusWatch_;
    bool working_ = false;
};

}  // namespace quendrift
