/*
 * Turns a dashboard snapshot into what the window draws: the header's state, the order and frames
 * of the cards, the rows of live panels, the text of the confirmation prompts, and colours and
 * icon paths as strings. The functions read only their arguments and constant tables and keep no
 * state between calls, so they can be called in any order and equal snapshots give equal results.
 * Cards go in two steps: cardColumn picks which ones appear and in what order, then cardFrame
 * gives a card its title and symbol. The waiting request's card is not part of that column and
 * comes from requestCardFrame.
 */
#include "ui/DashboardViewModel.hpp"

#include "ui/DashboardTexts.hpp"
#include "ui/SharingCards.hpp"

#include <algorithm>
#include <set>

namespace quendrift::ui {

std::string colourHex(ColourRole role) {
    switch (role) {
    case ColourRole::tint: return "#0068ff";
    case ColourRole::surface: return "#f6f9fd";
    case ColourRole::border: return "#dfe7f1";
    case ColourRole::red: return "#ff3b30";
    case ColourRole::orange: return "#ff9500";
    case ColourRole::primary: return "#1d1d1f";
    case ColourRole::secondary: return "#6e6e73";
    }
    // Reached only by a value that no case lists; the result is still a valid colour string.
    return "#000000";
}

// Puts the alpha byte before the colour, as #AARRGGBB, the order Qt reads. Opacity is clamped to
// 0..1 first, so alpha stays within 0..255 and both digit lookups stay in range. Tint at 0.5 gives
// 0.5 * 255 + 0.5 = 128, hex 80, so "#800068ff".
std::string colourHex(ColourRole role, double opacity) {
    static const char digits[] = "0123456789abcdef";
    int alpha = static_cast<int>(std::clamp(opacity, 0.0, 1.0) * 255.0 + 0.5);
    std::string hex = colourHex(role);
    // substr(1) drops the leading '#', so the one-argument overload must keep returning it.
    return std::string("#") + digits[alpha >> 4] + digits[alpha & 15] + hex.substr(1);
}

std::string colourRoleName(ColourRole role) {
    switch (role) {
    case ColourRole::tint: return "tint";
    case ColourRole::surface: return "surface";
    case ColourRole::border: return "border";
    case ColourRole::red: return "red";
    case ColourRole::orange: return "orange";
    case ColourRole::primary: return "primary";
    case ColourRole::secondary: return "secondary";
    }
    return "primary";
}

HeaderModel headerModel(const DashboardSnapshot& snapshot) {
    HeaderModel model;
    if (snapshot.sharingName) {
        // Sharing wins over the listener's state: a share carries on while the listener is down.
        model.statusText = texts::ui::statusSharing;
        model.statusColour = ColourRole::red;
        model.textColour = ColourRole::primary;
        model.stopVisible = true;
        // A share whose panel list is still empty also gets the single-share wording; the "all"
        // wording starts at two panels.
        model.stopText = snapshot.sharedPanels.size() < 2 ? texts::ui::stopSharing : texts::ui::stopAllSharing;
    } else if (snapshot.listening) {
        // This branch and the next leave the stop button's fields at HeaderModel's defaults.
        model.statusText = texts::ui::statusListening;
        model.statusColour = ColourRole::tint;
        model.textColour = ColourRole::tint;
    } else {
        model.statusText = texts::ui::statusUnavailable;
        model.statusColour = ColourRole::orange;
        model.textColour = ColourRole::primary;
    }
    return model;
}

// Exactly one of sourceAbove and sourceBelow is in the column, decided by whether a request waits.
// Active sharing, registration, workspace and settings are present in every state.
std::vector<Card> cardColumn(const DashboardSnapshot& snapshot) {
    std::vector<Card> cards;
    if (!snapshot.notice.empty()) cards.push_back(Card::notice);
    if (!snapshot.captureAllowed || !snapshot.inputAllowed) cards.push_back(Card::permissions);
    // While a request waits the user picks what to share for it, so the picker comes first.
    if (snapshot.approval) cards.push_back(Card::sourceAbove);
    cards.push_back(Card::activeSharing);
    if (!snapshot.approval) cards.push_back(Card::sourceBelow);
    cards.push_back(Card::registration);
    cards.push_back(Card::workspace);
    cards.push_back(Card::settings);
    return cards;
}

// Both source positions share one object name, so a lookup by name finds the picker wherever it
// stands.
std::string cardObjectName(Card card) {
    switch (card) {
    case Card::notice: return "noticeLine";
    case Card::permissions: return "permissionsCard";
    case Card::sourceAbove:
    case Card::sourceBelow: return "sourceCard";
    case Card::activeSharing: return "activeSharing";
    case Card::registration: return "registrationCard";
    case Card::workspace: return "workspaceCard";
    case Card::settings: return "settingsCard";
    }
    return "";
}

// The notice is a bare line, so it has no frame and callers must handle the empty result.
std::optional<CardFrame> cardFrame(Card card) {
    switch (card) {
    case Card::notice: return std::nullopt;
    case Card::permissions: return CardFrame{texts::ui::permissionsCard, "lock.shield", false};
    case Card::sourceAbove:
    case Card::sourceBelow: return CardFrame{texts::ui::sourceCard, "macwindow", false};
    case Card::activeSharing: return CardFrame{texts::ui::activeSharingCard, "record.circle.fill", false};
    case Card::registration: return CardFrame{texts::ui::registrationCard, "qrcode", false};
    case Card::workspace: return CardFrame{texts::ui::workspaceCard, "macwindow.on.rectangle", false};
    case Card::settings: return CardFrame{texts::ui::settingsCard, "gearshape", false};
    }
    return std::nullopt;
}

std::optional<CardFrame> requestCardFrame(const DashboardSnapshot& snapshot) {
    if (!snapshot.approval) return std::nullopt;
    const auto& request = *snapshot.approval;
    std::string title;
    switch (request.kind) {
    case DashboardSnapshot::Request::Kind::pairing: title = texts::ui::pairingRequest; break;
    case DashboardSnapshot::Request::Kind::additionalPanel:
        // The suffix brings its own leading space, so "두 번째 화면" becomes "두 번째 화면 공유 요청".
        title = request.panelLabel + texts::ui::panelRequestSuffix;
        break;
    case DashboardSnapshot::Request::Kind::share: title = texts::ui::shareRequest; break;
    }
    return CardFrame{title, "hand.raised", true};
}

std::vector<PanelRow> panelRows(const DashboardSnapshot& snapshot) {
    std::vector<PanelRow> rows;
    // Uses the same test as the header, so rows appear only while the header says sharing, even if
    // the snapshot still lists panels.
    if (!snapshot.sharingName) return rows;
    for (const auto& panel : snapshot.sharedPanels)
        rows.push_back({panel.label + " · " + panel.sourceLabel, panel.publishing ? "공유 중" : "연결 중"});
    return rows;
}

// The message suffix is a Korean particle that attaches directly to the name, so no space goes
// between them; the button's suffix starts with its own space.
PromptModel removeDisplayPrompt(const DashboardSnapshot::WorkspaceDisplay& display) {
    return {PromptModel::Kind::removeDisplay, texts::ui::removeDisplayTitle,
            display.name + texts::ui::removeDisplayMessageSuffix, display.name + texts::ui::removeDisplayButtonSuffix,
            true, texts::ui::cancel};
}

PromptModel removeAllDisplaysPrompt() {
    return {PromptModel::Kind::removeAllDisplays, texts::ui::removeAllDisplaysTitle,
            texts::ui::removeAllDisplaysMessage, texts::ui::removeAllDisplaysButton, true, texts::ui::cancel};
}

PromptModel unregisterPrompt(const DashboardSnapshot::Device& device) {
    return {PromptModel::Kind::unregisterDevice, texts::ui::unregisterTitle,
            device.name + texts::ui::unregisterMessageSuffix, texts::ui::unregisterButton, true, texts::ui::cancel};
}

// The fifth value is false here and true in the three removal prompts.
PromptModel systemSoundPrompt(const DashboardSnapshot::Device& device) {
    return {PromptModel::Kind::rememberSystemAudio, texts::ui::systemSoundTitle,
            device.name + texts::ui::systemSoundMessageSuffix, texts::ui::systemSoundButton, false, texts::ui::cancel};
}

// A symbol named in cardFrame or requestCardFrame must also be listed here or in sharingSymbols,
// otherwise symbolResource swaps it for the generic icon.
std::vector<std::string> shellSymbols() {
    return {"rectangle.on.rectangle", "display", "record.circle.fill", "hand.raised", "lock.shield", "macwindow",
            "qrcode", "macwindow.on.rectangle", "gearshape",
            // The browser guest card, the readiness check and the permission rows.
            "person.crop.rectangle", "cursorarrow.rays", "exclamationmark.circle", "checkmark.circle.fill"};
}

std::string symbolResource(const std::string& symbol) {
    // Built once, on the first call, from both symbol lists; a name that appears in both is kept
    // once.
    static const std::set<std::string> bundled = [] {
        auto symbols = shellSymbols();
        for (auto& symbol : sharingSymbols()) symbols.push_back(std::move(symbol));
        return std::set<std::string>(symbols.begin(), symbols.end());
    }();
    // Symbol names are our own constants, but a name outside the set must not become a path.
    if (!bundled.count(symbol)) return ":/quendrift/icons/generic.svg";
    // Only an exact match gets here: "qrcode" gives ":/quendrift/icons/qrcode.svg".
    return ":/quendrift/icons/" + symbol + ".svg";
}

}  // namespace quendrift::ui
