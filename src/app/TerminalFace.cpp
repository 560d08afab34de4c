/*
 * Keeps a terminal in step with the Host: the face remembers what it last printed and writes just
 * the differences each time it looks at the published state. Host changes are gathered into one
 * posted update(), which walks the ticket, the approval question, the relay, the notices, the
 * guest and the share in a fixed order. Typed text enters through line(), which gives a waiting
 * question precedence over commands. A share answer takes two steps: answer() stores the pick and
 * asks for a new listing, and a later askApproval() settles it. The Host is held weakly, so the
 * entry points lock it first and the helpers below them rely on that lock.
 */
#include "app/TerminalFace.hpp"

#include "browser/BrowserShare.hpp"
#include "host/browser/BrowserBridge.hpp"
#include "host/relay/RelayRoad.hpp"
#include "input/RemoteInput.hpp"
#include "platform/QrCode.hpp"
#include "platform/Utf8.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>

namespace quendrift {

namespace {

// Lets commands be compared exactly: " Y S " becomes "y s", and a line of blanks becomes empty,
// which line() takes as Enter. The lambda takes unsigned char because std::tolower is undefined
// for negative values, which bytes above 0x7F would be in a signed char.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    auto first = text.find_first_not_of(" \t");
    auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// A number of one to three digits, else nullopt. The length limit keeps std::stoul from
// overflowing and throwing. "007" gives 7 and "0" gives 0, so callers check the range themselves;
// "1000" is no number here, and as an answer to a share question it therefore refuses.
std::optional<std::size_t> sourceNumber(const std::string& text) {
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    return std::size_t(std::stoul(text));
}

}  // namespace

namespace {

// Combining marks shown after one base character; past these a name smears over the lines around it.
constexpr int marksShownPerBase = 4;

// Serves two tests in escaped(): these points are exempt from the rule that hides characters drawn
// as nothing, yet they count as marks. U+180E is left out between the Mongolian ranges, because it
// is a format character and gets escaped.
bool isVariationSelector(char32_t point) {
    return (point >= 0xFE00 && point <= 0xFE0F) || (point >= 0xE0100 && point <= 0xE01EF) ||
           (point >= 0x180B && point <= 0x180D) || point == 0x180F;
}

// Variation selectors count as marks too, so a long run of them after one character hits the same
// limit as accents do.
bool isCombining(char32_t point) {
    const auto type = u_charType(UChar32(point));
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
           isVariationSelector(point);
}

}  // namespace

// Walks the text one UTF-8 sequence at a time, copying it or writing its escape. Line breaks are
// escaped as well, so callers escape the outside part first and add their own "\n" afterwards.
// Escapes are plain printable ASCII, so escaping a text twice changes nothing more.
std::string TerminalFace::escaped(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    // Marks after the last shown base character; -1 while there is none (nothing shown yet, or the last
    // character escaped).
    int marks = -1;
    while (!text.empty()) {
        auto lead = static_cast<unsigned char>(text[0]);
        std::size_t length = utf8::sequenceLength(text);
        // A malformed sequence costs one byte, and reading resumes at the next, so a stray lead
        // byte cannot swallow the good characters behind it. Byte 0x1b is written from its two
        // halves, 1 and b, as "\x1b".
        if (length == 0 || lead < 0x20 || lead == 0x7F) {
            result += "\\x";
            result += digits[lead >> 4];
            result += digits[lead & 15];
            text.remove_prefix(1);
            marks = -1;
            continue;
        }
        // The sequence is well-formed: its code point.
        char32_t point = length == 1 ? lead : lead & (0x7F >> length);
        // The lead byte gives its low bits and each following byte six more. For the bytes E2 82
        // AC, length 3 masks the lead with 0x0F: 0x2, then 0x82, then 0x20AC.
        for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        // C1 controls, and the format characters and separators that reorder, hide or break the text
        // around them (bidirectional overrides and isolates, zero-width characters, line and paragraph
        // separators); the characters drawn as nothing at all (the Hangul fillers, the combining grapheme
        // joiner …) but the variation selectors an emoji needs; and combining marks with no base shown
        // before them or past the few one base carries.
        const auto type = u_charType(UChar32(point));
        // Computed apart from `hidden` because a mark that is shown must also raise the count
        // below.
        const bool combining = isCombining(point);
        const bool hidden = (point >= 0x80 && point <= 0x9F) || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
                            type == U_PARAGRAPH_SEPARATOR ||
                            (u_hasBinaryProperty(UChar32(point), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) &&
                             !isVariationSelector(point)) ||
                            (combining && (marks < 0 || marks >= marksShownPerBase));
        if (hidden) {
            // Four digits reach U+FFFF; anything above needs eight. For U+202E the shift runs 12,
            // 8, 4, 0 and writes 2, 0, 2, e.
            const int width = point > 0xFFFF ? 8 : 4;
            result += width == 8 ? "\\U" : "\\u";
            for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) result += digits[(point >> shift) & 15];
            // An escaped character is no base, so marks that follow it are escaped too. This also
            // ends an overlong pile: after a base and four marks the count is 4, the fifth mark is
            // escaped, and so are those after it until a new base is shown.
            marks = -1;
        } else {
            result.append(text.substr(0, length));
            // A base starts the count at 0, and each mark shown on it adds one.
            marks = combining ? marks + 1 : 0;
        }
        text.remove_prefix(length);
    }
    return result;
}

