#pragma once

#include "capture/CaptureSource.hpp"
#include "capture/EncodedFrame.hpp"
#include "capture/WindowGeometry.hpp"
#include "core/Approval.hpp"
#include "core/DisplayMirroring.hpp"
#include "core/Observable.hpp"
#include "core/RegisteredDevice.hpp"
#include "core/RemoteInputTypes.hpp"
#include "core/RemoteReadiness.hpp"
#include "core/SessionResume.hpp"
#include "core/Uuid.hpp"
#include "core/WorkspacePanel.hpp"
#include "core/WorkspacePreapproval.hpp"
#include "displays/VirtualDisplayWorkspace.hpp"
#include "host/sound/AppAudioScope.hpp"
#include "host/browser/BrowserBridge.hpp"
#include "host/sources/CaptureListing.hpp"
#include "host/HostConfiguration.hpp"
#include "host/HostPublished.hpp"
#include "host/session/InputHandoff.hpp"
#include "host/network/LocalNetwork.hpp"
#include "host/network/PairingProblem.hpp"
#include "host/session/SessionStart.hpp"
#include "host/session/SessionTypes.hpp"
#include "host/sound/SoundApprovals.hpp"
#include "host/sources/SourceCatalogue.hpp"
#include "host/start/ShareStart.hpp"
#include "host/displays/WorkspaceDisplays.hpp"
#include "host/start/VirtualDisplayStart.hpp"
#include "host/Texts.hpp"
#include "host/limits.hpp"
#include "host/relay/DirectProbeScreen.hpp"
#include "host/relay/RelayRoad.hpp"
#include "platform/Geometry.hpp"
#include "platform/Log.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"
#include "platform/Task.hpp"
#include "transport/SessionPeer.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quendrift {

class AppAudioRoad;
class HostLinks;
class HostSession;
class PanelInput;
class OwnedMirrorUpkeep;
class ViewerDisplayRemovals;
class VideoDelivery;
class WorkspaceVideo;
class Preapprovals;
class RemoteInput;
class ScreenCapture;
namespace wire {
class Message;
}

// The agent's one coordinator. It holds the published state that the dashboard draws from and the viewer
// sessions; it runs the 2-second tick that keeps that state
// current and ends dead viewer connections; it follows the system's permissions and session state,
// and shuts sharing down in order.
//
// Main queue only: every member is read and written there. Callbacks the Host hands out hold it
// weakly. Its member functions are spread over files by concern: Host.cpp (construction and tick),
// HostPermissions.cpp, HostStop.cpp (screen availability and the stops), HostState.cpp (derived views),
// HostSession.cpp (session records), HostSources.cpp (own displays, devices.json), HostPreapprovals.cpp,
// HostReadiness.cpp, HostViewerDisplays.cpp, HostPanels.cpp, share/ (the control protocol and share
// requests), start/ (the source check, capture preparation and start, capture restarts),
// HostNeighbours.cpp (the hooks into the roads) and HostLinks.cpp (the making of the roads and the
// Host's answers to them). The shareable sources, the local network, the sound approvals, the browser
// guest and the video's delivery are roads of their own (SourceCatalogue, LocalNetwork, SoundApprovals,
// BrowserBridge, VideoDelivery).
class KeyboardTally;

class Host : public std::enable_shared_from_this<Host> {
public:
    using PeerID = quendrift::PeerID;
    using DisplayID = platform::DisplayID;
    using DisplayMapping = RemoteInputTypes::DisplayMapping;
    using LoginStatus = platform::LoginItems::Status;

    using Session = HostSession;  // defined in host/session/HostSession.hpp

    // A share that starts without a prompt and has not begun yet.
    using StartingShare = ShareStart::Starting;

    // Everything the dashboard draws from (host/HostPublished.hpp).
    using Published = HostPublished;

    using Configuration = HostConfiguration;

