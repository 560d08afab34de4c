/*
 * Joins the roads to the Host without letting them know its type: a road sees only its own
 * abstract interface, and a call through it lands here and goes on to the one Host behind host_.
 * The object keeps no state of its own, so what a road reads or publishes lives in the Host and is
 * shared with the other roads. Questions return values, references or optionals; the publishing
 * calls carry a road's results back the other way. Where several interfaces declare the same
 * signature, a single override serves them all, so changing one signature means changing it in
 * every interface that declares it.
 */
#pragma once

// What the Host answers its roads: one object implements every small interface a road declares beside
// itself, each by forwarding to the coordinator. A question several roads ask (the sessions, whether the
// screen may be shared, the notice line) has one answer here.

#include "host/sound/AppAudioRoad.hpp"
#include "host/browser/BrowserBridge.hpp"
#include "host/session/HostSession.hpp"
#include "host/network/LocalNetwork.hpp"
#include "host/displays/OwnedMirrorUpkeep.hpp"
#include "host/panels/PanelInput.hpp"
#include "host/preapprovals/Preapprovals.hpp"
#include "host/session/SessionDirectory.hpp"
#include "host/sound/SoundApprovals.hpp"
#include "host/sources/SourceCatalogue.hpp"
#include "host/video/VideoDelivery.hpp"
#include "host/displays/ViewerDisplayRemovals.hpp"
#include "host/relay/RelayRoad.hpp"