// The sentence is put together raw and escaped once at the end, which covers the port names and
// the detail text. It carries no line break, since that would be escaped with the rest; update()
// adds it.
std::string TerminalFace::pairingProblemLine(const PairingProblem& problem) {
    using Kind = PairingProblem::Kind;
    const std::string port = std::to_string(problem.port);
    std::string line = "Nobody can pair: ";
    switch (problem.kind) {
        case Kind::noLANPort:
            line += "this computer has no private IPv4 address on an Ethernet or Wi-Fi port, so there is no "
                    "pairing link. Connect it to your local network";
            if (problem.otherPorts.empty()) {
                line += ", or name its network port in QUENDRIFT_LAN_PORTS (for example QUENDRIFT_LAN_PORTS=eth0 "
                        "in a container or a virtual machine) and start the agent again.";
            } else {
                // With eth0 and eth1 the sentence reads "if eth0 or eth1 is your local network
                // port", while the setting to copy names just the first, eth0.
                std::string names;
                for (const auto& name : problem.otherPorts) names += (names.empty() ? "" : " or ") + name;
                line += ", or, if " + names + " is your local network port, start the agent again with "
                        "QUENDRIFT_LAN_PORTS=" + problem.otherPorts.front() + ".";
            }
            break;
        case Kind::portInUse:
            line += "port " + port + " is in use by another program (is another quendrift-agent running?). "
                    "Stop it and start the agent again.";
            break;
        case Kind::filesNotWritable:
            line += "the agent cannot store its files in " + problem.detail +
                    ". Make that folder writable, or set XDG_DATA_HOME to a writable folder, and start the agent "
                    "again.";
            break;
        case Kind::fileUnreadable:
            line += "the file " + problem.detail +
                    " cannot be read. Repair it or move it away and start the agent again (moving devices.json "
                    "means pairing the devices again).";
            break;
        case Kind::listenerFailed:
            line += "the agent cannot listen on port " + port + " (" + problem.detail + ").";
            break;
    }
    return escaped(line);
}

// Construction takes two steps because observe() needs weak_from_this(), which yields nothing
// until a shared_ptr owns the object. The private constructor rules out std::make_shared. The
// closing update() prints the state as it stands, since the subscription reports later changes.
std::shared_ptr<TerminalFace> TerminalFace::make(MainQueue& queue, std::shared_ptr<Host> host,
                                                 std::shared_ptr<const platform::DisplaySystem> displays, Output output,
                                                 bool qrCodes) {
    std::shared_ptr<TerminalFace> face(
        new TerminalFace(queue, std::move(host), std::move(displays), std::move(output), qrCodes));
    face->observe();
    face->update();
    return face;
}

// The face does not keep the Host alive. The queue is kept by reference and is also captured by
// the observers, so it must outlive the face.
TerminalFace::TerminalFace(MainQueue& queue, std::shared_ptr<Host> host,
                           std::shared_ptr<const platform::DisplaySystem> displays, Output output, bool qrCodes)
    : queue_(queue), host_(host), displays_(std::move(displays)), output_(std::move(output)), qrCodes_(qrCodes) {}

