#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quendrift {

// A labelled queue whose jobs run one at a time, in order, away from the main queue.
class SerialQueue {
public:
    virtual ~SerialQueue() = default;
    virtual void async(std::function<void()> fn) = 0;
    virtual const std::string& label() const = 0;
    // True when the caller runs inside one of this queue's jobs.
    virtual bool isCurrent() const = 0;
};

// A serial queue on a thread of its own. Destroying it runs the jobs already queued, then joins.
class ThreadSerialQueue final : public SerialQueue {
public:
    explicit ThreadSerialQueue(std::string label);
    ~ThreadSerialQueue() override;

    void async(std::function<void()> fn) override;
    const std::string& label() const override { return label_; }
    bool isCurrent() const override;

private:
    // Shared with the worker thread, so that a queue released by one of its own jobs stays valid
    // until that job returns.
    struct Core {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };
    static void run(std::shared_ptr<Core> core, std::string label);

    std::string label_;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace quendrift
