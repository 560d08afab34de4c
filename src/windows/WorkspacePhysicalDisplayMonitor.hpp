#pragma once

#include "core/Observable.hpp"
#include "core/Uuid.hpp"
#include "displays/TopologyReader.hpp"
#include "displays/WorkspacePhysicalDisplay.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Task.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace quendrift::windows {

// Watches the state of the computer's physical displays for the dashboard: one independent display,
// several, a mirrored or inactive one, or none readable. The classification reads the display topology,
// which can block, so it runs on the monitor's own topology reader (one read at a time, under a
// deadline) and never on the main queue. Refreshes come in bursts: only the newest request is answered,
// and a burst during one read costs at most one further read. Main queue only.
class WorkspacePhysicalDisplayMonitor : public std::enable_shared_from_this<WorkspacePhysicalDisplayMonitor> {
public:
    using Physical = displays::WorkspacePhysicalDisplay;
    using Observe = std::function<Physical()>;
    using OnConfirmed = std::function<void(const Physical&)>;

    // The physical displays of `system`, read within the native topology read's deadline.
    static std::shared_ptr<WorkspacePhysicalDisplayMonitor> make(MainQueue& queue, const platform::DisplaySystem& system);
    // `observe` runs on the reader's queue (`readerQueue`, else one of its own) and must be safe there.
    static std::shared_ptr<WorkspacePhysicalDisplayMonitor> make(MainQueue& queue, double timeout, Observe observe,
                                                                 std::shared_ptr<SerialQueue> readerQueue = nullptr);

    // Absent while a request is outstanding and after stop(); otherwise the state confirmed for the
    // newest request, or unavailable when its read failed (busy reader, deadline, error).
    const Observable<std::optional<Physical>>& status() const { return status_; }
    const ChangeAnnouncer& changes() const { return announcer_; }

    // Asks for a fresh classification; never blocks. A request still pending is replaced and its
    // `onConfirmed` dropped. `onConfirmed` is called once, after `status` was set, only when this request
    // is answered with a confirmed state.
    void refresh(OnConfirmed onConfirmed = nullptr);
    // Drops the pending request and the status; a read under way is abandoned and publishes nothing.
    void stop();

    // A reading task exists (it may be winding down after stop()).
    bool isReading() const { return static_cast<bool>(task_); }

private:
    struct Request {
        Uuid revision;
        OnConfirmed onConfirmed;
    };
    using Reader = displays::WorkspaceAdditionPreflight<Physical>;

    WorkspacePhysicalDisplayMonitor(MainQueue& queue, double timeout, Observe observe, std::shared_ptr<SerialQueue> readerQueue);

    void startIfNeeded();
    void startTask();
    static Task<void> run(std::weak_ptr<WorkspacePhysicalDisplayMonitor> weak);
    Task<void> readLatest();

    MainQueue& queue_;
    ChangeAnnouncer announcer_;
    Observable<std::optional<Physical>> status_{announcer_};
    Observe observe_;
    double timeout_;
    Reader reader_;
    std::optional<Request> pending_;
    TaskHandle<void> task_;
};

}  // namespace quendrift::windows
