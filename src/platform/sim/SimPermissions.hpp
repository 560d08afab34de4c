#pragma once

#include "platform/Permissions.hpp"

namespace quendrift::sim {

// The simulated computer's two permissions. Tests grant and revoke them. Main queue.
class SimPermissions final : public platform::Permissions {
public:
    SimPermissions(bool screenRecording = true, bool accessibility = true)
        : screenRecording_(screenRecording), accessibility_(accessibility) {}

    void setScreenRecording(bool allowed) { screenRecording_ = allowed; }
    void setAccessibility(bool trusted) { accessibility_ = trusted; }

    bool screenRecordingAllowed() const override { return screenRecording_; }
    bool accessibilityTrusted() const override { return accessibility_; }

private:
    bool screenRecording_;
    bool accessibility_;
};

}  // namespace quendrift::sim
