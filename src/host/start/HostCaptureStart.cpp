// Capture preparation and start. Until the share start is built here, a session that begins cannot
// show anything: its start is refused as a capture that does not start would be, after begin returned,
// and the viewer hears why.

#include "host/Host.hpp"

namespace quendrift {

namespace {
constexpr const char* startFailedPrefix = "화면 공유를 시작할 수 없습니다. ";
constexpr const char* captureStartMissing = "이 에이전트는 아직 화면 캡처를 시작할 수 없습니다.";
}  // namespace

void Host::prepareCapture(const std::shared_ptr<Session>& session) {
    notYetAvailable("Capture start");
    std::weak_ptr<Host> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    queue_.post([weak, weakSession] {
        auto self = weak.lock();
        auto refused = weakSession.lock();
        if (!self || !refused || !self->isActive(refused)) return;
        std::string message = std::string(startFailedPrefix) + captureStartMissing;
        if (refused->panel == WorkspacePanel::primary)
            self->stop(message, "source", false);
        else
            self->stopAdditionalDisplay(refused, message, "source", false);
    });
}

}  // namespace quendrift