namespace quendrift {

// A forward declaration is enough because only a reference is held here. Code that reaches into
// the Host needs its full header.
class Host;

// Owned by the Host (a friend of it) and declared before its roads, so it outlives every road that holds
// it. Main queue only.
class HostLinks final : public SessionDirectory,
                          public PanelInput::Coordinator,
                          public AppAudioRoad::Coordinator,
                          public Preapprovals::Coordinator,
                          public RelayRoad::Coordinator,
                          public OwnedMirrorUpkeep::Coordinator,
                          public ViewerDisplayRemovals::Coordinator,
                          public BrowserBridge::Coordinator,
                          public SoundApprovals::Coordinator,
                          public LocalNetwork::Coordinator,
                          public SourceCatalogue::Coordinator,
                          public VideoDelivery::Coordinator {
public:
    // Only binds the reference. The Host is still under construction at this point, so calling
    // into it from here would reach members that do not exist yet.
    explicit HostLinks(Host& host) : host_(host) {}

    // ---- SessionDirectory ----
    std::shared_ptr<HostSession> primary() const override;
    // Returned by value: the caller walks its own list, and each pointer in it keeps its session
    // alive even if the Host drops that session during the walk.
    std::vector<std::shared_ptr<HostSession>> sessions() const override;
    std::shared_ptr<HostSession> panelSession(WorkspacePanel panel) const override;
    bool isActive(const std::shared_ptr<HostSession>& session) const override;

    // ---- Asked by several roads ----
    bool screenAvailable() const override;
    void notice(const std::string& text) override;
    std::optional<DisplaySourceSnapshot> currentDisplaySnapshot(platform::DisplayID display) const override;

    // ---- PanelInput ----
    bool permissionsGranted() override;
    void endBrowserShare() override;
    void handOffSound(const std::shared_ptr<HostSession>& session) override;
    bool displayIsCurrent(const std::shared_ptr<HostSession>& session) override;
    std::optional<Point> cursor() const override;

    // ---- AppAudioRoad ----
    void lock() override;
    void refreshPermissions() override;
    bool permissionMissing() const override;
    std::optional<PeerID> inputPeer() const override;
    bool scopeIsCurrent(const AppAudioScope& scope) const override;
    void updateSharedPanels() override;
    bool panelAudio(const HostSession& session) const override;
    bool independentPanelAudio(const HostSession& session) const override;

    // ---- Preapprovals ----
    bool captureAndInputAllowed() const override;
    std::optional<CaptureSource> pickedSource() const override;
    bool canPersistDisplayApproval(platform::DisplayID display) const override;
    std::optional<double> launchDate(std::int32_t pid) const override;
    // A reference to the list, not a snapshot. Copy it before changing it or before any call that
    // may replace the list.
    const std::vector<RegisteredDevice>& devices() const override;
    void persist(std::vector<RegisteredDevice> devices) override;
    const std::vector<WorkspacePreapproval>& workspacePreapprovals() const override;
    void publishWorkspacePreapprovals(std::vector<WorkspacePreapproval> list) override;
    void stop(const std::string& reason, const std::string& code, bool immediate) override;
    void stopPanel(const std::shared_ptr<HostSession>& session, const std::string& reason, const std::string& code,
                   bool immediate) override;

    // ---- RelayRoad ----
    const RemoteSettings& settings() const override;
    void publishSettings(const RemoteSettings& settings) override;
    void relayStatus(const std::string& text) override;
    void endSignalingUsers() override;
    std::shared_ptr<RelayHost> startRelayHost(const RelayProfile& profile) override;
    // The reference does not prolong the relay host's life, so the caller keeps its shared pointer
    // until this returns.
    void closeRelayHost(RelayHost& relayHost) override;
    void provisioningChanged() override;

    // ---- OwnedMirrorUpkeep ----
    bool validateSourceMapping(const std::shared_ptr<HostSession>& session) override;
    void prepareCapture(const std::shared_ptr<HostSession>& session) override;
    bool mappingMatchesLiveDisplay(const HostSession& session) const override;
    bool ownedMirrorInForce() const override;
    bool reassertOwnedMirror() override;
    void endPhysicalMirror() override;
    void holdOwnedWide(platform::DisplayID wide) override;
    std::optional<platform::DisplayID> takeHeldOwnedWide() override;
    void workspaceDisplayWillDisappear(platform::DisplayID display) override;

    // ---- BrowserBridge ----
    bool videoAllowed() override;
    void updatePermissions() override;
    void publishBrowser(const BrowserBridge::State& state) override;

    // ---- SoundApprovals ----
    const std::optional<Approval>& pendingApproval() const override;
    bool workspaceAllowed(const SessionPeer& peer, const RegisteredDevice& device, WorkspacePanel panel,
                          const std::string& workspace) const override;
    // A plain pointer without ownership: test it for null, and do not keep it across a change of
    // the device list.
    const RegisteredDevice* registered(const RegisteredDevice& device) const override;
    void publishDevices(std::vector<RegisteredDevice> devices) override;
    void soundOff(const std::shared_ptr<HostSession>& session) override;

    // ---- LocalNetwork ----
    void devicesLoaded(std::vector<RegisteredDevice> devices) override;
    bool listening() const override;
    bool discoveryEnabled() const override;
    bool advertised() const override;
    void publishListening(bool listening) override;
    // Host::setLANDiscovery ignores an unchanged value; otherwise it stores the setting first,
    // publishes it, and then brings the advertisement into line.
    void publishDiscoveryEnabled(bool enabled) override;
    // A present alias is the Host's mark that a record is out: withdrawLANDiscovery does nothing
    // without one. Addresses are compared as a set, so A, B reported later as B, A keeps the name,
    // while A, B, C gets a new one.
    void publishDiscoveryAlias(std::optional<std::string> alias) override;
    void publishTicket(std::optional<PairingTicket> ticket) override;
    // The kind tells the cases apart: a listener that fails with EADDRINUSE gives portInUse,
    // another listener error gives listenerFailed, and an existing file that cannot be read gives
    // fileUnreadable.
    void publishPairingProblem(std::optional<PairingProblem> problem) override;
    // Host::updateVPN takes the first VPN address when there are several, and an empty text when
    // there is none.
    void publishVPNAddress(const std::string& address) override;
    void viewerMessage(const std::shared_ptr<SessionPeer>& peer, const Json& message) override;
    void viewerClosed(const std::shared_ptr<SessionPeer>& peer) override;
    void tick() override;

    // ---- SourceCatalogue ----
    bool captureAllowed() const override;
    bool deviceApprovalWaits() const override;
    const std::vector<CaptureSource>& offeredSources() const override;
    const std::optional<std::string>& pickedSourceID() const override;
    const std::optional<std::string>& listingError() const override;
    bool refreshingSources() const override;
    void publishSources(std::vector<CaptureSource> sources) override;
    void publishLeftOutWindows(CaptureListing::LeftOut leftOut) override;
    void publishPick(std::optional<std::string> id) override;
    void publishListingError(std::optional<std::string> error) override;
    void publishRefreshing(bool refreshing) override;

    // ---- VideoDelivery ----
    bool screenBlocked() const override;
    bool verifyInputPermissionForVideo() override;
    void refreshWindowGeometry(const std::shared_ptr<HostSession>& session) override;
    void observeWorkspacePressure(double now) override;
    void changeDesktopFormatIfDrained(const std::shared_ptr<HostSession>& session) override;

    // ---- ViewerDisplayRemovals ----
    std::optional<VirtualDisplayWorkspaceTypes::Display> listedDisplay(const Uuid& id) const override;
    bool sessionShows(platform::DisplayID display) const override;
    bool preapprovalHolds(platform::DisplayID display) const override;
    bool startOrPromptUnderWay() const override;
    bool resizeRuns() const override;
    bool retireDisplay(platform::DisplayID display) override;
    void removeBesideOwnedWide(const Uuid& id) override;
    void refreshSources() override;

private:
    // Const methods can still change the Host through this reference, since const does not reach
    // past it; the compiler will not catch a question that alters state.
    Host& host_;
};

}  // namespace quendrift
