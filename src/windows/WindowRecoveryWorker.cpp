/*
 * Sets up the worker on a given or newly made serial queue and lets a cancel release the waiting
 * caller through the shared state.
 */
#include "windows/WindowRecoveryWorker.hpp"

namespace quendrift::windows {

WindowRecoveryWorker::WindowRecoveryWorker(MainQueue& main, std::shared_ptr<SerialQueue> queue)
    : main_(main), queue_(queue ? std::move(queue) : main.makeSerialQueue(windowRecoveryQueueLabel)),
      state_(std::make_shared<State>()) {}

WindowRecoveryWorker::~WindowRecoveryWorker() = default;

void WindowRecoveryWorker::cancel() {
    // Calls a copy, so the callback outlives its slot in the state, which stays set until the
    // job's result is posted back.
    if (auto release = state_->cancelPending) release();
}

}  // namespace quendrift::windows