// The Host announces a change before it happens: the face looks once the queue has moved on.
void TerminalFace::observe() {
    auto host = host_.lock();
    if (!host) return;
    // The observer and the posted task hold the face weakly: a strong pointer would keep it alive
    // through its own subscription, and a task may run after the face is gone.
    std::weak_ptr<TerminalFace> weak = weak_from_this();
    changes_ = host->observeChanges([weak, &queue = queue_] {
        auto self = weak.lock();
        // Several changes before the queue runs lead to one update, which reads the latest state
        // anyway.
        if (!self || self->updatePosted_) return;
        self->updatePosted_ = true;
        queue.post([weak] {
            if (auto face = weak.lock()) {
                // Cleared before update(), so that a change update() itself causes, such as a new
                // ticket, can post another look.
                face->updatePosted_ = false;
                face->update();
            }
        });
    });
}

// Can be called at any time, since each part compares with what is on screen. The order matters:
// askApproval() reports how a question ended before showUsedCode() says its code is gone, and
// showUsedCode() depends on the flag showTicket() sets. The pointer locked here keeps the Host
// alive for the helpers, several of which use host_.lock() unchecked.
void TerminalFace::update() {
    auto host = host_.lock();
    if (!host) return;
    const auto& state = host->published();
    // Happens once in the face's life, and the flag is set before the call so that no later update
    // repeats it. Further codes come from the person pressing Enter or typing "p".
    if (*state.listening && !firstTicketMade_) {
        firstTicketMade_ = true;
        host->localNetwork().createTicket();
    }
    showTicket();
    askApproval();
    showUsedCode();
    showRelay(false);

    const std::string& notice = *state.notice;
    if (!notice.empty() && notice != shownNotice_.value_or("")) output_("Notice: " + escaped(notice) + "\n");
    // Stored even when empty, so a notice that clears and later returns with the same text is
    // printed again. The pairing problem below works the same way.
    shownNotice_ = notice;
    const auto& problem = *state.pairingProblem;
    if (problem && problem != shownProblem_) output_(pairingProblemLine(*problem) + "\n");
    shownProblem_ = problem;

    showGuest(*host);

    // One publishing panel is enough, so a second panel starting or ending beside it prints
    // nothing. When this is true the list cannot be empty, so front() exists.
    bool sharing = std::any_of(state.sharedPanels->begin(), state.sharedPanels->end(),
                               [](const SharedPanel& panel) { return panel.publishing; });
    if (sharing != sharing_) {
        sharing_ = sharing;
        if (sharing) {
            const auto& panel = state.sharedPanels->front();
            output_("Sharing " + escaped(panel.sourceLabel) + ". Type \"stop\" to end the share.\n");
        } else {
            output_("The share has ended.\n");
        }
    }
}

// Tickets are told apart by their code, so an update that leaves the code alone does not print the
// link again.
void TerminalFace::showTicket() {
    auto host = host_.lock();
    const auto& ticket = *host->published().ticket;
    std::optional<std::string> code;
    if (ticket) code = ticket->code;
    if (code == shownTicket_) return;
    bool hadOne = shownTicket_.has_value();
    shownTicket_ = code;
    if (!ticket) {
        // A code that a pairing request just used is said to be gone once that request is answered.
        const auto& approval = *host->published().approval;
        // The line about the lost code is put off while a pairing question is up, since it would
        // otherwise land between the question and the typed answer. showUsedCode() prints it
        // later.
        if (hadOne && approval && approval->isPairing())
            codeInUse_ = true;
        else if (hadOne)
            output_(std::string(codeGoneLine));
        return;
    }
    std::string text = "\nPair a viewer with this link (valid for 2 minutes):\n  " + ticket->uri + "\n";
    // If the link cannot be encoded as a QR code, the text link stands alone.
    if (qrCodes_)
        if (auto qr = platform::QrCode::encode(ticket->uri)) text += qr->terminalText();
    text += "With the test viewer: build/tools/quendrift-test-viewer pair '" + ticket->uri + "'\n";
    output_(text);
}

