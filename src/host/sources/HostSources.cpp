// The agent's own virtual displays while they live (the source catalogue follows them), the displays
// remembered by UUID, and the writer of devices.json.

#include "core/QuendriftError.hpp"
#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "core/ApprovedSource.hpp"
#include "host/preapprovals/Preapprovals.hpp"
#include "input/RemoteInput.hpp"

namespace quendrift {

// Parsing rejects malformed text and brings the UUID into one spelling before the search; the null
// display becomes no value, so callers have one way to see that nothing was found.
std::optional<platform::DisplayID> Host::persistedDisplayID(const std::string& uuid) const {
    auto parsed = Uuid::parse(uuid);
    if (!parsed) return std::nullopt;
    auto display = platform_.displays->displayWithUUID(parsed->uuidString());
    if (display == platform::nullDisplay) return std::nullopt;
    return display;
}

// A caller that passes an identity vouches for it; otherwise the display must be active, carry the
// agent's identity and have a UUID, or nothing changes.
void Host::workspaceDisplayDidAppear(DisplayID display, std::optional<std::string> verifiedIdentity) {
    auto& displays = *platform_.displays;
    std::optional<std::string> identity = std::move(verifiedIdentity);
    if (!identity) {
        auto current = displays.display(display);
        if (!current || !current->active || !VirtualDisplayWorkspace::usesQuendriftIdentity(display, displays)) return;
        identity = ApprovedSource::uuid(display, displays);
        if (!identity) return;
    }
    bool wasRetired = workspaceDisplays_.isRetired(*identity);
    // Stale entries are gathered first because forgetting one changes the live set. With 5 live as
    // A, the arrival of 5 as B retires A; the arrival of 7 as A makes 5 stale only if A was
    // already retired.
    std::vector<std::pair<DisplayID, std::string>> stale;
    for (const auto& [number, live] : workspaceDisplays_.live()) {
        bool sameIdentityRetired = wasRetired && live.uuid == *identity;
        bool numberTakenOver = number == display && live.uuid != *identity;
        if (sameIdentityRetired || numberTakenOver) stale.emplace_back(number, live.uuid);
    }
    for (const auto& [number, uuid] : stale) {
        const auto* live = workspaceDisplays_.find(number);
        if (!live || live->uuid != uuid) continue;
        try {
            retireWorkspaceDisplay(number, uuid);
        } catch (const std::exception& error) {
            // The failed entry stays live and the new display is not recorded, so a later
            // appearance finds the same entry and tries again.
            published_.notice = localizedDescription(error);
            return;
        }
        workspaceDisplays_.forget(number);
    }
    workspaceDisplays_.appear(display, *identity);
    sources_->refresh(true);
}

void Host::workspaceDisplayWillDisappear(DisplayID display) {
    const auto* live = workspaceDisplays_.find(display);
    if (!live) return;
    retireWorkspaceDisplay(display, std::string(live->uuid));
    workspaceDisplays_.forget(display);
}

// The retired mark comes first and the device file last, so a failed write comes after the
// preapprovals, the offered source and the sessions on this display were dealt with.
void Host::retireWorkspaceDisplay(DisplayID display, const std::string& identity) {
    workspaceDisplays_.retire(identity);
    if (session_) session_->displays().forgetWideDisplay(display);

    preapprovals_->drop([&](const WorkspacePreapproval& p) { return p.mapping.uuid == identity; });

    sources_->forgetRetired(display, identity);

    // Loops over a copy, so that stopping a session may change additionalSessions_ without
    // disturbing the iteration.
    auto additional = additionalSessions_;
    for (const auto& [panel, session] : additional)
        if (session->input()->displayUUID() == identity && isActive(session))
            stopAdditionalDisplay(session, texts::host::virtualDisplayRetired, errorCode::source, true);
    if (session_ && session_->input()->displayUUID() == identity) stop(texts::host::virtualDisplayRetired, errorCode::source, true);

    auto devices = *published_.devices;
    bool approvedThere = false;
    for (auto& device : devices) {
        if (device.approvedSource && device.approvedSource->displayUUID == identity) {
            device.approvedSource.reset();
            approvedThere = true;
        }
    }
    if (approvedThere) persist(std::move(devices));
}

// Writes before publishing: if the write throws, the published list keeps its previous devices.
void Host::persist(std::vector<RegisteredDevice> devices) {
    configuration_.files.write(RegisteredDevice::encodeList(devices), deviceFile_);
    published_.devices = std::move(devices);
}

}  // namespace quendrift