    // Builds the coordinator and starts its work: observers, the 2-second timer, remote.json, the
    // permissions, the LAN listener, the relay, and the first listing of sources. Cannot fail.
    static std::shared_ptr<Host> make(MainQueue& queue, platform::Platform platform, Configuration configuration);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const Published& published() const { return published_; }
    // Announced before any published property changes.
    Subscription observeChanges(std::function<void()> onChange) const { return changes_.observe(std::move(onChange)); }

    // ---- The delegate's hooks ---------------------------------------------------------------------

    std::function<void()> bringToFront = [] {};
    std::function<void()> hideWindow = [] {};
    std::function<void(bool sharing)> sharingChanged = [](bool) {};
    std::function<void(bool accepts)> viewShortcutChanged = [](bool) {};

    void setWideWorkspace(const std::shared_ptr<VirtualDisplayWorkspace>& workspace) { wideWorkspace_ = workspace; }
    // Whether a display mapping shows `mode`: independent, its point size the mode's point size and its
    // pixel size the mode's pixel size (twice the points for a HiDPI mode).
    static bool matchesVirtualDisplayMode(VirtualDisplayWorkspace::Mode mode, const DisplayMapping& mapping);
    std::shared_ptr<VirtualDisplayWorkspace> wideWorkspace() const { return wideWorkspace_.lock(); }
    // The display that the agent itself made a mirror source; shared with the workspace.
    DisplayMirroring::OwnedMirrorSource& ownedMirror() const { return *ownedMirror_; }

    // ---- Construction and tick --------------------------------------------------------------------

    // One step of the periodic work; the timer calls it every 2 s.
    void tick();
    // Re-reads both permissions and the login-item status and applies them.
    void updatePermissions();

    // ---- Permissions and login item ---------------------------------------------------------------

    // The message naming the first missing permission, from the published flags; none when both are
    // granted.
    std::optional<std::string> missingPermission() const;
    // Reads both probes and applies them, leaving the login status alone.
    void refreshCaptureAndInputPermissions();
    // Publishes the permissions and ends what a missing one does not allow.
    void applyPermissionState(bool capture, bool input);
    // Whether video may be sent now as far as accessibility goes; acts on a loss at once.
    bool verifyInputPermissionForVideo();
    // Removes and returns the pending approval.
    std::optional<Approval> takeApproval();
    // The dashboard's login-item switch.
    void toggleLogin();

    // ---- Screen availability and stops ------------------------------------------------------------

    // No screen blocker, and the console session is on the console, logged in and not locked.
    bool screenAvailable() const;
    // Ends the whole share, the primary session and every additional panel, with a message and code.
    void stop(const std::string& message = texts::host::sharingEnded, const std::string& code = errorCode::ended,
              bool immediate = false);
    // The user at the computer ends the share.
    void stopSharing(bool immediate);
    // The user at the computer ends one additional panel; nothing for a panel that is not shared.
    void stopPanel(WorkspacePanel panel);
    // The user at the computer unregisters a device: its share, its start and its waiting request end with it.
    void remove(const RegisteredDevice& device);
    // The dashboard takes the sound away from one panel.
    void stopAppAudio(WorkspacePanel panel);
    // Adds or removes a reason why the screen cannot be shared.
    void setScreenBlock(ScreenBlocker blocker, bool active);
    // Ends one session: the viewer gets "ended" or its connection closes at once.
    void finish(const std::shared_ptr<Session>& session, const std::string& message, const std::string& code,
                bool immediate);
    // Answers a viewer's request with an error and ends its connection.
    void fail(const std::shared_ptr<SessionPeer>& peer, const std::string& message, const std::string& code);
    // Ends one additional panel.
    void stopAdditionalDisplay(const std::shared_ptr<Session>& session, const std::string& reason,
                               const std::string& code, bool immediate);
    // Sends the view shortcut to the primary viewer when it takes it.
    void sendViewShortcut();

    // ---- Sessions and derived views ---------------------------------------------------------------