// Waits until no pairing question is up, whichever way it ended; a share question in its place
// counts as ended too.
void TerminalFace::showUsedCode() {
    if (!codeInUse_) return;
    const auto& approval = *host_.lock()->published().approval;
    if (approval && approval->isPairing()) return;
    codeInUse_ = false;
    output_(std::string(codeGoneLine));
}

// Why the default server gave no host key, naming the setting to put right.
std::string TerminalFace::failureText(RelayRoad::Failure failure) {
    using Failure = RelayRoad::Failure;
    switch (failure) {
        case Failure::endpointInvalid: return "QUENDRIFT_DEFAULT_SIGNAL is not an https address";
        case Failure::pinInvalid: return "QUENDRIFT_DEFAULT_SIGNAL_PIN must be 64 lower-case hexadecimal digits";
        case Failure::bearerInvalid:
            return "QUENDRIFT_DEFAULT_SIGNAL_BEARER must be set to 64 lower-case hexadecimal digits";
        case Failure::pinMismatch:
            return "the default server's certificate does not match QUENDRIFT_DEFAULT_SIGNAL_PIN";
        case Failure::certificateRejected:
            return "the default server's certificate is not trusted; set QUENDRIFT_DEFAULT_SIGNAL_PIN to its pin";
        case Failure::accessDenied: return "the default server refused QUENDRIFT_DEFAULT_SIGNAL_BEARER";
        case Failure::redirected: return "the default server redirects elsewhere; check QUENDRIFT_DEFAULT_SIGNAL";
        case Failure::serverError: return "the default server failed with a server error";
        case Failure::rejected: return "the default server refused the request; check QUENDRIFT_DEFAULT_SIGNAL";
        case Failure::invalidReply: return "its answer is not a host key";
        // `none` shares the text for no answer, so a caller gets a readable sentence for every
        // value listed here.
        case Failure::unreachable:
        case Failure::none: break;
    }
    return "the default server did not answer; check QUENDRIFT_DEFAULT_SIGNAL";
}

// The relay's state in one line: the settings decide whether a relay is wanted, the relay host's status
// line says how it fares. The endpoint is shown (a user name or password in it never), the access key never.
std::string TerminalFace::relayLine() const {
    auto host = host_.lock();
    const auto& state = host->published();
    const auto& settings = *state.remoteSettings;
    std::string line = "Signaling relay: ";
    if (!settings.relay) {
        if (settings.automaticRelayOff == true) return line + "off";
        // Each state returns from here. A new one has to as well, because the code after this
        // block reads settings.relay, which is empty in this branch.
        switch (*state.relayProvisioning) {
            case RelayRoad::Provisioning::requesting: return line + "asking the default server for a host key";
            case RelayRoad::Provisioning::waiting: return line + failureText(*state.relayFailure) + "; asking again later";
            case RelayRoad::Provisioning::refused:
                return line + "the default server cannot be used: " + failureText(*state.relayFailure);
            case RelayRoad::Provisioning::idle: return line + "none (no default server)";
        }
    }
    line += escaped(RelayProfile::shownEndpoint(settings.relay->endpoint));
    line += settings.automaticRelay == true ? " (automatic)" : " (your own)";
    const std::string& status = *state.relayStatus;
    line += status.empty() ? " · not valid: no relay host runs" : " · " + escaped(status);
    return line;
}

// Updates print the line when it differs from the last one; "status" passes true to get it
// regardless. The line is remembered in both cases, so the next update does not repeat what
// "status" just showed.
void TerminalFace::showRelay(bool always) {
    auto line = relayLine();
    if (!always && line == shownRelay_) return;
    shownRelay_ = line;
    output_(line + "\n");
}

// One line for each device: its name and main summary, then any additional panels after ";", and
// last what blocks it on this computer after a dash.
void TerminalFace::showReadiness() {
    auto host = host_.lock();
    const auto& devices = *host->published().devices;
    if (devices.empty()) output_("No device is paired.\n");
    for (const auto& device : devices) {
        auto readiness = host->remoteReadiness(device);
        std::string text = "  " + escaped(device.name()) + ": " + escaped(readiness.primarySummary);
        for (const auto& panel : readiness.additionalPanels)
            text += "; " + panel.panel.label() + ": " + escaped(panel.sourceLabel);
        if (readiness.localBlocker) text += " — " + escaped(*readiness.localBlocker);
        output_(text + "\n");
    }
}

