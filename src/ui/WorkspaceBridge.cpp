/*
 * Turns workspace snapshots into a map of plain Qt values for the card and turns the card's
 * presses into calls on the actions object. apply() builds a view-model from the snapshot,
 * compares it with the one held, and only on a difference rebuilds the map and signals. The same
 * view-model then guards most presses, so a control that the card shows as hidden or disabled does
 * nothing even if its method is called. No press changes the model directly; its effect comes back
 * with a later snapshot.
 */
#include "ui/WorkspaceBridge.hpp"

#include "displays/VirtualDisplayWorkspace.hpp"
#include "ui/WorkspaceTexts.hpp"

#include <QLocale>
#include <QVariantList>

namespace quendrift::ui {

namespace {

// fromStdString() reads the bytes as UTF-8, which the card's Korean texts need.
QString q(const std::string& text) { return QString::fromStdString(text); }

// Keeps the order of the list. Each entry carries its own mode value, so a menu can pass that on
// instead of the entry's position.
QVariantList items(const std::vector<WorkspaceModeItem>& list) {
    QVariantList out;
    for (const auto& item : list) out.push_back(QVariantMap{{"mode", item.mode}, {"label", q(item.label)}, {"enabled", item.enabled}});
    return out;
}

// The strings are what readers of the card map compare against, so renaming one here means
// changing those readers too. The return after the switch covers a value outside the enumeration.
QString progressName(WorkspaceCardModel::Progress progress) {
    using P = WorkspaceCardModel::Progress;
    switch (progress) {
    case P::none: return "none";
    case P::adding: return "adding";
    case P::saving: return "saving";
    case P::removing: return "removing";
    case P::restoring: return "restoring";
    case P::modesOnly: return "modesOnly";
    }
    return "none";
}

// Falls back to "reading", the kind that claims nothing about the display yet.
QString physicalKind(PhysicalLineModel::Kind kind) {
    using K = PhysicalLineModel::Kind;
    switch (kind) {
    case K::reading: return "reading";
    case K::text: return "text";
    case K::p1: return "p1";
    case K::unavailable: return "unavailable";
    case K::mirrored: return "mirrored";
    }
    return "reading";
}

// Tells which of three rows the window memory shows. The press methods below test the same
// enumeration, so the row on show and the press accepted agree.
QString windowRowName(WindowMemoryModel::Row row) {
    switch (row) {
    case WindowMemoryModel::Row::idle: return "idle";
    case WindowMemoryModel::Row::marking: return "marking";
    case WindowMemoryModel::Row::restoring: return "restoring";
    }
    return "idle";
}

// An optional text becomes two entries: a flag for its presence and the text itself. Without an
// error, errorVisible is false and error is an empty string, so the reader never meets a missing
// key. The flag follows presence and not length: an error that is present but empty still sets
// errorVisible to true.
QVariantMap cardMap(const WorkspaceCardModel& m) {
    QVariantList windowLines;
    for (const auto& line : m.windowMemory.lines)
        windowLines.push_back(QVariantMap{{"text", q(line.text)}, {"warning", line.warning}});
    QVariantList rows;
    for (const auto& r : m.rows)
        rows.push_back(QVariantMap{{"id", q(r.id)},
                                   {"name", q(r.name)},
                                   {"caption", q(r.caption)},
                                   {"captionWarning", r.captionWarning},
                                   {"enabled", r.enabled},
                                   {"retryVisible", r.retryVisible},
                                   {"menuVisible", r.menuVisible},
                                   {"menuEnabled", r.menuEnabled},
                                   {"menuTooltip", q(r.menuTooltip)},
                                   {"menuItems", items(r.menuItems)}});
    return {{"supported", m.supported},
            {"busy", m.busy},
            {"availabilityVisible", m.availability.has_value()},
            {"availability", q(m.availability.value_or(""))},
            {"rows", rows},
            {"addModes", items(m.addModes)},
            {"addEnabled", m.addEnabled},
            {"profileEnabled", m.profileEnabled},
            {"presetVisible", m.preset.has_value()},
            {"preset", q(m.preset.value_or(""))},
            {"saveEnabled", m.saveEnabled},
            {"restoreVisible", m.restoreVisible},
            {"restoreEnabled", m.restoreEnabled},
            {"savedCount", q(m.savedCount)},
            {"profileHintVisible", m.profileHint.has_value()},
            {"profileHint", q(m.profileHint.value_or(""))},
            {"progress", progressName(m.progress)},
            {"progressLabel", q(m.progressLabel)},
            {"cancelEnabled", m.cancelEnabled},
            {"additionStatusVisible", m.additionStatus.has_value()},
            {"additionStatus", q(m.additionStatus.value_or(""))},
            {"removeAllVisible", m.removeAllVisible},
            {"removeAllEnabled", m.removeAllEnabled},
            {"errorVisible", m.error.has_value()},
            {"error", q(m.error.value_or(""))},
            {"noticeVisible", m.notice.has_value()},
            {"notice", q(m.notice.value_or(""))},
            {"physicalKind", physicalKind(m.physical.kind)},
            {"physicalText", q(m.physical.text)},
            {"physicalWarning", m.physical.warning},
            {"physicalChooseVisible", m.physical.chooseVisible},
            {"windowMemoryVisible", m.windowMemory.visible},
            {"windowRow", windowRowName(m.windowMemory.row)},
            {"windowProgressLabel", q(m.windowMemory.progressLabel)},
            {"windowRestoreButton", m.windowMemory.restoreButton},
            {"windowMainEnabled", m.windowMemory.mainEnabled},
            {"windowClearVisible", m.windowMemory.clearVisible},
            {"windowClearEnabled", m.windowMemory.clearEnabled},
            {"windowLines", windowLines}};
}

}  // namespace

WorkspaceBridge::WorkspaceBridge(WorkspaceActions* actions, QObject* parent) : QObject(parent), actions_(actions) {
    // Fills the map from the default model, so every key exists before the first snapshot arrives.
    card_ = cardMap(model_);
}

// The keys are fixed names for the card's labels. The property is declared CONSTANT, so a text
// that changed while running would not be read again by bindings.
QVariantMap WorkspaceBridge::texts() {
    namespace t = texts::workspace;
    return {{"unsupported", t::unsupported}, {"intro", t::intro},       {"newMode", t::newMode},
            {"add", t::add},                 {"save", t::save},         {"restore", t::restore},
            {"cancelAddition", t::cancelAddition}, {"cancelRestoration", t::cancelRestoration},
            {"removeAll", t::removeAll},     {"retry", t::retry},       {"modeMenu", t::modeMenu},
            {"remove", t::remove},           {"physicalChoose", t::physicalChoose},
            {"physicalRecheck", t::physicalRecheck},
            {"windowMark", t::windowMark},   {"windowMarkTooltip", t::windowMarkTooltip},
            {"windowRestore", t::windowRestore}, {"windowRestoreTooltip", t::windowRestoreTooltip},
            {"windowMarkCancel", t::windowMarkCancel}, {"windowRestoreCancel", t::windowRestoreCancel},
            {"windowClear", t::windowClear}};
}

void WorkspaceBridge::apply(const WorkspaceSnapshot& snapshot) {
    // The decimal separator comes from Qt's current default locale and is read again for each
    // snapshot, so a changed default shows with the next one.
    auto model = workspaceCard(snapshot, QLocale().decimalPoint().toStdString());
    // Compares what would be shown, not the snapshots: a difference that does not reach the model
    // causes no signal and no redraw.
    if (model == model_) return;
    model_ = std::move(model);
    // Both the model and the map are replaced before the signal, because directly connected slots
    // run inside the emit and read card() at once.
    card_ = cardMap(model_);
    Q_EMIT cardChanged();
}

void WorkspaceBridge::setChosenMode(int mode) {
    // Valid values run from 0 to the number of modes minus one; others are ignored and leave the
    // choice as it was. An equal value returns too, so a two-way binding does not signal in a
    // loop.
    if (mode < 0 || mode >= int(VirtualDisplayWorkspace::Mode::allCases().size()) || mode == chosenMode_) return;
    chosenMode_ = mode;
    Q_EMIT chosenModeChanged();
}

void WorkspaceBridge::add() {
    // One press adds one display in the chosen mode.
    if (actions_ && model_.addEnabled) actions_->addWorkspaceDisplays(1, chosenMode_);
}
void WorkspaceBridge::addPreset() {
    // The preset ignores chosenMode_: its count and its standard mode are both fixed by the
    // workspace. It needs the preset to be on show and the profile controls to be enabled.
    if (actions_ && model_.preset && model_.profileEnabled)
        actions_->addWorkspaceDisplays(VirtualDisplayWorkspace::defaultPresetDisplayCount,
                                       int(VirtualDisplayWorkspace::Mode::standard));
}
void WorkspaceBridge::cancelAddition() {
    // The progress is tested as well as cancelEnabled, since adding and restoring share that one
    // flag; cancelRestoration() makes the matching test.
    if (actions_ && model_.progress == WorkspaceCardModel::Progress::adding && model_.cancelEnabled)
        actions_->cancelWorkspaceAddition();
}
void WorkspaceBridge::changeMode(const QString& displayID, int mode) {
    // Passed on without looking up the row in model_, so the ID may belong to a display that has
    // gone. The check is left to the coordinator's side.
    if (actions_) actions_->updateWorkspaceDisplay(displayID.toStdString(), mode);
}
void WorkspaceBridge::retry(const QString& displayID) {
    if (actions_) actions_->retryWorkspaceDisplay(displayID.toStdString());
}
void WorkspaceBridge::save() {
    if (actions_ && model_.saveEnabled) actions_->saveWorkspaceProfile();
}
void WorkspaceBridge::restore() {
    // True asks for the display layout as well as the modes; restoreModesOnly() passes false.
    if (actions_ && model_.restoreEnabled) actions_->restoreWorkspaceProfile(true);
}
void WorkspaceBridge::restoreModesOnly() {
    // Accepted only in the modesOnly state, not whenever a profile exists.
    if (actions_ && model_.progress == WorkspaceCardModel::Progress::modesOnly) actions_->restoreWorkspaceProfile(false);
}
void WorkspaceBridge::choosePhysical() {
    if (actions_ && model_.physical.chooseVisible) actions_->choosePhysicalDisplay();
}
void WorkspaceBridge::recheckPhysical() {
    // A recheck is taken only while the line reads unavailable; in the other kinds the press is
    // dropped.
    if (actions_ && model_.physical.kind == PhysicalLineModel::Kind::unavailable) actions_->recheckPhysicalDisplay();
}
void WorkspaceBridge::markWindow() {
    const auto& w = model_.windowMemory;
    // restoreButton tells which of two jobs the main button stands for. Marking needs it false and
    // restoreWindows() needs it true, so one model never accepts both.
    if (actions_ && w.row == WindowMemoryModel::Row::idle && !w.restoreButton && w.mainEnabled)
        actions_->markFrontWindow();
}
void WorkspaceBridge::cancelWindowMarking() {
    // Only the row is tested, so the press is passed on for as long as the model shows marking;
    // cancelling twice must be harmless to the receiver.
    if (actions_ && model_.windowMemory.row == WindowMemoryModel::Row::marking) actions_->cancelWindowMarking();
}
void WorkspaceBridge::restoreWindows() {
    const auto& w = model_.windowMemory;
    if (actions_ && w.row == WindowMemoryModel::Row::idle && w.restoreButton && w.mainEnabled)
        actions_->restoreMarkedWindows();
}
void WorkspaceBridge::cancelWindowRestoring() {
    if (actions_ && model_.windowMemory.row == WindowMemoryModel::Row::restoring) actions_->cancelWindowRestoring();
}
void WorkspaceBridge::clearWindows() {
    const auto& w = model_.windowMemory;
    // Being visible is not enough: the button can be on show but disabled, and then the press is
    // dropped.
    if (actions_ && w.clearVisible && w.clearEnabled) actions_->clearWindowMemory();
}
void WorkspaceBridge::cancelRestoration() {
    if (actions_ && model_.progress == WorkspaceCardModel::Progress::restoring && model_.cancelEnabled)
        actions_->cancelWorkspaceRestoration();
}

}  // namespace quendrift::ui