    const std::shared_ptr<Session>& session() const { return session_; }
    const std::map<WorkspacePanel, std::shared_ptr<Session>>& additionalSessions() const { return additionalSessions_; }
    // Every live session: the additional panels first, then the primary.
    std::vector<std::shared_ptr<Session>> sessions() const;
    // Whether `session` is still the one stored for its panel.
    bool isActive(const std::shared_ptr<Session>& session) const;
    // The session whose viewer connection is `peer`.
    std::shared_ptr<Session> session(const SessionPeer& peer) const;

    // What the dashboard's source picker offers.
    std::vector<CaptureSource> sourceChoices() const;
    // The name the dashboard shows for a source: a display by its screen's name when it has one.
    std::string sourceLabel(const CaptureSource& source) const;
    // Whether `source` may be shared as another panel beside the sessions that run.
    bool canAddWorkspaceSource(const CaptureSource& source) const;

    const std::optional<StartingShare>& startingShare() const { return shareStart_.current(); }
    // Replaces the starting share; a replacement with another peer, or none, cancels a running
    // virtual-display start.
    void setStartingShare(std::optional<StartingShare> starting) { shareStart_.replace(std::move(starting)); }
    // The agent's own virtual displays as shares see them.
    WorkspaceDisplays& workspaceDisplays() { return workspaceDisplays_; }
    // Which devices and panels may resume without a person.
    SessionResume& sessionResume() { return sessionResume_; }
    // The LAN listener with its identity and connections, discovery and pairing.
    LocalNetwork& localNetwork() { return *localNetwork_; }
    const LocalNetwork& localNetwork() const { return *localNetwork_; }
    // The roads' own state, for whoever drives them directly.
    WorkspaceVideo& workspaceVideo() { return *workspaceVideo_; }
    AppAudioRoad& appAudio() { return *appAudio_; }

    // ---- Shareable sources --------------------------------------------------------------------------

    // The listing, its refresh and the dashboard's source picker.
    SourceCatalogue& sources() { return *sources_; }
    // The online display with this UUID text.
    std::optional<DisplayID> persistedDisplayID(const std::string& uuid) const;
    // One of the agent's own virtual displays was confirmed: it becomes live with a new epoch.
    void workspaceDisplayDidAppear(DisplayID display, std::optional<std::string> verifiedIdentity);
    // One of the agent's own virtual displays goes away: its approvals, snapshot and sessions go with it.
    // Throws when devices.json cannot be written.
    void workspaceDisplayWillDisappear(DisplayID display);
    // Writes devices.json, then publishes the list. Throws; nothing is published then.
    void persist(std::vector<RegisteredDevice> devices);

    // ---- Share start and capture (start/) ----------------------------------------------------------

    // Whether the session's approved display is still the same display in the same place. A pure move
    // of an own virtual display that is being published is adopted; an unreadable mode is re-checked
    // a few times. False: the session was stopped (code "source"), or it is not registered and must be
    // treated as stopped.
    bool validateSourceMapping(const std::shared_ptr<Session>& session);

    // Builds the session's capture with a new capture revision, wires its callbacks and starts it (for
    // a WebRTC viewer once its video track is there). Never fails by itself: failures arrive through the
    // callbacks and end the panel or restart the capture.
    void prepareCapture(const std::shared_ptr<Session>& session);
    // Starts the session's current capture and tells the viewer "ready" (or "format" while the format
    // changes); then the session publishes.
    void startCapture(const std::shared_ptr<Session>& session);

    // The owned wide display and the physical monitor's mirror of it.
    OwnedMirrorUpkeep& ownedMirrorUpkeep() { return *ownedMirrorUpkeep_; }
    // Whether the session may publish now; may lock the Host or end the panel.
    bool canPublish(const std::shared_ptr<Session>& session);
    // "physicalDisplay" or "other", as the viewer is told.
    static Task<std::string> wireSourceKind(std::weak_ptr<Host> host, std::shared_ptr<Session> session);
    // The key the viewer remembers the panel's layout under; only for a live own virtual display.
    std::optional<std::string> panelLayoutKey(const Session& session) const;
    // Ends a panel whose start could not reach its viewer (code "network").
    void stopStartupForNetwork(const std::shared_ptr<Session>& session);
    // The LAN video sender, the viewer's acknowledgements and the key-frame recovery (VideoDelivery).
    VideoDelivery& videoDelivery() { return *videoDelivery_; }

