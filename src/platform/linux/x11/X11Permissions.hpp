#pragma once

#include "platform/Permissions.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <memory>

namespace quendrift::platform::x11 {

// Screen recording on X11 has no prompt: it is allowed exactly when the server lets the agent read the
// root window's pixels (a server under an access policy, or one that went away, refuses). Accessibility (input synthesis, other applications' windows) has no X11 layer yet:
// it is answered by `accessibility`, the simulated computer's.
class X11Permissions final : public Permissions {
public:
    X11Permissions(std::shared_ptr<XcbConnection> connection, std::shared_ptr<Permissions> accessibility)
        : x_(std::move(connection)), accessibility_(std::move(accessibility)) {}

    bool screenRecordingAllowed() const override;
    bool accessibilityTrusted() const override { return accessibility_->accessibilityTrusted(); }

private:
    std::shared_ptr<XcbConnection> x_;
    std::shared_ptr<Permissions> accessibility_;
};

}  // namespace quendrift::platform::x11
