#pragma once

#include "core/Uuid.hpp"
#include "displays/AdditionSnapshot.hpp"
#include "displays/ProfileLayout.hpp"
#include "displays/TopologyReader.hpp"
#include "displays/WorkspaceFailure.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/Task.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace quendrift::displays {

// What a profile restore's reads and its placement need of the workspace that runs them. The
// functions hold the workspace weakly: once it is gone, `screenRevision` answers nullopt and the
// restore ends as cancelled.
struct RestoreEnvironment {
    using Permit = WorkspaceAdditionPreflight<AdditionSnapshot>::Permit;
    using DisplayID = platform::DisplayID;

    // The workspace's current screen revision.
    std::function<std::optional<Uuid>()> screenRevision;
    // One read on the workspace's shared topology reader (its errors unchanged): the snapshot without a
    // candidate, classifying the physical display when asked, resolving the refresh rates of `refresh`.
    std::function<Task<Permit>(Uuid revision, double timeout, double until, bool verifyPhysical,
                               std::set<DisplayID> refresh)>
        read;
    // Whether virtual displays can be made at all on this system.
    bool supported = false;
    // One configuration transaction setting every placement's origin, `validate` last before the
    // commit (layoutConfigurationRejected when the system refuses a step).
    std::function<void(const std::vector<LayoutPlacement>&, const std::function<void()>&)> applyLayout;
};

// The proof that the displays a restore made are listed as expected: the read's permit (only good
// until its deadline and while the screen revision holds) and the verified record of each display.
struct RestoreConfirmation {
    RestoreEnvironment::Permit permit;
    ProfileLayout::VerifiedDisplays displays;
};

// One display a restore made, as placement sees it: its identity and, borrowed, the platform object
// whose display id must still be the one the confirmation saw.
struct RestoredDisplay {
    ProfileSaveTarget target;
    std::weak_ptr<platform::DisplaySystem::VirtualDisplay> native;
};

// The topology reads of a profile restore, the confirmation that its displays are listed, and their
// placement at the saved origins. Main queue; only the native read runs on the reader's queue.
struct RestoreReads {
    using Permit = RestoreEnvironment::Permit;
    using DisplayID = platform::DisplayID;

    // One restore read never takes longer than this (seconds), whatever its caller's deadline.
    static constexpr double readBound = 2.0;
    // The pause before reading again after an unreadable display list, and between placement polls.
    static constexpr double pollPause = 0.125;

    // One read bounded to readBound and to `until`, revalidated against screen changes during it.
    // profileRestoreTimedOut when the time runs out; with `retryScreenChanges`, an unreadable list is
    // read again 125 ms later and a screen change at once.
    static Task<Permit> readRestoreSnapshot(RestoreEnvironment environment, std::vector<ProfileSaveTarget> targets,
                                            bool verifyPhysical, bool retryScreenChanges, double until);

    // The proof that `targets` are listed as made and nothing else changed since `baseline`; nullopt
    // while they are not all there yet. With `verifyPhysical`, the one independent physical display
    // must be the baseline's main display (layoutTopologyChanged) and nothing but the baseline's
    // displays and the targets may be listed.
    static Task<std::optional<RestoreConfirmation>> readRestoreConfirmation(RestoreEnvironment environment,
                                                                            std::vector<ProfileSaveTarget> targets,
                                                                            AdditionTopology baseline,
                                                                            bool verifyPhysical, double until);

    // Moves the restored displays to the profile's saved origins in one transaction, then waits until a
    // read shows exactly that arrangement; returns that read's confirmation (the given one when every
    // display already stands where it belongs). layoutConfigurationRejected when the system refuses,
    // a display turns up at a third place, or `until` passes first.
    static Task<RestoreConfirmation> placeRestoredDisplays(RestoreEnvironment environment,
                                                           std::vector<RestoredDisplay> displays, Profile profile,
                                                           std::pair<DisplayID, LayoutScreen> primary,
                                                           AdditionTopology baseline, RestoreConfirmation confirmation,
                                                           double until);

    // Reads with `read` until it gives a value, within `until`. A preflight time-out, or no time left,
    // is profileRestoreTimedOut. With `retryScreenChanges`, displayEnumerationFailed pauses (at most
    // 125 ms, never past `until`) and reads again, and changedExistingDisplay reads again at once
    // (itself when no time is left); every other error, or any error without the flag, ends it.
    template <class T>
    static Task<T> retryRestoreSnapshot(double until, bool retryScreenChanges, std::function<Task<T>()> read) {
        using Kind = WorkspaceFailure::Kind;
        MainQueue& queue = co_await currentQueue();
        const auto timedOut = [] { return WorkspaceFailure(Kind::profileRestoreTimedOut); };
        for (;;) {
            co_await checkCancellation();
            if (!(queue.now() < until)) throw timedOut();
            std::optional<T> value;
            std::exception_ptr failed;
            try {
                auto once = read();
                value.emplace(co_await std::move(once));
            } catch (...) {
                failed = std::current_exception();
            }
            if (!failed) {
                co_await checkCancellation();
                if (!(queue.now() < until)) throw timedOut();
                co_return std::move(*value);
            }
            std::optional<Kind> kind = kindOf(failed);
            if (kind == Kind::additionPreflightTimedOut) throw timedOut();
            if (retryScreenChanges && kind == Kind::displayEnumerationFailed) {
                if (!(queue.now() < until)) throw timedOut();
                co_await sleep(std::min(pollPause, until - queue.now()));
                continue;
            }
            if (retryScreenChanges && kind == Kind::changedExistingDisplay && queue.now() < until) continue;
            std::rethrow_exception(failed);
        }
    }

    // The workspace failure's kind, or none for any other error.
    static std::optional<WorkspaceFailure::Kind> kindOf(const std::exception_ptr& error);
};

}  // namespace quendrift::displays
