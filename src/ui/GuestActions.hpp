#pragma once

#include "core/RelayProfile.hpp"

#include <optional>

namespace quendrift::ui {

// What the browser guest card, the permission rows, the away-readiness check, the settings card and
// the relay sheet ask of the coordinator. Called on the GUI thread; the coordinator's implementation
// posts each to its queue, where the coordinator checks again whether it still applies.
class GuestActions {
public:
    virtual ~GuestActions() = default;

    // The browser guest card.
    virtual void endBrowserShare() = 0;
    virtual void inviteBrowserGuest() = 0;
    virtual void approveBrowserGuest() = 0;
    virtual void toggleBrowserFreeze() = 0;
    virtual void clearBrowserMarks() = 0;
    // Positions over the preview as fractions of its width and height, from its top-left corner.
    virtual void sendBrowserPointer(double x, double y) = 0;
    virtual void markBrowserFrame(double x, double y) = 0;
    virtual void sendBrowserOwnerCallInvite() = 0;
    virtual void inviteBrowserCall() = 0;

    // The away-readiness check, which reads both permissions and lists the sources afresh when it
    // opens.
    virtual void awayCheckOpened() = 0;

    // The settings card and the relay sheet ("저장" with a profile, "끄기" with none).
    virtual void setLANDiscovery(bool enabled) = 0;
    virtual void toggleLogin() = 0;
    virtual void setRelay(const std::optional<RelayProfile>& profile) = 0;
    virtual void useDefaultRelay() = 0;
};

}  // namespace quendrift::ui
