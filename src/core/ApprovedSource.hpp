#pragma once

#include "core/DisplayMirroring.hpp"
#include "core/JsonCoding.hpp"
#include "platform/DisplaySystem.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quendrift {

// The remembered identity of a source that the user approved for a device: a display (its UUID and its
// mirroring role at approval) or an application window (its id, owner process, owner launch date and
// title), with the label the user saw. A later source counts as the approved one only while it is still
// the same in every one of these respects.
struct ApprovedSource {
    std::optional<std::string> displayUUID;
    std::optional<DisplayMirroring> displayMirroring;
    std::optional<std::uint32_t> windowID;
    std::optional<std::int32_t> ownerPID;
    std::optional<double> ownerLaunch;  // seconds since 2001-01-01 00:00:00 UTC
    std::optional<std::string> title;
    std::string label;

    // A shareable source as approval sees it. The capture layer's source converts to one of these.
    struct DisplayCandidate {
        platform::DisplayID displayID = platform::nullDisplay;
        std::string label;
    };
    struct WindowCandidate {
        std::uint32_t windowID = 0;
        std::optional<std::int32_t> ownerPID;  // absent when the window has no owning application
        std::optional<std::string> title;
        std::string label;
    };
    using Candidate = std::variant<DisplayCandidate, WindowCandidate>;

    // What approving and matching ask of the system.
    struct Context {
        const platform::DisplaySystem& displays;
        const DisplayMirroring::OwnedMirrorSource& ownedMirror;
        // The launch date of the running application with this process id; nullopt when no application
        // runs under it or it has no launch date.
        std::function<std::optional<double>(std::int32_t pid)> launchDate;
    };

    // The display's UUID text as the system gives it; nullopt when it knows none.
    static std::optional<std::string> uuid(platform::DisplayID display, const platform::DisplaySystem& system);

    // The approval to remember for a source; nullopt when the source cannot be recognised later: a
    // display without UUID or readable role, or a window without owner, running owner with a launch date,
    // or non-empty title.
    static std::optional<ApprovedSource> make(const Candidate& source, const Context& context);

    // Whether `source` is the approved one now. A display approval never matches a window and a window
    // approval never matches a display; a display approval without a mirroring role never matches.
    bool matches(const Candidate& source, const Context& context) const;

    // A display approval stored without its mirroring role: unusable until the user approves again.
    bool needsDisplayReapproval() const { return displayUUID && !displayMirroring; }

    Json json() const;
    static ApprovedSource fromJson(const Json& value, const std::string& path);

    bool operator==(const ApprovedSource&) const = default;
};

}  // namespace quendrift
