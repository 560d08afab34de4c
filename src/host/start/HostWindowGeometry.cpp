// A shared window's geometry as the coordinator follows it: the frame path reads it for every frame
// that goes out, and an input event on the window checks it once more just before it acts. The two
// purposes read the capture through readers of their own, so that neither hides a change from the other.

#include "host/panels/PanelInput.hpp"
#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "input/RemoteInput.hpp"

namespace quendrift {

std::optional<WindowGeometrySnapshot> Host::updateWindowInputGeometry(const std::shared_ptr<Session>& session) {
    if (!session->capture().current()) return std::nullopt;
    if (session->windowInput().readForFrames(*session->capture().current())) {
        // A button pressed through the old layout would land elsewhere now.
        session->input()->releasePositionedWindowButton();
    }
    return session->windowInput().snapshot();
}

std::function<bool()> Host::windowGeometryCheck(const std::shared_ptr<Session>& session, WindowGeometrySnapshot validated,
                                                bool tagged) {
    std::weak_ptr<Host> weakHost = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    std::weak_ptr<ScreenCapture> weakCapture = session->capture().current();
    return [weakHost, weakSession, weakCapture, validated, tagged] {
        auto host = weakHost.lock();
        auto session = weakSession.lock();
        auto capture = weakCapture.lock();
        if (!host || !session || !capture) return false;
        if (!host->screenAvailable() || !host->isActive(session) || !session->readiness().publishing()) return false;
        if (host->panelInput_->inputPeer() != session->peer()->id()) return false;
        auto state = session->windowInput().readForInput(*capture);
        if (!state.snapshot || !(*state.snapshot == validated)) return false;
        // An event without its frame's identity relies on the layout it saw being the current one.
        return tagged || !state.changed;
    };
}

}  // namespace quendrift
