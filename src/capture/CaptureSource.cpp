/*
 * Answers questions about one shared source by asking which alternative the variant holds: a
 * display is tried first, and what is not a display is treated as a window. The id carries the
 * kind as well as the number, so comparing ids also tells display 7 from window 7.
 */
#include "capture/CaptureSource.hpp"

#include "capture/Texts.hpp"

namespace quendrift {

CaptureSource::CaptureSource(const CaptureSource&) = default;
CaptureSource::CaptureSource(CaptureSource&&) noexcept = default;
CaptureSource& CaptureSource::operator=(const CaptureSource&) = default;
CaptureSource& CaptureSource::operator=(CaptureSource&&) noexcept = default;
CaptureSource::~CaptureSource() = default;

std::string CaptureSource::id() const {
    if (auto* d = display()) return "display-" + std::to_string(d->displayID);
    return "window-" + std::to_string(window()->windowID);
}

std::optional<std::uint32_t> CaptureSource::displayID() const {
    if (auto* d = display()) return d->displayID;
    return std::nullopt;
}

std::optional<std::int32_t> CaptureSource::ownerProcessID() const {
    auto* w = window();
    if (!w || !w->owningApplication) return std::nullopt;
    return w->owningApplication->processID;
}

bool CaptureSource::sameAs(const CaptureSource& other) const {
    if (id() != other.id()) return false;
    if (display()) return true;
    // An unknown owner matches nothing, not even another unknown one, because a process id is
    // required first. Launch times are compared as optionals, so one that was read differs from
    // one that was not.
    return ownerProcessID() && ownerProcessID() == other.ownerProcessID() && ownerLaunch_ == other.ownerLaunch_;
}

std::string CaptureSource::label(const ScreenNames& screenNames) const {
    if (auto* d = display()) {
        // An empty function is accepted and leads to the fallback name, just like a screen without
        // a name.
        std::optional<std::string> name = screenNames ? screenNames(d->displayID) : std::nullopt;
        return name.value_or(texts::displayFallbackName) + texts::labelSeparator + std::to_string(d->width) +
               texts::sizeSeparator + std::to_string(d->height);
    }
    const Window& w = *window();
    std::string application = w.owningApplication ? w.owningApplication->applicationName : texts::windowFallbackApplication;
    std::string title = w.title && !w.title->empty() ? *w.title : texts::windowUntitled;
    return application + texts::labelSeparator + title;
}

platform::CaptureKit::ContentFilter CaptureSource::filter() const {
    using Filter = platform::CaptureKit::ContentFilter;
    if (auto* d = display()) return Filter::displayExcludingWindows(*d);
    return Filter::desktopIndependentWindow(*window());
}

}  // namespace quendrift
