#pragma once

namespace quendrift::platform {

// The two permissions the agent needs of the system: screen recording (to capture displays and
// windows) and accessibility (to post the viewer's input and to read and move other applications'
// windows). An X server has nothing to ask them of: it allows them or it does not, and the coordinator
// reads them again while one is missing. Main queue.
class Permissions {
public:
    virtual ~Permissions() = default;

    // Whether the agent may record the screen now. Never prompts.
    virtual bool screenRecordingAllowed() const = 0;
    // Whether the agent may post input events and read other applications' windows now. Never prompts.
    virtual bool accessibilityTrusted() const = 0;
};

}  // namespace quendrift::platform
