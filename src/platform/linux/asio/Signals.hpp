#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

namespace quendrift {

class AsioMainQueue;

// Delivers POSIX signals on the main queue instead of interrupting whatever runs. While it exists the
// signals' default actions are off, so SIGUSR1 or SIGTERM never end the process behind the agent's back.
class SignalSource {
public:
    SignalSource(AsioMainQueue& queue, std::initializer_list<int> signals, std::function<void(int)> handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quendrift
