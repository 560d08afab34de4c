// The coordinator's checks of the agent's own virtual displays before a viewer sees one: that a new
// display is blank, and which mode a session's own display verifiably shows.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "input/RemoteInput.hpp"
#include "windows/WorkspaceDisplayContents.hpp"

namespace quendrift {

std::optional<std::vector<platform::WindowServer::Window>> Host::windowsOnWorkspaceDisplay(
    const Rect& bounds, const std::optional<Rect>& shared) const {
    if (!platform_.windowServer) return std::nullopt;
    return windows::WorkspaceDisplayContents::windowsOn(*platform_.windowServer, bounds, shared);
}

// The point size is compared with the mode's point size and the pixel size with its pixel size, so a
// HiDPI mode matches a display that shows it at twice as many pixels as points.
bool Host::matchesVirtualDisplayMode(VirtualDisplayWorkspace::Mode mode, const DisplayMapping& mapping) {
    if (mapping.mirroring != DisplayMirroring::independent()) return false;
    return mapping.bounds.width() == double(mode.width()) && mapping.bounds.height() == double(mode.height()) &&
           mapping.pixelWidth == std::int64_t(mode.pixelWidth()) && mapping.pixelHeight == std::int64_t(mode.pixelHeight());
}

std::optional<VirtualDisplayWorkspace::Mode> Host::verifiedWorkspaceMode(const Session& session) const {
    if (session.panel() == WorkspacePanel::primary) return std::nullopt;
    auto display = session.input()->source().displayID();
    if (!display || !session.approvedWorkspaceEpoch()) return std::nullopt;
    if (!workspaceDisplays_.isCurrent(*display, *session.approvedWorkspaceEpoch())) return std::nullopt;
    const auto& mapping = session.input()->displayMapping();
    auto workspace = wideWorkspace();
    if (!mapping || !workspace) return std::nullopt;
    for (const auto& row : workspace->displays()) {
        if (row.displayID != *display || !row.available) continue;
        if (!matchesVirtualDisplayMode(row.mode, *mapping)) return std::nullopt;
        return row.mode;
    }
    return std::nullopt;
}

bool Host::checkVirtualDisplayStartupContents(const std::shared_ptr<Session>& session) {
    if (!session->displays().awaitsFirstPicture() || session->displays().mirrorsWide()) return true;
    if (const auto& mapping = session->input()->displayMapping()) {
        auto windows = windowsOnWorkspaceDisplay(mapping->bounds, std::nullopt);
        if (windows && windows->empty()) return true;
    }
    stopPanel(session, texts::host::blankDisplayUnconfirmed, errorCode::source, false);
    return false;
}

}  // namespace quendrift
