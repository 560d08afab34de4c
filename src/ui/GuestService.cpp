/*
 * Connects the dashboard to the coordinator, `Host`, in both directions. Outward, the snapshot
 * functions copy its published values into plain structs that the view model can read without
 * touching the host, and `watchBrowserShare` reports changes inside the current guest share.
 * Inward, each `CoordinatorActions` method posts a small task to the coordinator's queue, which
 * looks the host up when it runs and calls the matching part of it.
 */
#include "ui/GuestService.hpp"

#include "browser/BrowserShare.hpp"
#include "core/DefaultSignal.hpp"
#include "host/Host.hpp"
#include "host/browser/BrowserBridge.hpp"
#include "transport/limits.hpp"
#include "ui/DashboardService.hpp"

namespace quendrift::ui {

GuestSnapshot guestSnapshotOf(const Host& host) {
    const auto& published = host.published();
    GuestSnapshot snapshot;
    if (const auto& scope = *published.browserScope) snapshot.scope = GuestSnapshot::Scope{scope->name, scope->fullDisplay};
    snapshot.preview = *published.browserPreview;
    snapshot.frozen = *published.browserIsFrozen;
    snapshot.marks = *published.browserMarks;
    snapshot.guestPointer = *published.browserGuestPointer;
    snapshot.ownerCallViewerAvailable = *published.ownerCallViewerAvailable;
    // Without a share `snapshot.share` stays empty, which the guest card takes as "no invitation
    // yet". The initializer below is positional, so its order must match the fields of
    // `GuestSnapshot::Share`.
    if (const auto& share = *published.browserShare) {
        const auto& state = share->published();
        snapshot.share = GuestSnapshot::Share{*state.status,   *state.invite,       *state.guestName,
                                              *state.live,     *state.callInvite,   *state.creatingCall,
                                              *state.callInviteNotice};
    }
    return snapshot;
}

namespace {

// There is no default case: `notRegistered` and any value without a case of its own both end at
// the last return.
LoginState loginState(Host::LoginStatus status) {
    switch (status) {
    case Host::LoginStatus::enabled: return LoginState::enabled;
    case Host::LoginStatus::requiresApproval: return LoginState::requiresApproval;
    case Host::LoginStatus::notFound: return LoginState::notFound;
    case Host::LoginStatus::notRegistered: break;
    }
    return LoginState::notRegistered;
}

}  // namespace

SetupSnapshot setupSnapshotOf(const Host& host) {
    const auto& published = host.published();
    SetupSnapshot snapshot;
    snapshot.lanDiscoveryEnabled = *published.lanDiscoveryEnabled;
    snapshot.lanDiscoveryAlias = *published.lanDiscoveryAlias;
    snapshot.relayStatus = *published.relayStatus;
    snapshot.login = loginState(*published.loginStatus);
    // Phones reach us there only while the listener listens.
    if (*published.listening) snapshot.address = *published.address;
    // Set even while the address is empty; readers have to test the address, not the port, to know
    // whether phones can connect.
    snapshot.port = lanLimits::servicePort;
    const auto& settings = *published.remoteSettings;
    snapshot.relay = settings.relay;
    snapshot.automaticRelay = settings.automaticRelay == true;
    snapshot.defaultServerAvailable = DefaultSignal::endpoint().has_value();
    // One entry per device in the order of the published list. `panels` and `panelIDs` are filled
    // in the same step, so equal indexes in both describe the same panel.
    for (const auto& device : *published.devices) {
        auto readiness = host.remoteReadiness(device);
        SetupSnapshot::Readiness entry{device.id(), readiness.primarySummary, {}, {}, readiness.localBlocker};
        for (const auto& panel : readiness.additionalPanels) {
            entry.panels.push_back(panel.panel.label() + " · " + panel.sourceLabel);
            entry.panelIDs.push_back(panel.id.uuidString());
        }
        snapshot.readiness.push_back(std::move(entry));
    }
    return snapshot;
}

namespace {

// Follows the coordinator's guest share: one subscription to the coordinator's property, and one to
// whichever share it holds now.
struct ShareWatch {
    Subscription onShare;
    Subscription onState;
};

}  // namespace

// The returned subscription holds the only lasting strong reference to the watch, so dropping it
// ends both inner subscriptions. `follow` is stored inside `onShare`, which the watch owns;
// capturing the watch strongly there would form a cycle that keeps it alive for good, hence the
// weak pointer.
Subscription watchBrowserShare(const Host& host, std::function<void()> changed) {
    auto watch = std::make_shared<ShareWatch>();
    std::weak_ptr<ShareWatch> weak = watch;
    auto follow = [weak, changed](const std::shared_ptr<BrowserShare>& share) {
        auto watch = weak.lock();
        if (!watch) return;
        // Assigning replaces the subscription to the previous share, so its later changes no
        // longer reach `changed`. With no share an empty subscription takes its place. `follow`
        // itself does not call `changed` on a swap.
        watch->onState = share ? share->observe(changed) : Subscription();
    };
    // Attaches to the share that is already held, so that its changes are followed even if the
    // coordinator never swaps it.
    follow(*host.published().browserShare);
    watch->onShare = host.published().browserShare.observe(follow);
    return Subscription(watch);
}

// ---- The coordinator's side of the guest and setup actions --------------------------------------------

namespace {

// Runs `fn` with the host on the coordinator's queue. `locate` is called inside the task, not by
// the caller, so the service is the one that exists when the task runs, and the shared pointer
// keeps it alive during `fn`. If the service or its host is gone by then, the action is dropped
// silently. `fn` runs after the caller has returned, so it must capture by value.
template <class Fn>
void onHost(MainQueue& queue, const std::function<std::shared_ptr<DashboardService>()>& locate, Fn fn) {
    queue.post([locate, fn = std::move(fn)] {
        if (auto service = locate())
            if (const auto& host = service->host()) fn(*host);
    });
}

// A fraction of the preview that came across threads: anything outside 0…1 (or not a number) goes
// no further.
bool fraction(double value) { return value >= 0 && value <= 1; }

}  // namespace

void CoordinatorActions::endBrowserShare() {
    onHost(queue_, locate_, [](Host& host) { host.browserBridge().end(); });
}
void CoordinatorActions::inviteBrowserGuest() {
    onHost(queue_, locate_, [](Host& host) { host.browserBridge().invite(); });
}
void CoordinatorActions::approveBrowserGuest() {
    onHost(queue_, locate_, [](Host& host) { host.browserBridge().approve(); });
}
void CoordinatorActions::toggleBrowserFreeze() {
    onHost(queue_, locate_, [](Host& host) { host.browserBridge().toggleFreeze(); });
}
void CoordinatorActions::clearBrowserMarks() {
    onHost(queue_, locate_, [](Host& host) { host.browserBridge().clearMarks(); });
}
void CoordinatorActions::sendBrowserPointer(double x, double y) {
    // One bad coordinate drops the whole point; nothing is clamped. (0.5, 1.2) posts no task,
    // while (0, 1) passes because both ends count as inside.
    if (!fraction(x) || !fraction(y)) return;
    onHost(queue_, locate_, [x, y](Host& host) { host.browserBridge().sendPointer(Point{x, y}); });
}
void CoordinatorActions::markBrowserFrame(double x, double y) {
    if (!fraction(x) || !fraction(y)) return;
    onHost(queue_, locate_, [x, y](Host& host) { host.browserBridge().mark(Point{x, y}); });
}
void CoordinatorActions::sendBrowserOwnerCallInvite() {
    onHost(queue_, locate_, [](Host& host) { (void)host.browserBridge().sendOwnerCallInvite(); });
}
void CoordinatorActions::inviteBrowserCall() {
    // The share is read when the task runs, so the call invitation goes to the one held at that
    // moment, and nothing happens if there is none.
    onHost(queue_, locate_, [](Host& host) {
        if (const auto& share = *host.published().browserShare) share->inviteCall();
    });
}
void CoordinatorActions::awayCheckOpened() {
    onHost(queue_, locate_, [](Host& host) {
        host.updatePermissions();
        host.sources().refresh();
    });
}
void CoordinatorActions::setLANDiscovery(bool enabled) {
    onHost(queue_, locate_, [enabled](Host& host) { host.localNetwork().setDiscovery(enabled); });
}
void CoordinatorActions::toggleLogin() {
    onHost(queue_, locate_, [](Host& host) { host.toggleLogin(); });
}
// The lambda copies the profile, because the caller's reference may be gone before the task runs.
// An empty profile is passed on as it is and stands for turning the relay off.
void CoordinatorActions::setRelay(const std::optional<RelayProfile>& profile) {
    onHost(queue_, locate_, [profile](Host& host) { host.relay().setRelay(profile); });
}
void CoordinatorActions::useDefaultRelay() {
    onHost(queue_, locate_, [](Host& host) { host.relay().useDefaultRelay(); });
}

}  // namespace quendrift::ui
