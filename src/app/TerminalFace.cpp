#include "app/TerminalFace.hpp"

#include "host/relay/RelayRoad.hpp"
#include "input/RemoteInput.hpp"
#include "platform/QrCode.hpp"
#include "platform/Utf8.hpp"

#include <algorithm>
#include <cctype>

namespace quendrift {

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    auto first = text.find_first_not_of(" \t");
    auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::optional<std::size_t> sourceNumber(const std::string& text) {
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    return std::size_t(std::stoul(text));
}

}  // namespace

std::string TerminalFace::escaped(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        auto lead = static_cast<unsigned char>(text[0]);
        std::size_t length = utf8::sequenceLength(text);
        if (length == 0 || lead < 0x20 || lead == 0x7F) {
            result += "\\x";
            result += digits[lead >> 4];
            result += digits[lead & 15];
            text.remove_prefix(1);
            continue;
        }
        auto second = length == 2 ? static_cast<unsigned char>(text[1]) : 0;
        if (lead == 0xC2 && second >= 0x80 && second <= 0x9F) {  // C1 controls, U+0080 to U+009F
            result += "\\u00";
            result += digits[second >> 4];
            result += digits[second & 15];
        } else {
            result.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return result;
}

std::shared_ptr<TerminalFace> TerminalFace::make(MainQueue& queue, std::shared_ptr<Host> host,
                                                 std::shared_ptr<const platform::DisplaySystem> displays, Output output,
                                                 bool qrCodes) {
    std::shared_ptr<TerminalFace> face(
        new TerminalFace(queue, std::move(host), std::move(displays), std::move(output), qrCodes));
    face->observe();
    face->update();
    return face;
}

TerminalFace::TerminalFace(MainQueue& queue, std::shared_ptr<Host> host,
                           std::shared_ptr<const platform::DisplaySystem> displays, Output output, bool qrCodes)
    : queue_(queue), host_(host), displays_(std::move(displays)), output_(std::move(output)), qrCodes_(qrCodes) {}

// The Host announces a change before it happens: the face looks once the queue has moved on.
void TerminalFace::observe() {
    auto host = host_.lock();
    if (!host) return;
    std::weak_ptr<TerminalFace> weak = weak_from_this();
    changes_ = host->observeChanges([weak, &queue = queue_] {
        auto self = weak.lock();
        if (!self || self->updatePosted_) return;
        self->updatePosted_ = true;
        queue.post([weak] {
            if (auto face = weak.lock()) {
                face->updatePosted_ = false;
                face->update();
            }
        });
    });
}

void TerminalFace::update() {
    auto host = host_.lock();
    if (!host) return;
    const auto& state = host->published();
    if (*state.listening && !firstTicketMade_) {
        firstTicketMade_ = true;
        host->createTicket();
    }
    showTicket();
    askApproval();
    showRelay(false);

    const std::string& notice = *state.notice;
    if (!notice.empty() && notice != shownNotice_.value_or("")) output_("Notice: " + escaped(notice) + "\n");
    shownNotice_ = notice;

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

void TerminalFace::showTicket() {
    auto host = host_.lock();
    const auto& ticket = *host->published().ticket;
    std::optional<std::string> code;
    if (ticket) code = ticket->code;
    if (code == shownTicket_) return;
    bool hadOne = shownTicket_.has_value();
    shownTicket_ = code;
    if (!ticket) {
        if (hadOne) output_("The pairing code is no longer valid. Press Enter for a new one.\n");
        return;
    }
    std::string text = "\nPair a viewer with this link (valid for 2 minutes):\n  " + ticket->uri + "\n";
    if (qrCodes_)
        if (auto qr = platform::QrCode::encode(ticket->uri)) text += qr->terminalText();
    text += "With the test viewer: build/tools/quendrift-test-viewer pair '" + ticket->uri + "'\n";
    output_(text);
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
        switch (*state.relayProvisioning) {
            case RelayRoad::Provisioning::requesting: return line + "asking the default server for a host key";
            case RelayRoad::Provisioning::waiting: return line + "the default server did not answer; asking again later";
            case RelayRoad::Provisioning::refused: return line + "the default server cannot be used";
            case RelayRoad::Provisioning::idle: return line + "none (no default server)";
        }
    }
    line += escaped(RelayProfile::shownEndpoint(settings.relay->endpoint));
    line += settings.automaticRelay == true ? " (automatic)" : " (your own)";
    const std::string& status = *state.relayStatus;
    line += status.empty() ? " · not valid: no relay host runs" : " · " + escaped(status);
    return line;
}

void TerminalFace::showRelay(bool always) {
    auto line = relayLine();
    if (!always && line == shownRelay_) return;
    shownRelay_ = line;
    output_(line + "\n");
}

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
    auto host = host_.lock();
    const auto& state = host->published();
    const auto& approval = *state.approval;
    const SessionPeer* peer = approval ? approval->peer.get() : nullptr;
    if (peer != askedPeer_) {
        if (askedPeer_ && questionShown_ && !peer) output_("The request was withdrawn.\n");
        askedPeer_ = peer;
        questionShown_ = false;
        shownSources_.clear();
        pick_.reset();
    }
    if (!approval) return;
    bool listing = *state.refreshingSources;
    if (pick_) {
        if (listing) return;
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

void TerminalFace::askShare(const Approval& approval) {
    std::string text = "\n\"" + escaped(approval.name) + "\" asks to see this computer";
    if (auto panel = approval.additionalPanel()) text += " on its " + panel->label();
    text += ".\n";
    shownSources_ = offeredSources();
    for (std::size_t i = 0; i < shownSources_.size(); ++i)
        text += "  " + std::to_string(i + 1) + ") " + escaped(label(shownSources_[i])) + "\n";
    text += shownSources_.empty() ? "Nothing can be shared now. Allow anyway? [y/N] "
                                  : "Share 1? [y/N, or the number of another source] ";
    output_(text);
}

// The picked source is shared only while a listing made after the answer still offers it as the same
// source; otherwise the person is told and asked again with the list of now.
void TerminalFace::settlePick() {
    auto host = host_.lock();
    CaptureSource picked = *std::exchange(pick_, std::nullopt);
    auto current = offeredSources();
    auto same = [&](const CaptureSource& source) {
        if (source.id() != picked.id()) return false;
        const auto* was = picked.window();
        const auto* now = source.window();
        if (!was || !now || !was->owningApplication || !now->owningApplication) return true;
        return was->owningApplication->processID == now->owningApplication->processID;
    };
    auto found = std::find_if(current.begin(), current.end(), same);
    if (found == current.end()) {
        const auto& error = *host->published().sourceListingError;
        output_(error ? "The sources cannot be listed now: " + escaped(*error) + "\n"
                      : escaped(label(picked)) + " is no longer there to share. Pick again.\n");
        questionShown_ = false;
        return;
    }
    host->selectSource(found->id());
    output_("Allowed.\n");
    askedPeer_ = nullptr;  // answered: a question still up after the decision is asked again
    host->decide({.allow = true});
}

std::string TerminalFace::label(const CaptureSource& source) const {
    return source.label([this](std::uint32_t id) -> std::optional<std::string> {
        auto display = displays_->display(id);
        if (!display || display->name.empty()) return std::nullopt;
        return display->name;
    });
}

void TerminalFace::line(const std::string& text) {
    auto host = host_.lock();
    if (!host) return;
    std::string typed = lowered(text);
    if (askedPeer_ && host->published().approval->has_value()) {
        if (questionShown_ && !pick_)
            answer(typed);
        else
            output_("A moment: the sources are being listed.\n");
        return;
    }
    if (typed.empty() || typed == "p") {
        host->createTicket();
        update();
        return;
    }
    if (typed == "stop") {
        host->stopSharing(false);
        return;
    }
    if (typed == "status") {
        showRelay(true);
        showReadiness();
        return;
    }
    if (typed == "relay off" || typed == "relay default") {
        if (typed == "relay off")
            host->setRelay(std::nullopt);
        else
            host->useDefaultRelay();
        update();
        return;
    }
    output_("Type Enter for a new pairing code, \"status\" for the relay and the devices' readiness, \"relay off\" "
            "or \"relay default\", or \"stop\" to end the share.\n");
}

// The dashboard's prompt: allow with the picked source, or deny. A source is picked from the list the
// question showed and checked against a listing made now, before the share is allowed.
void TerminalFace::answer(const std::string& typed) {
    auto host = host_.lock();
    bool pairing = (*host->published().approval)->isPairing();
    std::optional<std::size_t> number = sourceNumber(typed);
    bool allow = typed == "y" || typed == "yes" || (!pairing && number);
    if (allow && !pairing) {
        std::size_t index = number.value_or(1);
        if (index < 1 || index > shownSources_.size()) {
            output_("There is no source " + std::to_string(index) + ". Answer again: ");
            return;
        }
        pick_ = shownSources_[index - 1];
        host->refreshSources(true);
        update();
        return;
    }
    output_(allow ? "Allowed.\n" : "Refused.\n");
    askedPeer_ = nullptr;  // answered: a question still up after the decision is asked again
    host->decide({.allow = allow});
    update();
}

}  // namespace quendrift