std::vector<CaptureSource> TerminalFace::offeredSources() const {
    auto host = host_.lock();
    return host ? host->sourceChoices() : std::vector<CaptureSource>{};
}

// A share question waits for the listing its request started, so that the list shown is the list of
// now; a pairing question needs no list.
void TerminalFace::askApproval() {
    // Moves the question one step according to the current state: a new or vanished request, a
    // pick waiting for its listing, or a question not printed yet. Repeated calls in the same
    // state print nothing, which lets every update() call it.
    auto host = host_.lock();
    const auto& state = host->published();
    const auto& approval = *state.approval;
    const SessionPeer* peer = approval ? approval->peer.get() : nullptr;
    // The peer pointer serves as the question's identity and is compared, not followed, since the
    // peer may be gone by now.
    if (peer != askedPeer_) {
        // The question went without an answer here: answered on the dashboard, or withdrawn.
        if (askedPeer_ && questionShown_ && !peer) {
            // Answers typed here clear askedPeer_ before the decision, so a question that vanishes
            // while it is still set ended elsewhere. A count that has moved since the question was
            // asked means a decision was made; an unchanged count means the request was withdrawn.
            // If another request takes its place at once, neither line is printed.
            const auto& answers = host->answers();
            if (answers.count != answersWhenAsked_)
                output_(answers.lastAllowed ? "Answered on the dashboard: allowed.\n"
                                            : "Answered on the dashboard: refused.\n");
            else
                output_("The request was withdrawn.\n");
        }
        // A new question starts clean: a pick or a source list left from the previous viewer must
        // not apply to this one.
        askedPeer_ = peer;
        answersWhenAsked_ = host->answers().count;
        questionShown_ = false;
        shownSources_.clear();
        pick_.reset();
    }
    if (!approval) return;
    bool listing = *state.refreshingSources;
    if (pick_) {
        // The old list may still name a source that has closed, so the pick waits for the update
        // that follows the listing.
        if (listing) return;
        // settlePick() empties pick_ first, so the call after it cannot come back here and the
        // recursion stops after one level.
        settlePick();
        askApproval();  // a question still up (the source gone, or the decision not taken) is asked again
        return;
    }
    if (questionShown_) return;
    if (approval->isPairing()) {
        questionShown_ = true;
        output_("\n\"" + escaped(approval->name) + "\" asks to pair with this computer. Allow? [y/N] ");
        return;
    }
    if (listing) return;
    questionShown_ = true;
    askShare(*approval);
}

// Prints the sources and keeps that same list, so number N typed later means shownSources_[N - 1]
// even if windows open or close in between.
void TerminalFace::askShare(const Approval& approval) {
    std::string text = "\n\"" + escaped(approval.name) + "\" asks to see this computer";
    if (auto panel = approval.additionalPanel()) text += " on its " + panel->label();
    text += ".\n";
    shownSources_ = offeredSources();
    for (std::size_t i = 0; i < shownSources_.size(); ++i)
        text += "  " + std::to_string(i + 1) + ") " + escaped(label(shownSources_[i])) + "\n";
    text += leftOutLines(*host_.lock()->published().leftOutWindows);
    if (!shownSources_.empty() && approval.peer->abilities().appAudio)
        text += "The viewer takes sound: add \" s\" to include the window's sound (\"y s\", \"2 s\").\n";
    text += shownSources_.empty() ? "Nothing can be shared now. Allow anyway? [y/N] "
                                  : "Share 1? [y/N, or the number of another source] ";
    output_(text);
}

// Windows a person can see that the list does not offer, so that a missing one is not a mystery.
std::string TerminalFace::leftOutLines(const CaptureListing::LeftOut& leftOut) {
    // Gives "1 window" or "2 windows"; a count of zero prints no line.
    auto windows = [](int n) { return std::to_string(n) + (n == 1 ? " window" : " windows"); };
    std::string text;
    if (leftOut.withoutOwner > 0)
        text += "  (" + windows(leftOut.withoutOwner) +
                " left out: no process could be found that owns them, so they cannot be shared)\n";
    if (leftOut.tooSmall > 0)
        text += "  (" + windows(leftOut.tooSmall) + " left out: smaller than 120 × 80 points)\n";
    return text;
}

