#pragma once

#include "displays/VirtualDisplayWorkspace.hpp"
#include "host/session/SessionTypes.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>

namespace quendrift {

// The displays one session's share made or bound: the wide display its panel is bound to, a display
// allocated for it that has not shown its first picture yet (and whether that one mirrors a wide
// display), a standard display made for it that goes with it, the displays its workspace began with,
// and the counts that give a display just made time to report its mode and a lost capture a few
// restarts. The Host creates and removes the displays; this only keeps the books. Main queue only.
class SessionDisplays {
public:
    using Display = VirtualDisplayWorkspace::Display;
    using DisplayID = platform::DisplayID;

    // What the share's start made or found for it.
    struct AtStart {
        std::optional<std::set<DisplayID>> initialWorkspaceDisplayIDs{};
        std::optional<WideDisplayAffinity> wideAffinity{};
        std::optional<Display> unsharedAllocation{};
        std::optional<Display> mirroredWide{};
    };

    SessionDisplays() = default;
    explicit SessionDisplays(AtStart start)
        : initialWorkspaceDisplayIDs_(std::move(start.initialWorkspaceDisplayIDs)),
          wideAffinity_(std::move(start.wideAffinity)),
          unsharedAllocation_(std::move(start.unsharedAllocation)),
          mirroredWide_(std::move(start.mirroredWide)) {}

    // ---- The workspace's displays at the start -----------------------------------------------------
    const std::optional<std::set<DisplayID>>& initialWorkspaceDisplayIDs() const { return initialWorkspaceDisplayIDs_; }

    // ---- The wide display the panel is bound to ----------------------------------------------------
    const std::optional<WideDisplayAffinity>& wideAffinity() const { return wideAffinity_; }
    void bindWide(const WideDisplayAffinity& affinity) { wideAffinity_ = affinity; }
    // The binding ends with the display it names (with that epoch, when given) or the panel it names.
    void forgetWideDisplay(DisplayID display, std::optional<Uuid> epoch = std::nullopt);
    void forgetWidePanel(WorkspacePanel panel);

    // ---- A display made for this share -------------------------------------------------------------
    // A display was allocated for the share and has not shown its first picture yet.
    bool awaitsFirstPicture() const { return unsharedAllocation_.has_value(); }
    // The allocated display mirrors a wide display rather than being one of its own.
    bool mirrorsWide() const { return mirroredWide_.has_value(); }
    // The allocated display now shows its first picture: it stops waiting, and a standard (not wide)
    // one is remembered as the temporary display that goes with the share. Returns it.
    std::optional<Display> showFirstPicture();
    // The share ends: the mirrored wide display, else the allocation still waiting, is handed over
    // for removal (and forgotten).
    std::optional<Display> takeMirroredWide() { return std::exchange(mirroredWide_, std::nullopt); }
    std::optional<Display> takeUnsharedAllocation() { return std::exchange(unsharedAllocation_, std::nullopt); }
    const std::optional<Display>& temporaryStandardDisplay() const { return temporaryStandardDisplay_; }

    // ---- A display that does not report its mode yet ----------------------------------------------
    std::int64_t unknownModeRechecks() const { return unknownModeRechecks_; }
    bool mayRecheckUnknownMode() const;
    void noteUnknownModeRecheck() { ++unknownModeRechecks_; }
    // The display's mode is known (or it is current as it is): a later unknown mode counts afresh.
    void modeSettled() { unknownModeRechecks_ = 0; }

    // ---- Restarts of a lost capture ----------------------------------------------------------------
    std::int64_t captureRestarts() const { return captureRestarts_; }
    // Restarts further apart than a burst are not counted against each other.
    void forgetRestartsBefore(double now);
    bool mayRestartCapture() const;
    // A restart at `now`; returns how many this burst holds.
    std::int64_t noteCaptureRestart(double now);

private:
    static constexpr double never = -std::numeric_limits<double>::infinity();

    std::optional<std::set<DisplayID>> initialWorkspaceDisplayIDs_;
    std::optional<WideDisplayAffinity> wideAffinity_;
    std::optional<Display> unsharedAllocation_;
    std::optional<Display> mirroredWide_;
    std::optional<Display> temporaryStandardDisplay_;
    std::int64_t unknownModeRechecks_ = 0;
    std::int64_t captureRestarts_ = 0;
    double lastCaptureRestart_ = never;
};

}  // namespace quendrift
