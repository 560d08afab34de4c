#pragma once

#include "capture/CaptureSource.hpp"
#include "core/Approval.hpp"
#include "core/RegisteredDevice.hpp"
#include "core/WorkspacePanel.hpp"
#include "host/sound/AppAudioScope.hpp"
#include "host/session/SessionDirectory.hpp"
#include "platform/RunningApplications.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

class SessionPeer;

// Which sound a share may stream: what the pending approval may include (an application's sound, the
// whole computer's), what a device's remembered approval grants, and the store of remembered approvals
// on the device records. It answers the approval prompt's sound choices and the dashboard's actions on a
// device's remembered sound.
//
// It keeps nothing itself: the approval, the pick and the devices are the coordinator's published
// state, read and changed through Coordinator, and the first panel is looked up in a SessionDirectory.
// Main queue only.
class SoundApprovals {
public:
    using Session = HostSession;

    // What the approvals ask of the coordinator besides the sessions.
    class Coordinator {
    public:
        // The approval waiting for the user, and the source picked for it while it is still the one listed.
        virtual const std::optional<Approval>& pendingApproval() const = 0;
        virtual std::optional<CaptureSource> pickedSource() const = 0;
        // Whether the sound scope still names what it named (the window's application, the display).
        virtual bool scopeIsCurrent(const AppAudioScope& scope) const = 0;
        // Whether a further panel's request may ride on the device's first panel.
        virtual bool workspaceAllowed(const SessionPeer& peer, const RegisteredDevice& device, WorkspacePanel panel,
                                      const std::string& workspace) const = 0;
        // The stored record of a device still registered under the same token; none otherwise.
        virtual const RegisteredDevice* registered(const RegisteredDevice& device) const = 0;
        // The registered devices; the write of devices.json that then publishes them (throws, and
        // nothing is published then); and the publication of a list that could not be written.
        virtual const std::vector<RegisteredDevice>& devices() const = 0;
        virtual void persist(std::vector<RegisteredDevice> devices) = 0;
        virtual void publishDevices(std::vector<RegisteredDevice> devices) = 0;
        // The dashboard's notice line.
        virtual void notice(const std::string& text) = 0;
        // Switches the session's sound off and tells its viewer.
        virtual void soundOff(const std::shared_ptr<Session>& session) = 0;

    protected:
        ~Coordinator() = default;
    };

    SoundApprovals(const platform::RunningApplications& applications, const SessionDirectory& sessions,
                   Coordinator& coordinator)
        : applications_(applications), sessions_(sessions), coordinator_(coordinator) {}

    // The sound of the window's application; none for a display, a window without a known owner, or
    // the agent's own window.
    std::optional<AppAudioScope> applicationAudioScope(const CaptureSource& source) const;
    std::optional<AppAudioScope> appAudioScope(const Approval& approval, const std::optional<CaptureSource>& source) const;
    std::optional<AppAudioScope> systemAudioScope(const Approval& approval,
                                                  const std::optional<CaptureSource>& source) const;
    std::optional<AppAudioScope> rememberedAudioScope(const RegisteredDevice& device, const SessionPeer& peer,
                                                      const std::optional<CaptureSource>& source) const;
    // Stores (or, with nullopt, withdraws) the device's remembered sound; false when it was not stored.
    bool storeRememberedAudio(const std::optional<DeviceAudioApproval>& approval, const RegisteredDevice& device);

    // The approval prompt's sound choices, for the pending approval and the source picked for it: the
    // application whose sound may come with it, whether the whole computer's sound may, whether either
    // may be remembered for the device, and the label of what the device's remembered approval grants.
    std::optional<std::string> appAudioApprovalName() const;
    bool systemAudioApprovalAvailable() const;
    bool canRememberApplicationAudio() const;
    bool canRememberSystemAudio() const;
    std::optional<std::string> rememberedAudioApprovalLabel() const;
    // The dashboard's actions on a device's remembered sound: the whole computer's from its next
    // connection on; or none any more (the first panel's sound goes too when it came from it).
    void rememberSystemAudio(const RegisteredDevice& device);
    void revokeRememberedAudio(const RegisteredDevice& device);

private:
    const platform::RunningApplications& applications_;
    const SessionDirectory& sessions_;
    Coordinator& coordinator_;
};

}  // namespace quendrift
