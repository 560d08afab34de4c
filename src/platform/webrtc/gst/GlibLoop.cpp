/*
 * Runs a GLib main loop on its own thread and feeds it through one locked queue. post() appends a
 * job and, if no round is pending, attaches an idle source whose callback takes the whole queue
 * and runs it. The destructor shuts the queue to new jobs and lets a last one quit the loop. The
 * state is shared by the object, its thread and the pending sources, so it outlives the object
 * when the thread is detached.
 */
#include "platform/webrtc/gst/GlibLoop.hpp"

#include "platform/webrtc/gst/GstHolders.hpp"

namespace quendrift::platform::webrtc::gst {

struct GlibLoop::Core {
    GMainContextOwned context{g_main_context_new()};
    GMainLoopOwned loop{g_main_loop_new(context.get(), FALSE)};
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool scheduled = false;
    bool stopping = false;
    std::thread::id thread;

    // Runs what is queued; jobs posted meanwhile schedule another round.
    static gboolean drain(gpointer data) {
        auto& core = **static_cast<std::shared_ptr<Core>*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(core.mutex);
            batch.swap(core.jobs);
            // Cleared together with the swap: a job posted while this batch runs finds no round
            // pending and attaches a new source. Three posts before a round share one source and
            // one batch of three.
            core.scheduled = false;
        }
        for (auto& job : batch) {
            if (job) job();
        }
        return G_SOURCE_REMOVE;
    }

    static void schedule(const std::shared_ptr<Core>& core) {
        GSourceOwned source(g_idle_source_new());
        // The source holds its own reference to the core, freed by the destroy notify when the
        // source goes.
        g_source_set_callback(source.get(), &Core::drain, new std::shared_ptr<Core>(core),
                              [](gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); });
        g_source_attach(source.get(), core->context.get());
    }
};

GlibLoop::GlibLoop() : core_(std::make_shared<Core>()) {
    std::mutex started;
    std::unique_lock lock(started);
    thread_ = std::thread([core = core_] {
        pthread_setname_np(pthread_self(), "quendrift-glib");
        g_main_context_push_thread_default(core->context.get());
        g_main_loop_run(core->loop.get());
        g_main_context_pop_thread_default(core->context.get());
        // Jobs still queued (their owners went away meanwhile) are released here, on this thread.
        std::deque<std::function<void()>> rest;
        {
            std::lock_guard lock(core->mutex);
            rest.swap(core->jobs);
        }
    });
    // Nobody can post before the constructor returns, so every job finds the id set and
    // isCurrent() answers rightly inside it.
    std::lock_guard coreLock(core_->mutex);
    core_->thread = thread_.get_id();
}

GlibLoop::~GlibLoop() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    GMainLoop* loop = core_->loop.get();
    // Quit from inside the loop, after the jobs already posted.
    auto core = core_;
    {
        std::lock_guard lock(core->mutex);
        // Pushed directly, since post() refuses jobs once stopping is set. It captures the bare
        // loop pointer because a core reference inside the core's own queue would be a cycle; the
        // thread's reference keeps the loop alive.
        core->jobs.push_back([loop] { g_main_loop_quit(loop); });
        if (!core->scheduled) {
            core->scheduled = true;
            Core::schedule(core);
        }
    }
    // When a job drops the last owner, the destructor runs on the loop's thread, which cannot join
    // itself.
    if (std::this_thread::get_id() == thread_.get_id())
        thread_.detach();
    else if (thread_.joinable())
        thread_.join();
}

void GlibLoop::post(std::function<void()> job) {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    core_->jobs.push_back(std::move(job));
    if (!core_->scheduled) {
        core_->scheduled = true;
        Core::schedule(core_);
    }
}

bool GlibLoop::isCurrent() const {
    std::lock_guard lock(core_->mutex);
    return core_->thread == std::this_thread::get_id();
}

}  // namespace quendrift::platform::webrtc::gst
