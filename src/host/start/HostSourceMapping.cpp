// The one gate that decides whether a session's approved display is still the same display in the same
// place: before frames go out, before input and acknowledgements act, when capture starts again and
// after every change of the screen parameters.

#include "host/Host.hpp"
#include "host/session/HostSession.hpp"

#include "host/preapprovals/Preapprovals.hpp"
#include "host/Texts.hpp"
#include "host/limits.hpp"
#include "input/RemoteInput.hpp"

#include <sstream>

namespace quendrift {

namespace {

const char* yesNo(bool value) { return value ? "true" : "false"; }

std::string uuidText(const std::optional<Uuid>& uuid) { return uuid ? uuid->uuidString() : "-"; }

std::string describe(const std::optional<RemoteInputTypes::DisplayMapping>& mapping) {
    if (!mapping) return "none";
    std::ostringstream out;
    const Rect& b = mapping->bounds;
    out << "{uuid " << mapping->uuid << ", bounds (" << b.minX() << ", " << b.minY() << ", " << b.width() << ", "
        << b.height() << "), pixels " << mapping->pixelWidth << "x" << mapping->pixelHeight << ", mirroring "
        << compactJson(mapping->mirroring.json()) << ", rotation " << mapping->rotation << ", mode ";
    if (mapping->modeID) out << *mapping->modeID; else out << "-";
    out << ", refresh ";
    if (mapping->refreshRate) out << *mapping->refreshRate; else out << "-";
    out << "}";
    return out.str();
}

}  // namespace

bool Host::validateSourceMapping(const std::shared_ptr<Session>& session) {
    const RemoteInput& input = *session->input();
    const auto display = input.source().displayID();

    // An own virtual display made again is another display, whatever its geometry.
    bool epochCurrent = !session->approvedWorkspaceEpoch();
    if (!epochCurrent && display) {
        epochCurrent = workspaceDisplays_.isCurrent(*display, *session->approvedWorkspaceEpoch());
    }

    if (epochCurrent) {
        if (input.sourceIsCurrent(*platform_.displays, *ownedMirror_)) {
            session->displays().modeSettled();
            return true;
        }
        if (!display) {
            stopPanel(session, texts::host::displayArrangementChanged, errorCode::source, true);
            return false;
        }
        // A display just made may not report its mode yet: the same display is given a little time.
        const auto& stored = input.displayMapping();
        if (stored && session->displays().mayRecheckUnknownMode()) {
            auto fresh = currentDisplaySnapshot(*display);
            if (fresh && !fresh->mapping.modeIsKnown() && fresh->mapping.uuid == stored->uuid) {
                session->displays().noteUnknownModeRecheck();
                scheduleUnknownModeRecheck(session);
                return true;
            }
        }
    } else if (!display) {
        stopPanel(session, texts::host::displayArrangementChanged, errorCode::source, true);
        return false;
    }

    // A published own virtual display that was only moved keeps its share.
    const auto stored = input.displayMapping();
    if (session->readiness().publishing() && session->approvedWorkspaceEpoch() && stored) {
        auto fresh = currentDisplaySnapshot(*display);
        if (fresh && fresh->workspaceEpoch == session->approvedWorkspaceEpoch() &&
            fresh->mapping.isVerifiedOriginTranslation(*stored)) {
            adoptMovedDisplay(session, *stored, *fresh);
            return true;
        }
    }

    // The source changed: its pre-approvals go, and a primary display whose mirroring changed is not
    // resumed without the user.
    preapprovals_->drop([&](const WorkspacePreapproval& p) { return p.displayID == *display; });
    if (session->panel() == WorkspacePanel::primary && stored) {
        auto role = DisplayMirroring::current(*display, *platform_.displays, *ownedMirror_);
        if (role && !(stored->mirroring == *role)) sessionResume_.explicitlyStopped(session->device().id());
    }
    logChangedSource(*session, epochCurrent);
    stopPanel(session, texts::host::displayArrangementChanged, errorCode::source, true);
    return false;
}

void Host::scheduleUnknownModeRecheck(const std::shared_ptr<Session>& session) {
    std::weak_ptr<Host> weakHost = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    queue_.after(hostLimits::unknownModeRecheckDelay, [weakHost, weakSession] {
        auto host = weakHost.lock();
        auto session = weakSession.lock();
        if (host && session && host->isActive(session)) host->validateSourceMapping(session);
    });
}

void Host::adoptMovedDisplay(const std::shared_ptr<Session>& session, const DisplayMapping& stored,
                             const DisplaySourceSnapshot& moved) {
    const auto display = *session->input()->source().displayID();
    preapprovals_->drop([&](const WorkspacePreapproval& p) {
        return p.displayID == display && !preapprovals_->snapshot(p);
    });
    // A button held on the old rectangle is let go at the same spot of the new one.
    for (const auto& each : sessions()) each->input()->releaseButtons(stored.bounds, moved.mapping.bounds);
    session->input()->adoptDisplayMapping(moved.mapping);
}

void Host::logChangedSource(const Session& session, bool epochCurrent) {
    const auto display = *session.input()->source().displayID();
    std::optional<Uuid> liveEpoch = workspaceDisplays_.epoch(display);
    auto observed = currentDisplaySnapshot(display);
    sourceLookupLogger_.info(
        "Panel ", session.panel().rawValue(), " source changed: display=", display, " epochCurrent=", yesNo(epochCurrent),
        " mappingCurrent=", yesNo(session.input()->sourceIsCurrent(*platform_.displays, *ownedMirror_)),
        " publishing=", yesNo(session.readiness().publishing()), " approvedEpoch=", uuidText(session.approvedWorkspaceEpoch()),
        " liveEpoch=", uuidText(liveEpoch), " observedEpoch=", uuidText(observed ? observed->workspaceEpoch : std::nullopt),
        " before=", describe(session.input()->displayMapping()),
        " after=", describe(observed ? std::optional(observed->mapping) : std::nullopt));
}

// The panel's own stop: the whole share for the primary panel, that panel alone for an additional one,
// and nothing for a session that is no longer registered.
void Host::stopPanel(const std::shared_ptr<Session>& session, const std::string& message, const std::string& code,
                     bool immediate) {
    if (session_ == session) {
        stop(message, code, immediate);
        return;
    }
    auto stored = additionalSessions_.find(session->panel());
    if (stored != additionalSessions_.end() && stored->second == session)
        stopAdditionalDisplay(session, message, code, immediate);
}

}  // namespace quendrift
