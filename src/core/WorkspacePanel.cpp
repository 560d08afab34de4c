/*
 * Checks panel numbers and reads a viewer's requests about panels. Untyped JSON goes through the
 * wire readers, which turn a bad value into an empty optional; each method here then decides
 * whether that means no panel, false or an invalid request.
 */
#include "core/WorkspacePanel.hpp"

#include "core/Texts.hpp"
#include "core/WireFields.hpp"

namespace quendrift {

std::optional<WorkspacePanel> WorkspacePanel::make(std::int64_t rawValue) {
    if (rawValue < 1 || rawValue > maxRawValue) return std::nullopt;
    return WorkspacePanel(rawValue);
}

std::optional<WorkspacePanel> WorkspacePanel::fromWireValue(const Json* value) {
    auto number = wire::wholeNumber(value, 1, maxRawValue);
    if (!number) return std::nullopt;
    return WorkspacePanel(*number);
}

std::string WorkspacePanel::label() const {
    switch (rawValue_) {
        case 1: return texts::panelFirst;
        case 2: return texts::panelSecond;
        case 3: return texts::panelThird;
        case 4: return texts::panelFourth;
        default: return std::to_string(rawValue_) + texts::panelSuffix;
    }
}

bool WorkspacePanel::wantsDynamic(const Json& message) {
    // An empty optional is not equal to true, so a missing, null or numeric value gives false.
    return wire::Message(message).boolean("workspaceDynamic") == true;
}

std::optional<WorkspacePanel::DisplayCreation> WorkspacePanel::displayCreationRequest(const Json& json, bool direct,
                                                                                      WorkspacePanel panel, bool fresh) {
    wire::Message message(json);
    // Presence is tested apart from the value: a null here counts as sent and is refused below. A
    // portrait mode without this key is invalid too.
    if (!message.has("workspaceCreateDisplay")) {
        if (message.has("workspacePortraitMode")) return std::nullopt;
        return DisplayCreation::notRequested();
    }
    if (!direct || panel == primary || !fresh) return std::nullopt;
    if (message.has("workspaceWideMode")) return std::nullopt;
    if (message.boolean("workspaceCreateDisplay") != true) return std::nullopt;
    if (!message.has("workspacePortraitMode")) return DisplayCreation::createDisplay(Mode::standard);
    // A portrait mode that was sent but cannot be read invalidates the request; it does not fall
    // back to standard.
    auto preset = message.string("workspacePortraitMode");
    auto mode = preset ? Mode::fromPortraitPreset(*preset) : std::nullopt;
    if (!mode) return std::nullopt;
    return DisplayCreation::createDisplay(*mode);
}

}  // namespace quendrift
