#pragma once

#include <cstdint>
#include <string>

namespace quendrift::ui {

// What the workspace card asks of the coordinator. Called on the GUI thread; the coordinator's
// implementation posts each to its queue, where the card's road checks again that it still applies.
class WorkspaceActions {
public:
    virtual ~WorkspaceActions() = default;

    // `mode` is a virtual display mode's value, in the order of the picker.
    virtual void addWorkspaceDisplays(std::int64_t count, int mode) = 0;
    virtual void cancelWorkspaceAddition() = 0;
    virtual void updateWorkspaceDisplay(const std::string& displayID, int mode) = 0;
    virtual void retryWorkspaceDisplay(const std::string& displayID) = 0;
    virtual void saveWorkspaceProfile() = 0;
    virtual void restoreWorkspaceProfile(bool placingDisplays) = 0;
    virtual void cancelWorkspaceRestoration() = 0;
    // The physical display line: "첫 공유 화면으로 선택" and "다시 확인".
    virtual void choosePhysicalDisplay() = 0;
    virtual void recheckPhysicalDisplay() = 0;
    // The window memory: "앞 창 위치 기억", "기억 취소", "창 위치 복구", "복구 중단", "기억 지우기".
    virtual void markFrontWindow() = 0;
    virtual void cancelWindowMarking() = 0;
    virtual void restoreMarkedWindows() = 0;
    virtual void cancelWindowRestoring() = 0;
    virtual void clearWindowMemory() = 0;
};

}  // namespace quendrift::ui