// The picked source is shared only while a listing made after the answer still offers it as the same
// source, and the coordinator finds it so now; otherwise the person is told and asked again with the
// list of now.
void TerminalFace::settlePick() {
    // Runs with pick_ set and no listing under way. It ends either with a decision or with
    // questionShown_ cleared, which makes askApproval() print the question again.
    auto host = host_.lock();
    CaptureSource picked = *std::exchange(pick_, std::nullopt);
    auto current = offeredSources();
    // The position in the list plays no part: a picked window that was second and is now fifth is
    // still found.
    auto same = [&](const CaptureSource& source) {
        return source.sameAs(picked) && host->sources().selected(source.id()).has_value();
    };
    auto found = std::find_if(current.begin(), current.end(), same);
    if (found == current.end()) {
        // A failed listing also leaves the source missing, so its error is shown instead of a
        // claim that the source has gone.
        const auto& error = *host->published().sourceListingError;
        output_(error ? "The sources cannot be listed now: " + escaped(*error) + "\n"
                      : escaped(label(picked)) + " is no longer there to share. Pick again.\n");
        questionShown_ = false;
        return;
    }
    // The selection comes before the sound approvals are read and the decision is taken, so that
    // both concern the picked source.
    host->sources().select(found->id());
    auto sound = Host::Decision::Sound::none;
    // The application's own sound is preferred, then the system's. When neither is available the
    // share still goes ahead, and the person is told it is silent. The exchange clears the wish so
    // that it cannot carry over to another share.
    if (std::exchange(pickWithSound_, false)) {
        if (host->soundApprovals().appAudioApprovalName())
            sound = Host::Decision::Sound::application;
        else if (host->soundApprovals().systemAudioApprovalAvailable())
            sound = Host::Decision::Sound::system;
        else
            output_("That source brings no sound the viewer can take; it is shared without sound.\n");
    }
    output_(sound == Host::Decision::Sound::none ? "Allowed.\n" : "Allowed with sound.\n");
    askedPeer_ = nullptr;  // answered: a question still up after the decision is asked again
    // Comes after askedPeer_ is cleared; otherwise the next look would see a counted answer and
    // report it as given on the dashboard.
    host->decide({.allow = true, .sound = sound});
}

std::string TerminalFace::label(const CaptureSource& source) const {
    return source.label([this](std::uint32_t id) -> std::optional<std::string> {
        auto display = displays_->display(id);
        // An empty name counts as no name, leaving the label to the source's own fallback.
        if (!display || display->name.empty()) return std::nullopt;
        return display->name;
    });
}

// A question the face has taken up comes before every command, so "stop" typed at a prompt is an
// answer and refuses the request. An approval the face has not looked at yet does not count: a "y"
// typed just before its question appears is handled as a command.
void TerminalFace::line(const std::string& text) {
    auto host = host_.lock();
    if (!host) return;
    std::string typed = lowered(text);
    if (askedPeer_ && host->published().approval->has_value()) {
        // A line typed before the question is printed, or while a pick waits for its listing, is
        // dropped and not kept for later.
        if (questionShown_ && !pick_)
            answer(typed);
        else
            output_("A moment: the sources are being listed.\n");
        return;
    }
    if (typed.empty() || typed == "p") {
        host->localNetwork().createTicket();
        // Shows the new link at once, without waiting for the posted update; that one then finds
        // the same code and stays silent.
        update();
        return;
    }
    if (typed == "stop") {
        host->stopSharing(false);
        return;
    }
    if (guestCommand(*host, typed)) return;
    if (typed == "status") {
        showRelay(true);
        showReadiness();
        return;
    }
    if (typed == "devices") {
        showDevices();
        return;
    }
    // Matches by prefix, so "remove 2" and "remove2" both pass on "2". A bare "remove" passes an
    // empty text, which removeDevice() answers with a hint.
    if (typed.rfind("remove", 0) == 0) {
        removeDevice(lowered(typed.substr(6)));
        return;
    }
    if (typed == "relay off" || typed == "relay default") {
        if (typed == "relay off")
            host->relay().setRelay(std::nullopt);
        else
            host->relay().useDefaultRelay();
        update();
        return;
    }
    // Asked last, so the commands above win over the window memory's. It is optional, and without
    // it the line falls through to the help text.
    if (windowMemory_ && windowMemory_->line(typed)) return;
    output_("Type Enter for a new pairing code, \"status\" for the relay and the devices' readiness, \"devices\" "
            "for the registered devices, \"remove N\" to remove device N of that list, \"relay off\" "
            "or \"relay default\", \"guest\", \"guest approve\", \"guest freeze\" or \"guest stop\" for a browser guest, "
            "\"stop\" to end the share, or " +
            std::string(TerminalWindowMemory::help()) + ".\n");
}

