#pragma once

#include "core/JsonCoding.hpp"
#include "core/Uuid.hpp"

#include <limits>
#include <optional>
#include <string>

namespace quendrift {

// Whether one session's video goes out, and the "ready" message a viewer that asks again is answered
// with: the first one of the current capture, kept with that capture's revision, and when it was last
// replayed. Main queue only.
class SessionReadiness {
public:
    struct Ready {
        Uuid captureRevision;
        Json message;
    };

    // ---- Publishing --------------------------------------------------------------------------------
    // The capture has announced itself and its video goes out.
    bool publishing() const { return publishing_; }
    void startPublishing() { publishing_ = true; }
    void stopPublishing() { publishing_ = false; }

    // ---- The cached "ready" ------------------------------------------------------------------------
    const std::optional<Ready>& ready() const { return ready_; }
    // The capture `revision` announced itself with `message`: kept unless that capture's first one is.
    void cacheReady(const Uuid& revision, const Json& message);
    // A field that no longer holds leaves the cached message.
    void forgetReadyField(const std::string& key) {
        if (ready_) ready_->message.erase(key);
    }
    // Whether a replay of the cached message may go out at `now`, `spacing` after the last one; it then
    // counts as sent.
    bool takeReplay(double now, double spacing);

private:
    bool publishing_ = false;
    std::optional<Ready> ready_;
    double lastReplay_ = -std::numeric_limits<double>::infinity();
};

// Whether one session's viewer is still there: its last ping (or the start of its capture), and
// whether it said it can take the owner's call. Main queue only.
class SessionLiveness {
public:
    explicit SessionLiveness(double now) : lastSignal_(now) {}

    double lastSignal() const { return lastSignal_; }
    void signalled(double now) { lastSignal_ = now; }
    // Nothing was heard for longer than `timeout`.
    bool silentFor(double timeout, double now) const { return now - lastSignal_ > timeout; }

    bool ownerCallSupported() const { return ownerCallSupported_; }
    void noteOwnerCall(bool supported) { ownerCallSupported_ = supported; }

private:
    double lastSignal_;
    bool ownerCallSupported_ = false;
};

}  // namespace quendrift