    // A lost capture of an additional panel whose own virtual display is still there is made again;
    // true when a restart was scheduled (the caller then does not end the panel).
    bool restartLostCapture(const std::shared_ptr<Session>& session);
    // Switches to the pending desktop height once nothing of the old format is in flight.
    void changeDesktopFormatIfDrained(const std::shared_ptr<Session>& session);
    // Reads the capture's window geometry for the frame path into the session; the snapshot read.
    std::optional<WindowGeometrySnapshot> updateWindowInputGeometry(const std::shared_ptr<Session>& session);
    // The re-check a window-position input event runs just before it acts: the capture still shows the
    // geometry `validated` the event was checked against. `tagged`: the event named its frame.
    std::function<bool()> windowGeometryCheck(const std::shared_ptr<Session>& session, WindowGeometrySnapshot validated,
                                              bool tagged);

    // ---- Remote settings and the signaling relay -----------------------------------------------------

    // The road itself: its relay host, where host-key provisioning stands, and the settings sheet's
    // operations (Save, Off, the default server) and the finish at exit.
    const RelayRoad& relay() const { return *relay_; }
    RelayRoad& relay() { return *relay_; }
    // The VPN route is not offered: nothing changes.
    void setVPN(bool) {}

    // ---- Viewer connections -----------------------------------------------------------------------

    // One control message from a viewer connection (LAN or WebRTC), in arrival order.
    void handle(const std::shared_ptr<SessionPeer>& peer, const Json& message);
    // A viewer connection closed: it leaves the tables, its pending request is dropped and its session
    // ends.
    void peerClosed(const std::shared_ptr<SessionPeer>& peer);
    // A phone viewer's peer that the relay host made from its offer: its callbacks lead here (each
    // holding the coordinator weakly), and its share request starts at once.
    void acceptRelayOffer(const std::shared_ptr<RTCHostPeer>& peer, const RegisteredDevice& device, bool resume);
    // A WebRTC viewer's verified direct route broke: what may only flow over it is withdrawn.
    void routeInvalidated(const RTCHostPeer& peer);

    // ---- Share requests ---------------------------------------------------------------------------

    // A registered device asks for its first panel: refused, started from a pre-approval or its
    // remembered source, or put before the user with "pending".
    void requestShare(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device, bool resume);
    // The gate of every share request and of every later stage of a start: screen, resume block and
    // permissions. False when it has already refused the viewer.
    bool checkShareAccess(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device, bool resume);
    // Whether a further panel may ride on the device's first panel; false when it has refused the viewer.
    bool checkAdditionalWorkspace(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                                  WorkspacePanel panel, const std::string& workspace, bool resume);
    // Starts the pre-approved start of the panel when the device has a pre-approval for it.
    bool startWorkspacePreapprovedShare(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                                        WorkspacePanel panel, const std::optional<std::string>& workspace, bool resume);
    // The user's answer to the pending approval: `decide({.allow = true, .sound = Decision::Sound::application})`.
    using Decision = ShareDecision;
    void decide(const Decision& decision);
    // The user's answers that took a pending approval, wherever they were given (the dashboard's prompt
    // or the terminal): how many there were, and whether the last one allowed. A face that saw a
    // question go tells an answer given elsewhere from a request withdrawn by this count.
    struct Answers {
        std::uint64_t count = 0;
        bool lastAllowed = false;
    };
    const Answers& answers() const { return answers_; }
    // The only maker of a session: last checks, registration, then capture preparation.
    void begin(SessionStart start);
    // A session's remote input over the platform's pointer layer, checking the live display mapping.
    std::shared_ptr<RemoteInput> makeRemoteInput(const CaptureSource& source, std::optional<DisplayMapping> mapping);

