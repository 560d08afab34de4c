/*
 * Turns a chosen source into a record that can be stored as JSON, and later decides whether a live
 * source is still the same one. Approving and matching put the same questions to the Context, so
 * both sides of a comparison are obtained in the same way. Nothing is cached between calls, so an
 * answer holds only for the moment it was given.
 */
#include "core/ApprovedSource.hpp"

namespace quendrift {

std::optional<std::string> ApprovedSource::uuid(platform::DisplayID display, const platform::DisplaySystem& system) {
    auto state = system.display(display);
    if (!state) return std::nullopt;
    return state->uuid;
}

std::optional<ApprovedSource> ApprovedSource::make(const Candidate& source, const Context& context) {
    ApprovedSource approved;
    if (const auto* display = std::get_if<DisplayCandidate>(&source)) {
        approved.label = display->label;
        approved.displayUUID = uuid(display->displayID, context.displays);
        if (!approved.displayUUID) return std::nullopt;
        // The role is stored beside the UUID, so a display that later starts or stops mirroring no
        // longer matches although its UUID is unchanged.
        approved.displayMirroring = DisplayMirroring::current(display->displayID, context.displays, context.ownedMirror);
        if (!approved.displayMirroring) return std::nullopt;
        return approved;
    }
    const auto& window = std::get<WindowCandidate>(source);
    approved.label = window.label;
    if (!window.ownerPID) return std::nullopt;
    // The system can reuse a process id once its application has quit; the launch date tells the
    // two processes apart. A Context without a launchDate function counts as having no date, which
    // refuses the window.
    auto launch = context.launchDate ? context.launchDate(*window.ownerPID) : std::nullopt;
    if (!launch) return std::nullopt;
    if (!window.title || window.title->empty()) return std::nullopt;
    approved.windowID = window.windowID;
    approved.ownerPID = window.ownerPID;
    approved.ownerLaunch = launch;
    approved.title = window.title;
    return approved;
}

bool ApprovedSource::matches(const Candidate& source, const Context& context) const {
    const auto* display = std::get_if<DisplayCandidate>(&source);
    if (displayUUID && display) {
        if (!displayMirroring) return false;
        // displayUUID is set here, so a display the system no longer knows gives nullopt and
        // compares unequal.
        if (uuid(display->displayID, context.displays) != displayUUID) return false;
        return DisplayMirroring::current(display->displayID, context.displays, context.ownedMirror) == displayMirroring;
    }
    const auto* window = std::get_if<WindowCandidate>(&source);
    if (!window) return false;
    if (!ownerPID || !ownerLaunch || !title || !windowID) return false;
    if (window->windowID != *windowID) return false;
    if (window->ownerPID != ownerPID) return false;
    // Title comparison is exact, so a window whose title changes stops matching. The label takes
    // no part in matching.
    if (window->title != title) return false;
    auto launch = context.launchDate ? context.launchDate(*ownerPID) : std::nullopt;
    // ownerLaunch is set by now, so an owner that has quit gives nullopt and the result is false.
    return launch == ownerLaunch;
}

Json ApprovedSource::json() const {
    Json object = {{"label", label}};
    // Absent members are left out rather than written as null.
    if (displayUUID) object["displayUUID"] = *displayUUID;
    if (displayMirroring) object["displayMirroring"] = displayMirroring->json();
    if (windowID) object["windowID"] = *windowID;
    if (ownerPID) object["ownerPID"] = *ownerPID;
    if (ownerLaunch) object["ownerLaunch"] = *ownerLaunch;
    if (title) object["title"] = *title;
    return object;
}

// Members are not checked against each other: a record holding only a label loads, but matches
// nothing.
ApprovedSource ApprovedSource::fromJson(const Json& value, const std::string& path) {
    JsonObjectReader object(value, path);
    ApprovedSource source;
    source.displayUUID = object.optionalString("displayUUID");
    source.displayMirroring = object.optionalValue("displayMirroring", &DisplayMirroring::fromJson);
    source.windowID = object.optionalInteger<std::uint32_t>("windowID");
    source.ownerPID = object.optionalInteger<std::int32_t>("ownerPID");
    source.ownerLaunch = object.optionalNumber("ownerLaunch");
    source.title = object.optionalString("title");
    source.label = object.string("label");
    return source;
}

}  // namespace quendrift