// Returns true when the line was a guest command, even if it could not be carried out, so that
// line() does not go on to print the help text.
bool TerminalFace::guestCommand(Host& host, const std::string& typed) {
    if (typed == "guest") {
        guestInvitePending_ = true;
        host.browserBridge().preview(WorkspacePanel::primary);
        // Whether the preview could start is read from the published scope; without one the
        // pending invitation is taken back at once.
        if (!host.published().browserScope->has_value()) {
            guestInvitePending_ = false;
            output_("No browser guest can watch now: share a screen with a paired viewer first.\n");
            return true;
        }
        output_("Preparing a browser guest's invitation for " + escaped(host.published().browserScope->value().name) +
                ".\n");
        // A preview picture may already be there, in which case this look makes the invitation
        // straight away.
        update();
        return true;
    }
    if (typed == "guest approve") {
        host.browserBridge().approve();
        return true;
    }
    if (typed == "guest freeze") {
        host.browserBridge().toggleFreeze();
        return true;
    }
    if (typed == "guest stop") {
        // Without this, a preview picture arriving later would still send out an invitation after
        // the person had said stop.
        guestInvitePending_ = false;
        host.browserBridge().end();
        return true;
    }
    return false;
}

// Has three parts: turning a pending "guest" into an invitation, following the current share
// object, and printing what changed in it.
void TerminalFace::showGuest(Host& host) {
    const auto& state = host.published();
    if (guestInvitePending_ && !*state.browserShare) {
        if (!state.browserScope->has_value()) {
            guestInvitePending_ = false;  // the preview ended before its first picture
        } else if (*state.browserPreview) {
            // Cleared before inviting, so one "guest" command leads to one invitation however many
            // pictures follow.
            guestInvitePending_ = false;
            host.browserBridge().invite();
        }
    }
    std::shared_ptr<BrowserShare> share = *state.browserShare;
    // A different share object starts with nothing shown, so its status and link are printed even
    // when they equal the previous share's. The pointer is kept for comparison; the old
    // subscription is dropped before a new one is made.
    if (share.get() != followedShare_) {
        followedShare_ = share.get();
        shownGuestStatus_.reset();
        shownGuestInvite_.reset();
        shownGuestName_.reset();
        shareChanges_ = {};
        if (share) {
            std::weak_ptr<TerminalFace> weak = weak_from_this();
            // The share reports its own changes, which need not reach the Host's observers. Each
            // one posts an update, and extra updates print nothing new.
            shareChanges_ = share->observe([weak, &queue = queue_] {
                queue.post([weak] {
                    if (auto face = weak.lock()) face->update();
                });
            });
        }
    }
    if (share) {
        const auto& published = share->published();
        if (*published.status != shownGuestStatus_) {
            shownGuestStatus_ = *published.status;
            output_("Browser guest: " + *published.status + "\n");
        }
        if (*published.invite && *published.invite != shownGuestInvite_) {
            output_("Browser guest's invitation: " + **published.invite + "\n");
        }
        // An invitation that is withdrawn is recorded as empty, so the same link coming back is
        // printed again.
        shownGuestInvite_ = *published.invite;
        // A name that appears before the share is live means someone is waiting for approval. Once
        // live, the name is recorded without a prompt.
        if (*published.guestName && *published.guestName != shownGuestName_ && !*published.live) {
            output_("Browser guest " + escaped(**published.guestName) +
                    " asks to watch. Type \"guest approve\" to let them in, \"guest stop\" to end.\n");
        }
        shownGuestName_ = *published.guestName;
    }
    // Starts from 0, so the first line comes with the first mark, and clearing them prints 0.
    if (state.browserMarks->size() != shownMarks_) {
        shownMarks_ = state.browserMarks->size();
        output_("Browser guest marks: " + std::to_string(shownMarks_) + "\n");
    }
}