    // Whether an additional panel's request may ride on the device's first panel, by route.
    RTCHostPeer::DirectRouteAvailability workspaceRoute(const SessionPeer& peer, const RegisteredDevice& device,
                                                        WorkspacePanel panel, const std::string& workspace) const;
    bool checkWorkspace(const SessionPeer& peer, const RegisteredDevice& device, WorkspacePanel panel,
                        const std::string& workspace) const;

    // ---- Pre-approvals and remembered sound -------------------------------------------------------

    std::optional<PrimarySource> resolvePrimarySource(const RegisteredDevice& device,
                                                      const std::vector<CaptureSource>& sources) const;
    // The approved display is online, may carry a remembered approval, and is still the same display.
    bool persistedDisplayIsCurrent(const ApprovedSource& approved) const;
    // Only a display that is not one of the agent's own virtual displays keeps a remembered approval.
    bool canPersistDisplayApproval(DisplayID display) const;
    // The pre-approved display's current snapshot while it is still the display the user approved.
    std::optional<DisplaySourceSnapshot> workspacePreapprovalSnapshot(const WorkspacePreapproval& preapproval) const;
    // The dashboard's device card: the device's first panel starts without a prompt on the source picked
    // now, or no longer does (which also ends the device's running share).
    void setPreapproval(const RegisteredDevice& device, bool enable);
    // The sharing card: a panel that shows an independent display may be reconnected without a prompt
    // by its device while the agent runs.
    bool canSetWorkspacePreapproval(WorkspacePanel panel) const;
    void setWorkspacePreapproval(WorkspacePanel panel);
    // Removes the pre-approval; a panel still showing its display ends at once.
    void revokeWorkspacePreapproval(const WorkspacePreapproval& preapproval);
    // The display's identity as it is now; none when it may not be offered.
    std::optional<DisplaySourceSnapshot> currentDisplaySnapshot(DisplayID display) const;

    // Which sound a share may stream, the approval prompt's sound choices and the remembered sound.
    SoundApprovals& soundApprovals() { return *soundApprovals_; }
    const SoundApprovals& soundApprovals() const { return *soundApprovals_; }

    // The strict Boolean of viewer messages: only a JSON true or false; 0, 1 and every other value are none.
    static std::optional<bool> boolean(const Json* value);
    // ---- Away readiness and direct probes ----------------------------------------------------------

    // What the device would get if it connected now: its first panel, the further panels pre-approved
    // beside it, and what on this computer would stop it. Reads only.
    RemoteReadiness remoteReadiness(const RegisteredDevice& device) const;
    // The answer to the device's direct probe, after a fresh listing; none for a device that is not
    // registered under that token, or when the probe's task was cancelled.
    Task<std::optional<DirectProbeScreen>> directProbeScreen(const RegisteredDevice& device);
    // How many panels the session's viewer may use, never fewer than it has.
    std::int64_t workspacePanelCapacity(const Session& session) const;
    // The further panels pre-approved for the viewer of a first panel, ascending; one per display.
    std::vector<std::int64_t> workspaceApprovedPanels(const Session& session,
                                                      const std::optional<std::set<DisplayID>>& listedDisplayIDs) const;

    // Content and mode checks of the agent's own displays (start/HostDisplayChecks.cpp).
    // The ordinary windows on `bounds` (leaving out those that also lie on `shared`); nullopt when the
    // rectangle is empty or the desktop's windows cannot be read. Empty: the display is blank.
    std::optional<std::vector<platform::WindowServer::Window>> windowsOnWorkspaceDisplay(
        const Rect& bounds, const std::optional<Rect>& shared) const;
    // A display allocated for this share is shown only once it is proven blank; otherwise the panel stops.
    bool checkVirtualDisplayStartupContents(const std::shared_ptr<Session>& session);
    // The mode a session's own display verifiably shows; none for the first panel, a window, or a
    // display that is no longer the approved one.
    std::optional<VirtualDisplayWorkspace::Mode> verifiedWorkspaceMode(const Session& session) const;

