#pragma once

#include "platform/Task.hpp"
#include "transport/SessionPeer.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quendrift {

// The share that starts without a prompt and has not begun yet: at most one at a time, tied to the
// viewer connection that asked. While it stands, further requests are busy and anything its viewer
// sends closes it. A virtual-display start may run for it; that start is cancelled as soon as the
// starting share goes to another viewer or away. Main queue only.
class ShareStart {
public:
    struct Starting {
        std::shared_ptr<SessionPeer> peer;
        std::string deviceID;
    };

    const std::optional<Starting>& current() const { return current_; }
    explicit operator bool() const { return current_.has_value(); }
    // Whether the starting share is `peer`'s.
    bool belongsTo(const std::shared_ptr<SessionPeer>& peer) const { return current_ && current_->peer == peer; }

    // Replaces the starting share; a replacement with another peer, or none, cancels a running
    // virtual-display start.
    void replace(std::optional<Starting> starting);
    // Ends the starting share and hands it back (to be told why).
    std::optional<Starting> take();

    // The virtual-display start that runs for the starting share; empty when none runs.
    TaskHandle<void>& virtualDisplay() { return virtualDisplay_; }

    // Held by a start while it runs: when the start leaves, by any path, the starting share ends if it
    // is still this start's viewer's.
    class Lease {
    public:
        Lease(ShareStart& owner, std::shared_ptr<SessionPeer> peer) : owner_(owner), peer_(std::move(peer)) {}
        ~Lease() {
            if (owner_.belongsTo(peer_)) owner_.replace(std::nullopt);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

    private:
        ShareStart& owner_;
        std::shared_ptr<SessionPeer> peer_;
    };

private:
    std::optional<Starting> current_;
    TaskHandle<void> virtualDisplay_;
};

}  // namespace quendrift
