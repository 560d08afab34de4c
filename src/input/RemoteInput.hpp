#pragma once

#include "capture/CaptureSource.hpp"
#include "core/DisplayMirroring.hpp"
#include "core/RemoteInputTypes.hpp"
#include "platform/DisplaySystem.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace quendrift {

// One session's remote input: the viewer's pointer, keys, scroll and gestures turned into events on the
// shared display or window. Its display mapping lives in the core so that the coordinator can keep it
// with approvals. So far it holds what the coordinator reads: the source it is bound to and, for a
// display, the mapping stored when the session started; the input road adds the event handling.
class RemoteInput : public RemoteInputTypes {
public:
    RemoteInput(CaptureSource source, std::optional<DisplayMapping> displayMapping)
        : source_(std::move(source)), displayMapping_(std::move(displayMapping)) {}

    const CaptureSource& source() const { return source_; }
    const std::optional<DisplayMapping>& displayMapping() const { return displayMapping_; }

    // The UUID of the stored mapping; absent for a window or when no mapping is stored.
    std::optional<std::string> displayUUID() const {
        if (!displayMapping_) return std::nullopt;
        return displayMapping_->uuid;
    }

    // Whether the stored mapping still describes the display: always for a window and for the display
    // the agent itself made a mirror source; otherwise only when a fresh reading equals it.
    bool sourceIsCurrent(const platform::DisplaySystem& displays,
                         const DisplayMirroring::OwnedMirrorSource& ownedMirror) const {
        auto display = source_.displayID();
        if (!display) return true;
        if (!displayMapping_) return false;
        if (ownedMirror.get() == *display) return true;
        return DisplayMapping::read(*display, displays, ownedMirror) == displayMapping_;
    }

    // Called when a key needs a keyboard input source that the computer has not enabled; the argument
    // says whether the viewer can recover by choosing another input language.
    std::function<void(bool recoverable)> onInputSourceUnavailable;

private:
    CaptureSource source_;
    std::optional<DisplayMapping> displayMapping_;
};

}  // namespace quendrift