    // ---- Browser guest: the dashboard's actions are the road's own (BrowserBridge) ----------------
    BrowserBridge& browserBridge() { return *browser_; }
    // Who holds input and where the pointer goes (PanelInput).
    PanelInput& panelInput() { return *panelInput_; }

    // Constant-time equality of two secrets' UTF-8 bytes: the time does not depend on where they differ.
    static bool sameSecret(std::string_view a, std::string_view b);
    // The stored form of a device token: lower-case hexadecimal SHA-256 of its UTF-8 bytes.
    static std::string digest(std::string_view token);

private:
    friend struct HostProbe;  // tests reach the private state through it
    friend class HostLinks;  // the roads' interfaces, answered from the Host's state

    Host(MainQueue& queue, platform::Platform platform, Configuration configuration);
    void start();
    void makeRoads();

    void observeSystem();
    void loadRemoteFile();
    void tickViewers(double now);
    void updateSharedPanels();
    void lock();
    void workspaceEvent(platform::SessionMonitor::Event event);
    void screenParametersChanged();

    // The control protocol.
    void handleBeforeSession(const std::shared_ptr<SessionPeer>& peer, const std::string& type,
                             const wire::Message& message);
    void handleInSession(const std::shared_ptr<Session>& session, const std::string& type, const wire::Message& message);
    void answerPing(const std::shared_ptr<Session>& session, const wire::Message& message);
    void applyInput(const std::shared_ptr<Session>& session, const wire::Message& message,
                    const std::optional<DisplayMapping>& mappingAtEntry);
    void moveFocus(const std::shared_ptr<Session>& session, const wire::Message& message);
    void applyWindowPosition(const Json& message, const std::shared_ptr<Session>& session,
                             const std::optional<WindowGeometrySnapshot>& geometry);
    // Every other live session lets go of buttons held inside the session's display.
    void releaseOtherDrags(const Session& session);
    // After a session ended: the virtual displays made or rearranged for it are let go.
    void releaseSessionDisplays(const std::shared_ptr<Session>& session, bool stoppedByUser);
    void updateWorkspaceVisibility(const std::shared_ptr<Session>& session, const wire::Message& message);
    // The session of a panel: the first panel's, or the additional panel's.
    std::shared_ptr<Session> panelSession(WorkspacePanel panel) const;
    // Remembers that a person ended the share: the device (or the panel) must connect again by hand.
    void blockAutomaticResume(const Session& session);
    // An additional WebRTC panel acts only while both its route and the first panel's are verified.
    bool workspaceRouteIsCurrent(const std::shared_ptr<Session>& session) const;
    std::optional<RegisteredDevice> authenticate(const std::shared_ptr<SessionPeer>& peer, const wire::Message& message);
    void pairingRequest(const std::shared_ptr<SessionPeer>& peer, const wire::Message& message);
    void connectRequest(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                        const wire::Message& message);
    void pairDevice(const Approval& approval, bool automaticPrimary);
    static Task<void> automaticStart(std::weak_ptr<Host> weak, std::shared_ptr<SessionPeer> peer,
                                     RegisteredDevice device, bool resume);
    static Task<void> preapprovedStart(std::weak_ptr<Host> weak, std::shared_ptr<SessionPeer> peer,
                                       RegisteredDevice device, WorkspacePanel panel,
                                       std::optional<std::string> workspace, bool resume,
                                       WorkspacePreapproval preapproval);
    static Task<std::optional<DirectProbeScreen>> probeScreen(std::weak_ptr<Host> weak, RegisteredDevice device);
    static Task<StartListing> listForStart(std::weak_ptr<Host> weak, bool onScreenWindowsOnly);
    // After a start's wait: its viewer is still connected and still owns the starting share, and the
    // access check still passes (or has refused the viewer).
    bool startMayGoOn(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device, bool resume);
    // The device is still registered under the same token.
    const RegisteredDevice* registered(const RegisteredDevice& device) const;
    void inputSourceUnavailable(const std::shared_ptr<Session>& session, bool recoverable);
    // The window a share that just began raises (see HostBegin.cpp).
    void focusOnBegin(Session& begun);

