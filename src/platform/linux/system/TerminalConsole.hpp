#pragma once

#include "platform/FileDescriptor.hpp"
#include "platform/MainQueue.hpp"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quendrift::platform {

// The terminal the agent was started from: text written to standard output, and the lines typed on
// standard input read on a thread of their own and handed to the main queue one by one. Reading stops
// at the end of the input (a closed or redirected stdin) and when the console is released. The reader
// sleeps in the kernel until input arrives or the console is released: an idle agent never wakes for it.
class TerminalConsole {
public:
    // `onLine` gets each line without its line break, on the main queue, while the console lives.
    // `input` is the descriptor read (standard input unless a test gives its own); the console does not
    // close it. Throws std::system_error when the wake-up descriptor cannot be made.
    TerminalConsole(MainQueue& queue, std::function<void(const std::string& line)> onLine, int input = 0);
    ~TerminalConsole();
    TerminalConsole(const TerminalConsole&) = delete;
    TerminalConsole& operator=(const TerminalConsole&) = delete;

    // Writes `text` as it is and flushes. Any thread.
    void write(const std::string& text);

    // Whether standard input and output are a terminal that a person can answer from.
    static bool interactive();

private:
    struct Lines;
    void readLines();

    MainQueue& queue_;
    const int input_;
    FileDescriptor wake_;  // eventfd: written once, when the console is released
    std::shared_ptr<Lines> lines_;
    std::thread reader_;
};

}  // namespace quendrift::platform
