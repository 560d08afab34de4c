#pragma once

#include "app/TerminalWindowMemory.hpp"
#include "host/Host.hpp"
#include "host/relay/RelayRoad.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/MainQueue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quendrift {

// The headless agent's face on the terminal it was started from, in place of the dashboard it does not
// have yet: it makes a pairing code once the agent listens and shows its link (and the link as a QR
// code), puts every approval question to the person at the terminal and answers it through
// Host::decide as the dashboard's prompt does, and tells what happens to the share. The default
// answer is no. A question that goes without an answer typed here is said to be answered on the
// dashboard (allowed or refused) or withdrawn; the code a pairing request used is said to be gone
// after its question is settled. Main queue.
//
// It also follows the signaling relay: each new state of the relay (off, waiting for a host key, the
// relay host's status line) is shown as it changes, and "status" shows it with what each registered
// device would get if it connected now (its away readiness). Access keys are never shown.
//
// A share question lists the sources as they are once the listing the request started has returned,
// and the answer picks from exactly that printed list, by identity: a source that is gone when the
// answer comes (checked against a fresh listing) is refused with a line saying so, and the question
// is asked again with the list of now.
//
// Typed lines: an answer while a question waits (y, yes, or the number of a source to share; anything
// else refuses); otherwise "p" (or an empty line) for a new pairing code, "stop" to end the share,
// "status" for the relay and the devices' readiness, "devices" for the registered devices, numbered,
// and "remove N" to remove device N of that list through the coordinator's removal (as the dashboard's
// device card will), "relay off" and "relay default" for the settings sheet's two buttons, and the
// window memory's "mark", "restore" and "forget" (TerminalWindowMemory).
//
// A browser guest, in place of the dashboard's browser card: "guest" previews the first panel's share
// and, with its first preview picture, makes the invitation whose link it shows; "guest approve" lets
// the guest who asked to join in, "guest freeze" freezes the guest's picture or makes it live again,
// "guest stop" ends the browser share. The share's status, the guest's name and the number of marks
// are shown as they change.
class TerminalFace : public std::enable_shared_from_this<TerminalFace> {
public:
    using Output = std::function<void(const std::string& text)>;

    // `qrCodes`: draw the pairing link as a QR code too (for a terminal that shows colours).
    static std::shared_ptr<TerminalFace> make(MainQueue& queue, std::shared_ptr<Host> host,
                                              std::shared_ptr<const platform::DisplaySystem> displays, Output output,
                                              bool qrCodes);

    // One line the person typed.
    void line(const std::string& text);

    // Takes the window memory's commands from now on.
    void setWindowMemory(std::shared_ptr<TerminalWindowMemory> memory) { windowMemory_ = std::move(memory); }

    // `text` as the terminal may show it when it came from outside (a viewer's device name, a window
    // title, a display's name, a system text): control characters (C0, DEL, C1), Unicode format
    // characters (bidirectional overrides, zero-width characters …), line and paragraph separators,
    // characters drawn as nothing (the Hangul fillers "\u3164", "\u115f" …; variation selectors stay),
    // combining marks with no shown character before them or past the fourth on one character, and
    // bytes that are not UTF-8 are written as escapes ("\x1b", "\u009b", "\u202e", "\U000e0041"), so
    // that nothing a viewer names can move the cursor, recolour, reorder, hide or smear the question
    // put to the person. Everything else stays as it is.
    static std::string escaped(std::string_view text);

    // Why nobody can pair and what to do, in English, for a reader who may not read the Korean notice
    // printed beside it. One line, escaped.
    static std::string pairingProblemLine(const PairingProblem& problem);

private:
    static constexpr std::string_view codeGoneLine = "The pairing code is no longer valid. Press Enter for a new one.\n";

    TerminalFace(MainQueue& queue, std::shared_ptr<Host> host, std::shared_ptr<const platform::DisplaySystem> displays,
                 Output output, bool qrCodes);
    void observe();
    void update();
    void showTicket();
    void showUsedCode();
    void askApproval();
    void showRelay(bool always);
    void showReadiness();
    void showDevices();
    void removeDevice(const std::string& number);
    std::string relayLine() const;
    static std::string failureText(RelayRoad::Failure failure);
    void answer(const std::string& text);
    void askShare(const Approval& approval);
    void settlePick();
    std::vector<CaptureSource> offeredSources() const;
    std::string label(const CaptureSource& source) const;
    static std::string leftOutLines(const CaptureListing::LeftOut& leftOut);
    bool guestCommand(Host& host, const std::string& typed);
    void showGuest(Host& host);

    MainQueue& queue_;
    std::weak_ptr<Host> host_;
    std::shared_ptr<const platform::DisplaySystem> displays_;
    Output output_;
    bool qrCodes_;
    Subscription changes_;
    bool updatePosted_ = false;
    bool firstTicketMade_ = false;
    std::optional<std::string> shownTicket_;       // the code of the ticket on screen
    const SessionPeer* askedPeer_ = nullptr;       // whose question waits for an answer
    bool questionShown_ = false;                   // that question is on the terminal
    std::uint64_t answersWhenAsked_ = 0;           // Host::answers().count when it was asked
    bool codeInUse_ = false;  // the shown code went to the pairing question up now
    std::vector<CaptureSource> shownSources_;      // the sources it listed, in the order shown
    std::optional<CaptureSource> pick_;            // the answer's source, waiting for a fresh listing
    bool pickWithSound_ = false;  // the answer ended in " s"
    std::optional<std::string> shownNotice_;
    std::optional<PairingProblem> shownProblem_;
    std::optional<std::string> shownRelay_;
    bool sharing_ = false;
    std::shared_ptr<TerminalWindowMemory> windowMemory_;
    // The browser guest: an invitation waits for the first preview; the share followed and what of it
    // is on screen.
    bool guestInvitePending_ = false;
    const void* followedShare_ = nullptr;
    Subscription shareChanges_;
    std::optional<std::string> shownGuestStatus_;
    std::optional<std::string> shownGuestInvite_;
    std::optional<std::string> shownGuestName_;
    std::size_t shownMarks_ = 0;
    std::vector<std::string> listedDevices_;  // ids, as "devices" last numbered them
};

}  // namespace quendrift