    // Roads built elsewhere; each says honestly what is not there yet.
    void requestAdditionalDisplay(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                                  WorkspacePanel panel, const std::optional<std::string>& workspace, bool resume,
                                  std::optional<VirtualDisplayWorkspace::Mode> wideMode, bool wideMirror,
                                  WorkspacePanel::DisplayCreation displayCreation);
    // A wide panel: the one wide display reused (with the user's approval unless the first panel is
    // bound to it) or a new one made.
    void requestWideDisplay(const std::shared_ptr<SessionPeer>& peer, const RegisteredDevice& device,
                            WorkspacePanel panel, const std::string& workspace, VirtualDisplayWorkspace::Mode mode,
                            bool mirror);
    // The entry of every start on a virtual display: checks, the starting share with its deadline,
    // "pending" for an automatic start, then the staged start (start/VirtualDisplayStart).
    void startVirtualDisplay(const std::shared_ptr<SessionPeer>& peer, const Approval::WideDisplay& request,
                             bool automatic);
    VirtualDisplayStart::Services virtualDisplayStartServices(const std::shared_ptr<SessionPeer>& peer,
                                                              const std::shared_ptr<Session>& primary,
                                                              const Approval::WideDisplay& request,
                                                              const std::shared_ptr<VirtualDisplayWorkspace>& workspace);
    bool hasWideDisplayAffinity(const Session& session, WorkspacePanel panel,
                                const Approval::VirtualDisplay& target) const;
    // Whether a live session (any panel) shows the display.
    bool isSharingWorkspaceDisplay(DisplayID display) const;
    // ---- Removal of the displays made for shares (HostViewerDisplays.cpp) ----
    // A display made for one request goes when it still is that request's display and no session shows
    // it; with `onlyIfEmpty`, also only while it still shows its mode and holds no window.
    void removeRemoteAllocation(const VirtualDisplayWorkspace::Display& display, const std::optional<Uuid>& epoch,
                                bool onlyIfEmpty);
    void removeBesideOwnedWide(const Uuid& id, VirtualDisplayWorkspace& workspace);
    // Ends the owned mirror, then the given display goes when no session shows it and the workspace
    // still lists it.
    void endOwnedMirror(const std::optional<VirtualDisplayWorkspace::Display>& removing);
    bool videoAckExpired(Session& session, double now);
    void updateWorkspaceCadence(double now);
    void observeWorkspacePressure(double now);
    void pruneStalePreapprovals();
    // Ends the browser share when its source goes: any source (`session` null) or this session.
    void retireBrowserShare(const Session* session);
    void disableAppAudio(const std::shared_ptr<Session>& session, bool notify);
    bool workspaceSupportsPanelAudio(const Session& session) const;
    bool workspaceSupportsIndependentPanelAudio(const Session& session) const;
    bool canCreateVirtualDisplay(const Session& session) const;

    // Panels (HostPanels.cpp): the ready replay (input hand-off and pointer routing are PanelInput's).
    // A WebRTC panel's cached "ready" sent again, then a key frame; at most every 0.75 s.
    void replayWorkspaceReady(const std::shared_ptr<Session>& session);
    // Key frames at 0, 0.6, 1.5 and 3 s after the viewer's first confirmed heartbeat.
    void replayVideoForConfirmedViewer(const std::shared_ptr<Session>& session);

