#pragma once

#include "core/VirtualDisplayWorkspaceTypes.hpp"
#include "displays/WorkspacePhysicalDisplay.hpp"
#include "displays/WorkspaceRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::ui {

// The workspace card's part of the dashboard's snapshot: the virtual displays as the workspace
// publishes them, the saved profile's shape, the physical display's classification, and the card's
// own state (what runs, its progress, its last error and notice). Copied on the coordinator's queue.
struct WorkspaceSnapshot {
    using Mode = VirtualDisplayWorkspaceTypes::Mode;

    struct Row {
        std::string id;
        std::string name;
        Mode mode = Mode::standard;
        bool available = false;
        double width = 0, height = 0;  // points
        std::int64_t pixelWidth = 0, pixelHeight = 0;
        double refreshRate = 0;
        bool mirrored = false;
        bool confirmationFailed = false;
        bool shared = false;  // a share captures this display
        bool operator==(const Row&) const = default;
    };
    // The last outcome: a plain message, the live confirmation of restored displays (already worked out
    // into its text from the current rows), or the counts of a removal.
    struct Notice {
        enum class Kind { message, modeRestore, removedDisplays };
        Kind kind = Kind::message;
        std::string text;  // message, modeRestore
        std::int64_t confirmed = 0, unconfirmed = 0;  // removedDisplays
        bool operator==(const Notice&) const = default;
    };

    bool supported = true;
    std::vector<Row> displays;
    std::optional<std::int64_t> savedSlots;  // set while a profile is saved
    bool savedLayout = false;
    bool resizingWide = false;
    std::optional<displays::WorkspacePhysicalDisplay> physical;  // none while it is being read
    // The first shareable source on the independent physical display, when there is one.
    struct PhysicalSource {
        std::string id, label;
        bool selected = false;  // the source picker's selection
        bool operator==(const PhysicalSource&) const = default;
    };
    std::optional<PhysicalSource> physicalSource;
    bool captureAllowed = false;
    bool sharingViewer = false;  // a viewer is being served
    bool windowRecoveryWork = false;  // the dashboard's window job runs
    bool windowRecoveryBusy = false;  // window recovery itself works
    bool inputAllowed = false;        // the accessibility permission
    bool browserShare = false;        // a browser guest's share exists

    // The window memory, as window recovery and the dashboard's window job stand; none on a desktop
    // whose windows the agent cannot reach.
    struct WindowMemory {
        enum class Work { none, marking, restoring };
        enum class Status { idle, marked, available, restored, unavailable };
        Work work = Work::none;
        bool busy = false;  // window recovery reads or moves a window
        std::int64_t markedCount = 0;
        bool pendingRestoration = false;
        Status status = Status::idle;
        // available: recoverable, unchanged, skipped; restored: restored, unchanged, skipped.
        std::int64_t moved = 0, unchanged = 0, skipped = 0;
        std::string text;  // unavailable
        bool operator==(const WindowMemory&) const = default;
    };
    std::optional<WindowMemory> windowMemory;

    std::optional<std::string> error;
    std::optional<Notice> notice;
    bool adding = false;
    std::optional<displays::AdditionBatchStatus> additionStatus;
    bool cancellingAddition = false;
    bool saving = false;
    bool restoring = false;
    bool cancellingRestoration = false;
    bool removing = false;
    bool layoutRestoreFailed = false;

    bool operator==(const WorkspaceSnapshot&) const = default;
};

}  // namespace quendrift::ui
