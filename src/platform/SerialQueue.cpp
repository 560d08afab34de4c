#include "platform/SerialQueue.hpp"

#include <pthread.h>

namespace quendrift {

ThreadSerialQueue::ThreadSerialQueue(std::string label)
    : label_(std::move(label)), core_(std::make_shared<Core>()) {
    thread_ = std::thread(&ThreadSerialQueue::run, core_, label_);
}

ThreadSerialQueue::~ThreadSerialQueue() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake.notify_one();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // released by one of its own jobs: the thread finishes the queue on its own
    else
        thread_.join();
}

void ThreadSerialQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(core_->mutex);
        core_->jobs.push_back(std::move(fn));
    }
    core_->wake.notify_one();
}

bool ThreadSerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void ThreadSerialQueue::run(std::shared_ptr<Core> core, std::string label) {
    // Thread names are limited to 15 characters; keep the distinctive tail of the label.
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(core->mutex);
            core->wake.wait(lock, [&] { return core->stopping || !core->jobs.empty(); });
            if (core->jobs.empty()) return;  // stopping, and everything queued has run
            job = std::move(core->jobs.front());
            core->jobs.pop_front();
        }
        job();
    }
}

}  // namespace quendrift
