#pragma once

#include "core/Uuid.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "platform/Geometry.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Task.hpp"
#include "platform/WindowServer.hpp"
#include "windows/WorkspaceReturnedWindows.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

// A share start's new virtual display: made in the requested mode, then proven blank before anything
// else uses it. Windows that the system moved onto it are put back; a display that does not become and
// stay empty is dropped, its serial number retired, and the creation tried again after a pause, three
// times at most. Main queue; every wait re-checks the request.
class NativeDisplayAllocation {
public:
    using Display = VirtualDisplayWorkspace::Display;
    using Mode = VirtualDisplayWorkspace::Mode;
    using Window = platform::WindowServer::Window;
    using DisplayID = platform::DisplayID;

    static constexpr const char* allocateStage = "allocate-and-confirm-native";
    static constexpr const char* blankStage = "verify-blank-display";
    static constexpr int attempts = 3;
    static constexpr double retryPause = 1.5;
    static constexpr int blankChecks = 20;
    static constexpr int blankReadsNeeded = 3;
    static constexpr double blankCheckInterval = 0.1;
    static constexpr int putBackEvery = 5;  // checks 0, 5, 10 and 15

    // The display made for the start, and its live epoch; the start removes it when it fails.
    struct Record {
        Display display;
        std::optional<Uuid> epoch;
    };

    // The stage's failure: which stage it reports under, and the error itself (the cancellation error
    // when the request went away).
    class Failure : public std::exception {
    public:
        Failure(std::string stage, std::exception_ptr error);
        const std::string& stage() const { return stage_; }
        const std::exception_ptr& error() const { return error_; }
        bool cancelled() const;
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        std::string stage_;
        std::exception_ptr error_;
        std::string text_;
    };

    struct Services {
        // Makes and confirms one display (the workspace's addition).
        std::function<Task<Display>(Mode, bool unseenSerial, VirtualDisplayWorkspace::Diagnose diagnose,
                                    std::function<void()> authorize)>
            add;
        std::function<void(std::int64_t slot, Mode)> retireSerial;
        // The display's rectangle as its source snapshot maps it; none while it is not listed.
        std::function<std::optional<Rect>(DisplayID)> sourceBounds;
        // The display's rectangle as the system shows it now (for the log).
        std::function<std::optional<Rect>(DisplayID)> displayBounds;
        // The ordinary windows on a rectangle, leaving out those also on the second (the coordinator's
        // blank test); none when unreadable.
        std::function<std::optional<std::vector<Window>>(const Rect&, const std::optional<Rect>&)> windowsOn;
        std::function<windows::WorkspaceReturnedWindows()> snapshotWindows;
        std::function<Task<void>(const windows::WorkspaceReturnedWindows&, Rect)> putBack;
        // Throw when the request is no longer current (checked after every wait).
        std::function<void()> checkCurrentRequest;
        std::function<void()> checkOriginalDisplayAuthorization;
        std::function<std::optional<Uuid>(DisplayID)> epochOf;
        // Removes a display made by an attempt that failed, before the next attempt.
        std::function<void(const Record&)> removeAllocation;
    };

    // The single physical display's rectangle when the request mirrors it and exactly one active
    // display is not one of the agent's own; none otherwise.
    static std::optional<Rect> physicalBounds(const platform::DisplaySystem& displays, bool mirrorsPhysical);

    // Runs the stage: the confirmed display, or a Failure. `record` holds the current allocation while
    // the stage runs and afterwards (set as soon as a display was made, cleared when a failed attempt's
    // display was removed).
    static Task<Display> run(Mode mode, std::optional<Rect> physical, Services services,
                             std::shared_ptr<std::optional<Record>> record);

    // The blank confirmation of one new display: three consecutive empty reads within twenty checks,
    // windows put back at checks 0, 5, 10 and 15. False when never confirmed.
    static Task<bool> confirmBlank(DisplayID display, std::optional<Rect> physical,
                                   std::shared_ptr<windows::WorkspaceReturnedWindows> returned, Services& services);
};

}  // namespace quendrift
