#pragma once

#include "ui/DashboardSnapshot.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quendrift::ui {

// Every text, colour and enable rule of the dashboard shell, worked out from one snapshot. The QML only
// lays these out; nothing here knows about Qt.

// Named colours; the QML receives them as "#rrggbb" texts.
enum class ColourRole { tint, surface, border, red, orange, primary, secondary };
std::string colourHex(ColourRole role);
std::string colourRoleName(ColourRole role);
// The colour at an opacity from 0 to 1, as "#aarrggbb".
std::string colourHex(ColourRole role, double opacity);

// The header's status pill and stop button.
struct HeaderModel {
    std::string statusText;
    ColourRole statusColour = ColourRole::orange;  // the dot and the pill's fill
    ColourRole textColour = ColourRole::primary;
    bool stopVisible = false;
    std::string stopText;
    bool operator==(const HeaderModel&) const = default;
};
HeaderModel headerModel(const DashboardSnapshot& snapshot);

// The items of the card column, top to bottom, each only under its condition.
enum class Card { notice, permissions, sourceAbove, activeSharing, sourceBelow, registration, workspace, settings };
std::vector<Card> cardColumn(const DashboardSnapshot& snapshot);
// The object name the QML gives the item ("noticeLine", "sourceCard" …); the source card has one name
// whichever place it takes.
std::string cardObjectName(Card card);

// A card's frame: title, symbol and emphasis.
struct CardFrame {
    std::string title;
    std::string symbol;
    bool emphasized = false;
    bool operator==(const CardFrame&) const = default;
};
std::optional<CardFrame> cardFrame(Card card);

// The approval card's frame while a request waits.
std::optional<CardFrame> requestCardFrame(const DashboardSnapshot& snapshot);

// The screen-sharing card's rows: label, " · ", the source's label, and the row's status.
struct PanelRow {
    std::string text;
    std::string status;  // "공유 중" while publishing, else "연결 중"
    bool operator==(const PanelRow&) const = default;
};
std::vector<PanelRow> panelRows(const DashboardSnapshot& snapshot);

// The four prompts on the window content. A prompt holds the value it opened with; its confirm button
// acts on that value whatever changes meanwhile.
struct PromptModel {
    enum class Kind { removeDisplay, removeAllDisplays, unregisterDevice, rememberSystemAudio };
    Kind kind = Kind::unregisterDevice;
    std::string title;
    std::string message;
    std::string confirmText;
    bool destructive = false;
    std::string cancelText;
    bool operator==(const PromptModel&) const = default;
};
PromptModel removeDisplayPrompt(const DashboardSnapshot::WorkspaceDisplay& display);
PromptModel removeAllDisplaysPrompt();
PromptModel unregisterPrompt(const DashboardSnapshot::Device& device);
PromptModel systemSoundPrompt(const DashboardSnapshot::Device& device);

// The icon bundled for a symbol name: a resource path, or the generic one when none is bundled.
std::string symbolResource(const std::string& symbol);
// Every symbol the shell uses, for the check that each has its icon.
std::vector<std::string> shellSymbols();

}  // namespace quendrift::ui