// The registered devices, numbered; "remove N" takes the device as this list showed it, so that a
// device paired or removed meanwhile never shifts the number onto another one.
void TerminalFace::showDevices() {
    auto host = host_.lock();
    const auto& devices = *host->published().devices;
    // Emptied before the check below, so that after "No device is registered." an old number no
    // longer points at anything.
    listedDevices_.clear();
    if (devices.empty()) {
        output_("No device is registered.\n");
        return;
    }
    std::string text = "Registered devices:\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        listedDevices_.push_back(devices[i].id());
        text += "  " + std::to_string(i + 1) + ") " + escaped(devices[i].name()) + " (" + escaped(devices[i].id()) + ")" +
                (devices[i].neverConnected ? " · never connected" : "") + "\n";
    }
    output_(text + "Type \"remove N\" to remove one.\n");
}

void TerminalFace::removeDevice(const std::string& typed) {
    auto host = host_.lock();
    auto number = sourceNumber(typed);
    // The number is checked against the printed list, not the current devices, so "remove 1"
    // before any "devices" is turned down.
    if (!number || *number < 1 || *number > listedDevices_.size()) {
        output_("There is no device " + escaped(typed) + " in the list. Type \"devices\" for the list.\n");
        return;
    }
    const auto& devices = *host->published().devices;
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const RegisteredDevice& device) { return device.id() == listedDevices_[*number - 1]; });
    if (found == devices.end()) {
        output_("That device is no longer registered.\n");
        return;
    }
    // Copied, because removal may change the published list that `found` points into, and the name
    // is still needed for the last line.
    RegisteredDevice device = *found;
    host->remove(device);
    listedDevices_.erase(listedDevices_.begin() + std::ptrdiff_t(*number - 1));
    output_("Removed \"" + escaped(device.name()) + "\". Type \"devices\" for the list.\n");
}

// The dashboard's prompt: allow with the picked source, or deny. A source is picked from the list the
// question showed and checked against a listing made now, before the share is allowed.
void TerminalFace::answer(const std::string& answered) {
    // line() calls this with a question on screen and an approval present, which is why the
    // approval is read unchecked.
    auto host = host_.lock();
    bool pairing = (*host->published().approval)->isPairing();
    // A share's answer may end in " s": with the sound of what is shared.
    std::string typed = answered;
    bool withSound = false;
    // "2 s" becomes "2" with sound. In a pairing question the ending is left in place, so "y s" is
    // not a yes and refuses.
    if (!pairing && typed.size() > 2 && typed.ends_with(" s")) {
        withSound = true;
        typed = lowered(typed.substr(0, typed.size() - 2));
    }
    std::optional<std::size_t> number = sourceNumber(typed);
    // A number allows a share but not a pairing, where "1" refuses. Anything unrecognised, an
    // empty line included, refuses as well.
    bool allow = typed == "y" || typed == "yes" || (!pairing && number);
    if (allow && !pairing) {
        // A plain "y" means source 1, as the prompt offers. With three sources listed, "0" and "4"
        // are turned down and the question stays open for another answer.
        std::size_t index = number.value_or(1);
        if (index < 1 || index > shownSources_.size()) {
            output_("There is no source " + std::to_string(index) + ". Answer again: ");
            return;
        }
        // Nothing is allowed yet. For "2 s" the second listed source is stored with the wish for
        // sound, a fresh listing is requested, and askApproval() settles the pick once that
        // listing is done.
        pick_ = shownSources_[index - 1];
        pickWithSound_ = withSound;
        host->sources().refresh(true);
        update();
        return;
    }
    // Reached by pairing answers and by refusals of either kind; an allowed share leaves through
    // settlePick() instead.
    output_(allow ? "Allowed.\n" : "Refused.\n");
    askedPeer_ = nullptr;  // answered: a question still up after the decision is asked again
    host->decide({.allow = allow});
    update();
}

}  // namespace quendrift
