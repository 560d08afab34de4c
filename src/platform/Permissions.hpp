#pragma once

namespace quendrift::platform {

// The two permissions the agent needs of the system: screen recording (to capture displays and
// windows) and accessibility (to post the viewer's input and to read and move other applications'
// windows). Main queue.
class Permissions {
public:
    virtual ~Permissions() = default;

    // Whether the agent may record the screen now. Never prompts.
    virtual bool screenRecordingAllowed() const = 0;
    // Whether the agent may post input events and read other applications' windows now. Never prompts.
    virtual bool accessibilityTrusted() const = 0;

    // Asks for screen-recording access; the system may show its own prompt. Answers whether access is
    // granted at the moment of the answer.
    virtual bool requestScreenRecording() = 0;
    // Asks the system to prompt the user for accessibility; answers whether the agent is trusted now.
    virtual bool requestAccessibility() = 0;
};

}  // namespace quendrift::platform
