/*
 * Turns a WorkspaceSnapshot into the models the workspace card draws. workspaceCard is the entry
 * for the whole card: it works out one busy flag, takes the physical display line and the window
 * memory from their own functions, builds a row for each virtual display, and then settles
 * buttons, progress, error and notice. The functions keep no state between calls and read only
 * their arguments, so the same snapshot and decimal point give the same model.
 */
#include "ui/WorkspaceViewModel.hpp"

#include "displays/VirtualDisplayWorkspace.hpp"
#include "ui/WorkspaceTexts.hpp"

#include <cmath>
#include <cstdio>

namespace quendrift::ui {

namespace t = texts::workspace;
using Mode = WorkspaceSnapshot::Mode;

// The one gate behind the card's enabled flags. It joins the card's own jobs with the dashboard's
// window job, window recovery's own work and a wide resize, so a new kind of job added here
// disables the rows, adding, saving, restoring and removing together.
bool workspaceBusy(const WorkspaceSnapshot& s) {
    return s.adding || s.saving || s.restoring || s.removing || s.windowRecoveryWork || s.windowRecoveryBusy ||
           s.resizingWide;
}

// Rounds to hundredths and drops trailing zeros: 59.94 stays "59.94", 59.5 becomes 5950 and reads
// "59.5", and 60 reads "60". The caller supplies the decimal point, so the text can follow the
// user's locale.
std::string refreshRateText(double rate, const std::string& decimalPoint) {
    // llround has no meaningful result for NaN or infinity, so these are answered before it.
    if (!std::isfinite(rate)) return "0";
    long long hundredths = std::llround(rate * 100);
    // The sign is taken off first because integer division would lose it: -0.5 gives -50, whose
    // whole part is 0, and the separate "-" keeps "-0.5".
    bool negative = hundredths < 0;
    if (negative) hundredths = -hundredths;
    std::string text = (negative ? "-" : "") + std::to_string(hundredths / 100);
    int fraction = int(hundredths % 100);
    if (fraction != 0) {
        char digits[3];
        // Two padded digits keep 60.05 from reading as "60.5".
        std::snprintf(digits, sizeof digits, "%02d", fraction);
        std::string tail(digits);
        // The fraction is not zero here, so at most one zero can end it: "50" becomes "5".
        if (tail.back() == '0') tail.pop_back();
        text += decimalPoint + tail;
    }
    return text;
}

// Removal notices are built from their counts, and the other kinds already carry their text. The
// total is confirmed plus unconfirmed, so 2 and 1 read "2/3".
std::string workspaceNoticeText(const WorkspaceSnapshot::Notice& notice) {
    using Kind = WorkspaceSnapshot::Notice::Kind;
    if (notice.kind != Kind::removedDisplays) return notice.text;
    if (notice.unconfirmed > 0)
        return t::removedPartlyPrefix + std::to_string(notice.confirmed) + "/" +
               std::to_string(notice.confirmed + notice.unconfirmed) + t::removedPartlySuffix;
    return t::removedAllPrefix + std::to_string(notice.confirmed) + t::removedAllSuffix;
}

namespace {

// The order of the checks decides the text: an available display shows its sizes even if another
// flag is set, then mirroring comes before a failed confirmation. warning is written on every
// path, and the casts cut fractions of a point off.
std::string caption(const WorkspaceSnapshot::Row& row, const std::string& decimalPoint, bool& warning) {
    warning = false;
    if (row.available)
        return t::workPrefix + std::to_string(std::int64_t(row.width)) + t::times + std::to_string(std::int64_t(row.height)) +
               t::outputPart + std::to_string(row.pixelWidth) + t::times + std::to_string(row.pixelHeight) + t::dot +
               refreshRateText(row.refreshRate, decimalPoint) + t::hertz;
    // Holds for the two problem texts below and is taken back for a display that is merely still
    // being confirmed.
    warning = true;
    if (row.mirrored) return t::mirrored;
    if (row.confirmationFailed) return t::notConfirmedPrefix + row.mode.label() + t::notConfirmedSuffix;
    warning = false;
    return t::confirming;
}

WorkspaceRowModel rowModel(const WorkspaceSnapshot::Row& row, bool busy, const std::string& decimalPoint) {
    WorkspaceRowModel model;
    model.id = row.id;
    model.name = row.name;
    model.caption = caption(row, decimalPoint, model.captionWarning);
    model.enabled = !busy;
    model.retryVisible = row.confirmationFailed;
    // Retry and the mode menu exclude each other, and a hiDPI row gets no menu at all.
    if (!row.confirmationFailed && row.mode != Mode::hiDPI) {
        model.menuVisible = true;
        model.menuTooltip = row.mode.isWide() ? t::wideTooltip : t::modeTooltip;
        // A shared wide display must end its share before changing mode; a shared display of
        // another family may change, and its tooltip says the share ends. The current mode stays
        // in the list but cannot be picked.
        model.menuEnabled = row.available && !(row.mode.isWide() && row.shared);
        // Only modes the display can take in place: same scale, same family.
        for (Mode mode : Mode::allCases())
            if (mode.scale() == row.mode.scale() && mode.isWide() == row.mode.isWide())
                model.menuItems.push_back({int(Mode::Value(mode)), mode.label(), mode != row.mode});
    }
    return model;
}

}  // namespace

// Until the classification has been read, the line keeps the model's default kind and shows only
// the reading text.
PhysicalLineModel physicalLine(const WorkspaceSnapshot& s) {
    using K = displays::WorkspacePhysicalDisplay::Kind;
    PhysicalLineModel line;
    if (!s.physical) {
        line.text = t::physicalReading;
        return line;
    }
    switch (s.physical->kind()) {
    case K::multiple:
        line.kind = PhysicalLineModel::Kind::text;
        line.text = t::physicalMultiplePrefix + std::to_string(s.physical->count()) + t::physicalMultipleSuffix;
        break;
    case K::independent:
        // P1 can be offered only with both a shareable source and capture permission; if either is
        // absent, the hint names both things to check.
        if (s.physicalSource && s.captureAllowed) {
            line.kind = PhysicalLineModel::Kind::p1;
            line.text = t::physicalP1Prefix + s.physicalSource->label;
            // Choosing is pointless once the source is selected, and it is withheld while a viewer
            // is being served.
            line.chooseVisible = !s.sharingViewer && !s.physicalSource->selected;
        } else {
            line.kind = PhysicalLineModel::Kind::text;
            line.text = t::physicalP1Hint;
        }
        break;
    case K::unavailable:
        line.kind = PhysicalLineModel::Kind::unavailable;
        line.text = t::physicalUnavailable;
        break;
    case K::mirrored:
        line.kind = PhysicalLineModel::Kind::mirrored;
        line.text = t::physicalMirrored;
        line.warning = true;
        break;
    case K::inactive:
        line.kind = PhysicalLineModel::Kind::text;
        line.text = t::physicalInactive;
        break;
    }
    return line;
}

// Gives the result lines for the last window recovery status; idle and marked add none. The flag
// in each line is true for the sharing warning and the unavailable text.
std::vector<WindowMemoryModel::Line> windowRecoverySummary(const WorkspaceSnapshot& s) {
    using Status = WorkspaceSnapshot::WindowMemory::Status;
    std::vector<WindowMemoryModel::Line> lines;
    if (!s.windowMemory) return lines;
    const auto& m = *s.windowMemory;
    // m.moved means recoverable windows under available and restored windows under restored, so
    // the prefix passed in gives the number its meaning.
    auto counts = [&](const char* prefix, const char* unchangedPart) {
        return prefix + std::to_string(m.moved) + unchangedPart + std::to_string(m.unchanged) + t::windowSkippedPart +
               std::to_string(m.skipped) + t::windowCountSuffix;
    };
    switch (m.status) {
    case Status::available:
        lines.push_back({counts(t::windowRecoverablePrefix, t::windowUnchangedPart), false});
        // The warning matters only while windows are still to be moved and a viewer or browser
        // guest could see them arrive.
        if (m.pendingRestoration && (s.sharingViewer || s.browserShare)) lines.push_back({t::windowSharedWarning, true});
        break;
    case Status::restored: lines.push_back({counts(t::windowRestoredPrefix, t::windowRestoredUnchangedPart), false}); break;
    case Status::unavailable: lines.push_back({m.text, true}); break;
    case Status::idle:
    case Status::marked: break;
    }
    return lines;
}

// Without a window memory the default model is returned, before visible is set. A running job
// shows its progress label, and the main and clear buttons are set only when no window job runs.
WindowMemoryModel windowMemory(const WorkspaceSnapshot& s) {
    using Work = WorkspaceSnapshot::WindowMemory::Work;
    WindowMemoryModel model;
    if (!s.windowMemory) return model;
    const auto& m = *s.windowMemory;
    model.visible = true;
    const bool busy = workspaceBusy(s);
    switch (m.work) {
    case Work::marking:
        model.row = WindowMemoryModel::Row::marking;
        model.progressLabel = m.busy ? t::windowMarkingRead : t::windowMarkingWait;
        break;
    case Work::restoring:
        model.row = WindowMemoryModel::Row::restoring;
        model.progressLabel = t::windowRestoring;
        break;
    case Work::none:
        model.restoreButton = m.pendingRestoration;
        model.mainEnabled = !busy && s.inputAllowed;
        model.clearVisible = m.markedCount > 0 || m.pendingRestoration;
        // Clearing needs no input permission, unlike the main button, so remembered windows can be
        // dropped after the permission is withdrawn.
        model.clearEnabled = !busy;
        break;
    }
    // The permission line replaces the counts and results, while the row and button states set
    // above remain in the model.
    if (!s.inputAllowed) {
        model.lines.push_back({t::windowNeedsPermission, false});
        return model;
    }
    if (m.markedCount >= 1)
        model.lines.push_back({t::windowMarkedPrefix + std::to_string(m.markedCount) + t::windowCountSuffix, false});
    // The remembered count stays visible during a job, but the result summary waits until none
    // runs.
    if (m.work == Work::none)
        for (auto& line : windowRecoverySummary(s)) model.lines.push_back(std::move(line));
    return model;
}

// For an unsupported computer only supported is filled in and the rest keeps its defaults.
// Otherwise busy is computed first, because the rows and most enabled flags below depend on it.
WorkspaceCardModel workspaceCard(const WorkspaceSnapshot& s, const std::string& decimalPoint) {
    WorkspaceCardModel model;
    model.supported = s.supported;
    if (!s.supported) return model;
    model.busy = workspaceBusy(s);
    model.physical = physicalLine(s);
    model.windowMemory = windowMemory(s);
    std::int64_t available = 0;
    for (const auto& row : s.displays) available += row.available ? 1 : 0;
    if (!s.displays.empty())
        model.availability = t::availablePrefix + std::to_string(available) + "/" + std::to_string(s.displays.size()) + t::unit;
    for (const auto& row : s.displays) model.rows.push_back(rowModel(row, model.busy, decimalPoint));
    for (Mode mode : Mode::allCases()) model.addModes.push_back({int(Mode::Value(mode)), mode.label(), true});
    model.addEnabled = !model.busy;

    model.profileEnabled = !model.busy;
    // The preset is a starting offer: it needs an independent physical display and disappears as
    // soon as one virtual display exists.
    if (s.displays.empty() && s.physical && s.physical->kind() == displays::WorkspacePhysicalDisplay::Kind::independent)
        model.preset = t::presetPrefix + std::to_string(VirtualDisplayWorkspace::defaultPresetDisplayCount) +
                       t::presetSuffix;
    // Each display must be available before a profile can be saved; with 2 of 3 available, saving
    // stays disabled.
    model.saveEnabled =
        !model.busy && !s.restoring && !s.displays.empty() && available == std::int64_t(s.displays.size());
    if (s.savedSlots) {
        model.restoreVisible = true;
        // A saved profile can be restored only onto an empty workspace, so existing virtual
        // displays must be removed first.
        model.restoreEnabled = !model.busy && !s.restoring && s.displays.empty();
        model.savedCount = std::to_string(*s.savedSlots) + t::savedSuffix;
        model.profileHint = s.savedLayout ? t::hintWithLayout : t::hintModesOnly;
    }

    using P = WorkspaceCardModel::Progress;
    // Only the first matching state is shown, so the order of these branches is their priority.
    if (s.adding) {
        model.progress = P::adding;
        model.progressLabel = s.cancellingAddition ? t::cancellingAddition : t::adding;
        // Once cancelling has begun the button is disabled, and the label reports the cleanup
        // instead.
        model.cancelEnabled = !s.cancellingAddition;
        if (s.additionStatus) model.additionStatus = s.additionStatus->text(false);
    } else if (s.saving) {
        model.progress = P::saving;
        model.progressLabel = t::saving;
    } else if (s.removing) {
        model.progress = P::removing;
        model.progressLabel = t::removing;
    } else if (s.restoring) {
        model.progress = P::restoring;
        model.progressLabel = s.cancellingRestoration ? t::cancellingRestoration : t::restoring;
        model.cancelEnabled = !s.cancellingRestoration;
    } else if (s.layoutRestoreFailed && s.displays.empty()) {
        // This is an offer rather than a running job, so it does not make the card busy.
        model.progress = P::modesOnly;
        model.progressLabel = t::modesOnly;
    }
    model.removeAllVisible = !s.displays.empty();
    model.removeAllEnabled = !model.busy;
    model.error = s.error;
    // An error hides message and restore notices, but a removal's counts stay beside it, since
    // they tell how many displays are confirmed gone.
    if (s.notice && (s.notice->kind == WorkspaceSnapshot::Notice::Kind::removedDisplays || !s.error))
        model.notice = workspaceNoticeText(*s.notice);
    return model;
}

}  // namespace quendrift::ui
