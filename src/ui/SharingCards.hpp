#pragma once

#include "ui/DashboardSnapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::ui {

// The approval card, the source picker, the screen-sharing card and the registration card, worked out
// from one snapshot: every text, which control shows and which is enabled. No Qt; the bridge shows
// them and the coordinator's side works them out again from a fresh snapshot before it acts.

// What one decision button answers: allow or not, which sound comes with the share, whether a pairing
// device may start its first panel without a prompt, and whether the sound is remembered for it.
struct RequestDecision {
    enum class Sound { none, application, system };
    bool allow = false;
    Sound sound = Sound::none;
    bool automaticPrimary = false;
    bool rememberAudio = false;
    bool operator==(const RequestDecision&) const = default;
};

struct RequestButton {
    std::string id;  // "deny", "registerOnly", "approve", "shareAppSound", "rememberAppSound", …
    std::string text;
    bool enabled = true;
    RequestDecision decision;
    bool operator==(const RequestButton&) const = default;
};

struct SoundGroup {
    std::string caption;
    std::vector<RequestButton> buttons;  // enabled as a group
    bool operator==(const SoundGroup&) const = default;
};

struct RequestCardModel {
    std::string key;  // the request it answers
    std::string title;
    std::string message;
    std::optional<std::string> pairingCaption;
    std::optional<std::string> rememberedCaption;
    std::vector<RequestButton> decisions;  // the last is the approve button, the window's default action
    std::optional<SoundGroup> appSound;
    std::optional<SoundGroup> systemSound;

    // The button with this id, wherever it shows; none when it does not show.
    const RequestButton* button(const std::string& id) const;
    // The approve button is enabled: only then is Return the approval.
    bool returnApproves() const;
    bool operator==(const RequestCardModel&) const = default;
};
std::optional<RequestCardModel> requestCardModel(const DashboardSnapshot& snapshot);

// The source picker: the placeholder first, then every choice; the row is enabled or not as a whole.
struct SourcePickerModel {
    struct Item {
        std::optional<std::string> id;  // none: the placeholder, which clears the pick
        std::string label;
        bool operator==(const Item&) const = default;
    };
    std::vector<Item> items;
    int selected = 0;  // index into items; the placeholder when the pick is not offered
    bool enabled = false;
    std::optional<std::string> error;
    bool operator==(const SourcePickerModel&) const = default;
};
SourcePickerModel sourcePickerModel(const DashboardSnapshot& snapshot);

// One row of the screen-sharing card.
struct SharingRow {
    std::int64_t panel = 1;
    std::string text;    // label, " · ", the source's label
    std::string status;  // "공유 중" or "연결 중"
    bool systemSoundText = false;
    bool soundButton = false;
    std::string soundTitle;
    bool browserButton = false;
    bool browserEnabled = false;
    std::string browserLabel;  // accessibility label
    bool preapproveButton = false;
    std::string preapproveLabel;
    bool stopButton = false;
    std::string stopLabel;
    bool operator==(const SharingRow&) const = default;
};
std::vector<SharingRow> sharingRows(const DashboardSnapshot& snapshot);
// The sound button's title for a panel's sound flags.
std::string soundButtonTitle(const std::string& panelLabel, bool systemAudio, bool rememberedAudio);

// The registration card's pairing area: the QR panel while a ticket is published, else the create row.
struct PairingAreaModel {
    std::optional<std::string> link;  // the ticket's link, a live secret
    std::string copyText;
    bool createEnabled = false;
    std::optional<std::string> addressLine;  // "address:port"
    bool operator==(const PairingAreaModel&) const = default;
};
PairingAreaModel pairingAreaModel(const DashboardSnapshot& snapshot, bool copied);

// One device's block.
struct DeviceBlockModel {
    struct PanelRow {
        std::string id;
        std::string text;
        bool endsOnLock = false;
        std::string revokeLabel;
        bool operator==(const PanelRow&) const = default;
    };
    std::string id;
    std::string name;
    std::optional<std::string> preapproveText;  // the button shows with this text
    bool preapproveEnabled = false;
    bool revokeButton = false;
    std::optional<std::string> status;
    std::optional<std::string> rememberedText;  // "자동 재생 · …": the revoke-sound button shows; else the
                                                // remember button
    std::vector<PanelRow> panels;
    bool operator==(const DeviceBlockModel&) const = default;
};
std::vector<DeviceBlockModel> deviceBlocks(const DashboardSnapshot& snapshot);

// Symbols the cards of this file use beside the shell's.
std::vector<std::string> sharingSymbols();

}  // namespace quendrift::ui