    // Share start and capture: the pieces behind the operations above.
    void stopPanel(const std::shared_ptr<Session>& session, const std::string& message, const std::string& code,
                   bool immediate);
    void scheduleUnknownModeRecheck(const std::shared_ptr<Session>& session);
    void adoptMovedDisplay(const std::shared_ptr<Session>& session, const DisplayMapping& stored,
                           const DisplaySourceSnapshot& moved);
    void logChangedSource(const Session& session, bool epochCurrent);
    struct CaptureCallbacks;
    void captureFailed(const std::shared_ptr<Session>& session, const std::string& message);
    std::optional<std::optional<std::uint64_t>> rawFrameToken(const std::shared_ptr<Session>& session,
                                                              const RTCHostPeer& peer,
                                                              const std::optional<WindowGeometrySnapshot>& geometry);
    static Task<void> captureStartTask(std::weak_ptr<Host> host, std::weak_ptr<Session> session,
                                       std::shared_ptr<ScreenCapture> capture);
    bool announceCapture(const std::shared_ptr<Session>& session, const ScreenCapture& capture,
                         const std::string& sourceKind);
    Json readyMessage(const std::shared_ptr<Session>& session, const ScreenCapture& capture,
                      const std::string& sourceKind);
    void beginPublishing(const std::shared_ptr<Session>& session, const std::shared_ptr<ScreenCapture>& capture);
    static Task<void> restartTask(std::weak_ptr<Host> host, std::weak_ptr<Session> session, Uuid revision);

    void retireWorkspaceDisplay(DisplayID display, const std::string& identity);

    MainQueue& queue_;
    platform::Platform platform_;
    Configuration configuration_;
    // The count of every session's keyboard outcomes, written to the log every two seconds.
    std::shared_ptr<KeyboardTally> keyboardTally_;
    mutable ChangeAnnouncer changes_;
    Published published_{changes_};
    Answers answers_;

    // ---- Stored fields ----------------------------------------------------------------------------
    const Log videoLogger_{"desktop-video"};
    const Log sourceLookupLogger_{"source-lookup"};
    const Log lifecycle_{"lifecycle"};
    std::weak_ptr<VirtualDisplayWorkspace> wideWorkspace_;
    std::string label_;  // the computer's name as viewers see it in pairing
    std::function<bool()> readCapturePermission_;
    std::function<bool()> readInputPermission_;
    std::filesystem::path deviceFile_;
    ShareStart shareStart_;
    std::set<PeerID> vpnPeers_;  // stays empty: no listener of this system is a VPN listener
    std::shared_ptr<Session> session_;
    std::map<WorkspacePanel, std::shared_ptr<Session>> additionalSessions_;
    SessionResume sessionResume_;
    WorkspaceDisplays workspaceDisplays_;
    std::shared_ptr<DisplayMirroring::OwnedMirrorSource> ownedMirror_ =
        std::make_shared<DisplayMirroring::OwnedMirrorSource>();

    // The roads that own their work, made at start, and what the Host answers them (declared first: it
    // outlives them).
    std::unique_ptr<HostLinks> links_;
    // Declared next, so that it outlives the other roads: one being destroyed may still ask for a refresh.
    std::shared_ptr<SourceCatalogue> sources_;
    std::unique_ptr<Preapprovals> preapprovals_;
    std::shared_ptr<LocalNetwork> localNetwork_;
    std::unique_ptr<SoundApprovals> soundApprovals_;
    std::unique_ptr<AppAudioRoad> appAudio_;
    std::unique_ptr<WorkspaceVideo> workspaceVideo_;
    std::shared_ptr<VideoDelivery> videoDelivery_;
    std::unique_ptr<PanelInput> panelInput_;
    std::shared_ptr<OwnedMirrorUpkeep> ownedMirrorUpkeep_;
    std::shared_ptr<ViewerDisplayRemovals> viewerDisplayRemovals_;
    std::shared_ptr<BrowserBridge> browser_;
    std::shared_ptr<RelayRoad> relay_;

    // Platform registrations: dropped with the Host, which then hears nothing more.
    RepeatingTimer timer_;
    Subscription sessionEvents_;
    Subscription displayChanges_;
};

}  // namespace quendrift
