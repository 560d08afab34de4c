#pragma once

#include "platform/DisplaySystem.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Observers.hpp"
#include "platform/x11/XcbConnection.hpp"

#include <memory>
#include <thread>

namespace quendrift::platform::x11 {

// The displays of an X11 desktop: the RandR outputs as X11Desktop reads them (ids, bounds with the
// primary output as the main display at (0, 0), modes, rotation, a UUID from the EDID and the
// connector). Queries read the server afresh, from any thread. Changes (outputs, CRTCs, the screen)
// are read on a thread of its own from a connection of its own and reported on the main queue.
//
// X11 gives the agent neither configuration transactions nor virtual displays of its own: both are
// refused (nullptr), and no display is ever part of a mirror set.
class X11DisplaySystem final : public DisplaySystem {
public:
    // `connection` answers the queries; the change watcher opens its own to the same display.
    X11DisplaySystem(MainQueue& main, std::shared_ptr<XcbConnection> connection);
    ~X11DisplaySystem() override;

    std::optional<std::vector<DisplayID>> onlineDisplays() const override;
    std::optional<Display> display(DisplayID id) const override;
    DisplayID mainDisplay() const override;
    std::vector<DisplayMode> modes(DisplayID id) const override;
    DisplayID displayWithUUID(std::string_view uuid) const override;
    // The monitors of the shown outputs, with their EDID numbers where the output publishes an EDID.
    std::vector<MonitorRegistryEntry> connectedMonitors() const override;
    // The pointer's place on the root window, in global points; none when it is on another screen.
    std::optional<Point> cursorLocation() const override;
    std::unique_ptr<Configuration> beginConfiguration() override;
    std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;
    // Main queue.
    Subscription observeChanges(std::function<void()> onChange) override;

    struct Watcher;

private:
    MainQueue& main_;
    std::shared_ptr<XcbConnection> x_;
    std::shared_ptr<Observers<>> observers_ = std::make_shared<Observers<>>();
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace quendrift::platform::x11
