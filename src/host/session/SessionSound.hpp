#pragma once

#include "core/Uuid.hpp"
#include "host/sound/AppAudioScope.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace quendrift {

// One session's sound: the scope the user allowed it (and whether that came from a remembered
// approval), whether its viewer listens now and under which stream epoch, the LAN packet being
// written, the WebRTC packets' numbering, and whether this computer can give sound at all. The
// decisions about it are AppAudioRoad's. Main queue only.
class SessionSound {
public:
    // ---- What the user allowed ---------------------------------------------------------------------
    const std::optional<AppAudioScope>& scope() const { return scope_; }
    bool allowed() const { return scope_.has_value(); }
    bool systemWide() const { return scope_ && std::holds_alternative<AppAudioScope::System>(scope_->value); }
    // The scope this share starts with: the one asked for at its start, else the device's remembered
    // one, which the share then counts as using.
    void allowAtStart(std::optional<AppAudioScope> asked, const std::optional<AppAudioScope>& remembered) {
        scope_ = asked ? std::move(asked) : remembered;
        usesRemembered_ = remembered && remembered == scope_;
    }
    void allow(AppAudioScope scope, bool remembered = false) {
        scope_ = std::move(scope);
        usesRemembered_ = remembered;
    }
    bool usesRemembered() const { return usesRemembered_; }
    // The sound is switched off: no scope, nothing listening.
    void switchOff() {
        scope_.reset();
        usesRemembered_ = false;
        stopListening();
    }

    // ---- Listening ---------------------------------------------------------------------------------
    bool listening() const { return listening_; }
    // The stream epoch a WebRTC viewer named; none for a LAN viewer.
    const std::optional<Uuid>& epoch() const { return epoch_; }
    void listen(std::optional<Uuid> epoch) {
        epoch_ = std::move(epoch);
        listening_ = true;
    }
    void stopListening() {
        listening_ = false;
        epoch_.reset();
    }
    // Whether a listen request of a viewer whose panels' sound is independent, numbered `revision`, is
    // newer than the last one taken (kept on the first panel's session for every panel); it is then.
    bool takeListenRevision(std::int64_t revision) {
        if (revision <= listenRevision_) return false;
        listenRevision_ = revision;
        return true;
    }
    std::int64_t listenRevision() const { return listenRevision_; }
    // The number of the next WebRTC sound packet (from 1, wrapping).
    std::uint64_t nextSequence() { return ++sequence_; }

    // ---- The LAN write -----------------------------------------------------------------------------
    bool writing() const { return writing_; }
    void writeStarted() { writing_ = true; }
    void writeCompleted() { writing_ = false; }

    // ---- This computer -----------------------------------------------------------------------------
    // This computer cannot give the session's sound (no sound server, its stream lost): a viewer that
    // asks to listen is told the sound is off.
    bool unavailable() const { return unavailable_; }
    void markUnavailable() { unavailable_ = true; }

private:
    std::optional<AppAudioScope> scope_;
    bool usesRemembered_ = false;
    bool listening_ = false;
    bool writing_ = false;
    bool unavailable_ = false;
    std::optional<Uuid> epoch_;
    std::uint64_t sequence_ = 0;
    std::int64_t listenRevision_ = 0;
};

}  // namespace quendrift
