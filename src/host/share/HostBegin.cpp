// The making of a session: the last checks against the computer as it is now, the registration, and
// the hand-over to capture preparation.

#include "host/panels/PanelInput.hpp"
#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "host/share/Texts.hpp"
#include "input/KeyboardTally.hpp"
#include "input/RemoteInput.hpp"
#include "transport/LanStream.hpp"
#include "host/sound/SoundApprovals.hpp"

namespace quendrift {

// Nothing is registered before every check passed: a refusal leaves no session behind.
std::shared_ptr<RemoteInput> Host::makeRemoteInput(const CaptureSource& source, std::optional<DisplayMapping> mapping) {
    RemoteInput::Services services;
    services.pointer = platform_.pointer;
    services.keyboard = platform_.keyboard;
    if (!keyboardTally_)
        keyboardTally_ = KeyboardTally::make([&queue = queue_](double seconds, std::function<void()> job) {
            queue.after(seconds, std::move(job));
        });
    services.tally = keyboardTally_;
    services.now = [&queue = queue_] { return queue.now(); };
    services.independentDisplays = [displays = platform_.displays]() -> std::optional<int> {
        auto online = displays->onlineDisplays();
        if (!online || online->empty()) return std::nullopt;
        return RemoteInput::independentDisplayCount(*online, [&displays](DisplayID id) {
            auto display = displays->display(id);
            return display ? display->mirrorsDisplay : platform::nullDisplay;
        });
    };
    if (auto display = source.displayID()) {
        std::weak_ptr<Host> weak = weak_from_this();
        services.liveMapping = [weak, display = *display]() -> std::optional<DisplayMapping> {
            auto host = weak.lock();
            if (!host) return std::nullopt;
            return DisplayMapping::read(display, *host->platform_.displays, *host->ownedMirror_);
        };
    }
    return std::make_shared<RemoteInput>(source, std::move(mapping), std::move(services));
}

void Host::begin(SessionStart start) {
    const auto& peer = start.peer;
    std::optional<DisplayMapping> mapping;
    if (auto display = start.source.displayID()) {
        mapping = DisplayMapping::read(*display, *platform_.displays, *ownedMirror_);
        // The display must still be the one the user approved, in its mapping and in a fresh snapshot.
        bool unchanged = start.approvedDisplay && mapping == start.approvedDisplay->mapping &&
                         currentDisplaySnapshot(*display) == start.approvedDisplay;
        if (!unchanged) {
            fail(peer, texts::share::displayChanged, errorCode::source);
            return;
        }
    } else if (!sources_->isCurrent(start.source)) {
        // The window must still belong to the process, started at the same moment, that was listed.
        fail(peer, texts::share::windowChanged, errorCode::source);
        return;
    }
    auto input = configuration_.makeRemoteInput ? configuration_.makeRemoteInput(start.source, mapping)
                                                : makeRemoteInput(start.source, mapping);

    if (auto* rtc = peer->webrtc(); rtc && start.panel != WorkspacePanel::primary) {
        const auto& workspace = rtc->workspaceOffer().workspace;
        const auto* primary = session_ ? session_->peer()->webrtc() : nullptr;
        if (!workspace || !primary) {
            fail(peer, texts::share::primaryRouteUnconfirmed, errorCode::workspace);
            return;
        }
        if (!checkAdditionalWorkspace(peer, start.device, start.panel, *workspace, start.resume)) return;
        if (!rtc->bindWorkspacePrimary(*primary)) {
            fail(peer, texts::share::primaryRouteUnconfirmed, errorCode::workspace);
            return;
        }
    }
    if (start.approvalToRemember && !soundApprovals_->storeRememberedAudio(start.approvalToRemember, start.device)) {
        fail(peer, texts::share::rememberedSoundNotStored, errorCode::approval);
        return;
    }
    // Looked up after the store above, so that a sound approval just remembered already counts.
    std::optional<AppAudioScope> remembered;
    if (start.panel == WorkspacePanel::primary) remembered = soundApprovals_->rememberedAudioScope(start.device, *peer, start.source);

    Session::LanRequest lan;
    if (peer->lan()) {
        auto declared = peer->abilities();
        lan = Session::LanRequest{declared.videoProfile, declared.dynamicWorkspace};
    }
    std::optional<Uuid> epoch;
    if (start.approvedDisplay) epoch = start.approvedDisplay->workspaceEpoch;
    auto session = std::make_shared<Session>(peer, start.device, input, start.panel, start.resume, epoch, queue_.now(), lan);
    session->sound().allowAtStart(start.appAudioScope, remembered);
    session->displays() = SessionDisplays(SessionDisplays::AtStart{std::move(start.initialWorkspaceDisplayIDs),
                                                                   start.wideDisplayAffinity,
                                                                   std::move(start.unsharedAllocation),
                                                                   std::move(start.mirroredWide)});

    if (start.panel == WorkspacePanel::primary) {
        session_ = session;
        panelInput_->setInputPeer(peer->id());
        published_.sharingName = start.device.name();
        sharingChanged(true);
        const auto* rtc = peer->webrtc();
        viewShortcutChanged(rtc && rtc->workspaceOffer().acceptsViewShortcut);
    } else {
        additionalSessions_[start.panel] = session;
    }
    updateSharedPanels();
    std::weak_ptr<Host> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    input->onInputSourceUnavailable = [weak, weakSession](bool recoverable) {
        auto self = weak.lock();
        auto ended = weakSession.lock();
        if (self && ended) self->inputSourceUnavailable(ended, recoverable);
    };
    published_.notice = std::string();
    focusOnBegin(*session);
    prepareCapture(session);
    hideWindow();
}

// A new first panel raises its own window, so that the viewer's first keys reach it. A new further
// panel leaves the focus where the viewer's input is, once the viewer has taken input and been told so:
// with the panel that holds it when that one is showing, else with the first panel.
void Host::focusOnBegin(Session& begun) {
    if (begun.panel() == WorkspacePanel::primary) {
        begun.input()->focusWindow();
        return;
    }
    if (!session_ || !session_->inputHandoff().settled()) return;
    const auto holder = panelInput_->inputPeer();
    for (const auto& each : sessions())
        if (each->readiness().publishing() && holder && each->peer()->id() == *holder) {
            each->input()->focusWindow();
            return;
        }
    session_->input()->focusWindow();
}

void Host::inputSourceUnavailable(const std::shared_ptr<Session>& session, bool recoverable) {
    if (!isActive(session)) return;
    if (recoverable) {
        session->peer()->json({{"type", "keyboardSourceUnavailable"}});
        return;
    }
    if (session->panel() == WorkspacePanel::primary)
        stop(texts::share::inputSourceMissing, errorCode::inputSource, false);
    else
        stopAdditionalDisplay(session, texts::share::inputSourceMissing, errorCode::inputSource, false);
}

}  // namespace quendrift
