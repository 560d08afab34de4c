#pragma once

// A GLib main loop on a thread of its own, with a queue of jobs that run on it one at a time, in the
// order they were posted. The engine's observers and completions all run here.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quendrift::platform::webrtc::gst {

class GlibLoop {
public:
    GlibLoop();
    // Runs nothing further; joins the thread (or lets it finish on its own when called from it).
    ~GlibLoop();
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    void post(std::function<void()> job);
    bool isCurrent() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace quendrift::platform::webrtc::gst
