#pragma once

#include "ui/WorkspaceSnapshot.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quendrift::ui {

// The texts and rules of the workspace card, worked out from its snapshot. Nothing here knows about Qt.

// Whether any workspace or window job runs: no other may start, and the card's controls are disabled.
bool workspaceBusy(const WorkspaceSnapshot& snapshot);

// A refresh rate with at most two fraction digits and none that are trailing zeros, with the locale's
// decimal mark: 60 → "60", 59.94 → "59,94" for ",".
std::string refreshRateText(double rate, const std::string& decimalPoint = ".");

// The notice line's text; the removal counts are worked out here, the other kinds carry theirs.
std::string workspaceNoticeText(const WorkspaceSnapshot::Notice& notice);

struct WorkspaceModeItem {
    int mode = 0;  // the Mode value
    std::string label;
    bool enabled = true;
    bool operator==(const WorkspaceModeItem&) const = default;
};

struct WorkspaceRowModel {
    std::string id;
    std::string name;
    std::string caption;
    bool captionWarning = false;  // orange
    bool enabled = true;          // the whole row
    bool retryVisible = false;
    bool menuVisible = false;
    bool menuEnabled = false;
    std::string menuTooltip;
    std::vector<WorkspaceModeItem> menuItems;
    bool operator==(const WorkspaceRowModel&) const = default;
};

// The physical display line under the card's introduction.
struct PhysicalLineModel {
    enum class Kind { reading, text, p1, unavailable, mirrored };
    Kind kind = Kind::reading;
    std::string text;
    bool warning = false;       // orange
    bool chooseVisible = false; // "첫 공유 화면으로 선택"
    bool operator==(const PhysicalLineModel&) const = default;
};
PhysicalLineModel physicalLine(const WorkspaceSnapshot& snapshot);

// The window memory's action row and status lines.
struct WindowMemoryModel {
    struct Line {
        std::string text;
        bool warning = false;  // orange
        bool operator==(const Line&) const = default;
    };
    enum class Row { idle, marking, restoring };
    bool visible = false;  // window recovery exists
    Row row = Row::idle;
    std::string progressLabel;          // marking, restoring
    bool restoreButton = false;         // idle: "창 위치 복구" instead of "앞 창 위치 기억"
    bool mainEnabled = false;
    bool clearVisible = false;          // "기억 지우기"
    bool clearEnabled = false;
    std::vector<Line> lines;            // the status lines, in order
    bool operator==(const WindowMemoryModel&) const = default;
};
WindowMemoryModel windowMemory(const WorkspaceSnapshot& snapshot);
// The summary of window recovery's status (empty when it shows none).
std::vector<WindowMemoryModel::Line> windowRecoverySummary(const WorkspaceSnapshot& snapshot);

struct WorkspaceCardModel {
    bool supported = true;
    bool busy = false;
    std::optional<std::string> availability;
    std::vector<WorkspaceRowModel> rows;
    std::vector<WorkspaceModeItem> addModes;  // all modes, for the "새 화면 모드" picker
    bool addEnabled = false;
    // The profile row.
    bool profileEnabled = false;
    std::optional<std::string> preset;  // the preset button's text when offered
    bool saveEnabled = false;
    bool restoreVisible = false;
    bool restoreEnabled = false;
    std::string savedCount;
    std::optional<std::string> profileHint;
    // The progress slot.
    enum class Progress { none, adding, saving, removing, restoring, modesOnly };
    Progress progress = Progress::none;
    std::string progressLabel;
    bool cancelEnabled = false;
    std::optional<std::string> additionStatus;
    bool removeAllVisible = false;
    bool removeAllEnabled = false;
    std::optional<std::string> error;
    std::optional<std::string> notice;
    PhysicalLineModel physical;
    WindowMemoryModel windowMemory;
    bool operator==(const WorkspaceCardModel&) const = default;
};
WorkspaceCardModel workspaceCard(const WorkspaceSnapshot& snapshot, const std::string& decimalPoint = ".");

}  // namespace quendrift::ui
