#pragma once

#include "platform/Permissions.hpp"

namespace quendrift::sim {

// The simulated computer's two permissions. Tests grant and revoke them, and decide what the user does
// when the system prompts: grant, or decline (the default). Main queue.
class SimPermissions final : public platform::Permissions {
public:
    SimPermissions(bool screenRecording = true, bool accessibility = true)
        : screenRecording_(screenRecording), accessibility_(accessibility) {}

    void setScreenRecording(bool allowed) { screenRecording_ = allowed; }
    void setAccessibility(bool trusted) { accessibility_ = trusted; }
    // What the user answers to the next prompts.
    void grantWhenPrompted(bool grant) { grantOnPrompt_ = grant; }

    int screenRecordingPrompts() const { return screenRecordingPrompts_; }
    int accessibilityPrompts() const { return accessibilityPrompts_; }

    bool screenRecordingAllowed() const override { return screenRecording_; }
    bool accessibilityTrusted() const override { return accessibility_; }

    // A permission already given is answered without a prompt.
    bool requestScreenRecording() override {
        if (!screenRecording_) {
            ++screenRecordingPrompts_;
            screenRecording_ = grantOnPrompt_;
        }
        return screenRecording_;
    }
    bool requestAccessibility() override {
        if (!accessibility_) {
            ++accessibilityPrompts_;
            accessibility_ = grantOnPrompt_;
        }
        return accessibility_;
    }

private:
    bool screenRecording_;
    bool accessibility_;
    bool grantOnPrompt_ = false;
    int screenRecordingPrompts_ = 0;
    int accessibilityPrompts_ = 0;
};

}  // namespace quendrift::sim
