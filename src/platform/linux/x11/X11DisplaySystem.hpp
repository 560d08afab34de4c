#pragma once

#include "platform/DisplaySystem.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Observers.hpp"
#include "platform/linux/x11/X11Desktop.hpp"
#include "platform/linux/x11/XcbConnection.hpp"

#include <optional>

#include <memory>
#include <string>
#include <vector>
#include <thread>

namespace quendrift::platform::x11 {

// The displays of an X11 desktop: the RandR outputs as X11Desktop reads them (ids, bounds with the
// primary output as the main display at (0, 0), modes, rotation, a UUID from the EDID and the
// connector). Queries, from any thread, are answered from the layout read last, and the server is
// read afresh only once the layout may have changed: the change watcher heard of a change, or this
// system changed the layout itself (a transaction, a virtual display made, changed or removed). The
// coordinator asks for a display several times a frame; reading the RandR state each time kept the
// X server busy with round trips. Without a watcher every query reads the server. Changes (outputs,
// CRTCs, the screen, output properties) are read on a thread of its own from a connection of its
// own and reported on the main queue.
//
// Configuration transactions arrange the RandR outputs as one change under a server grab; mirroring
// puts outputs on one CRTC, or the same mode in the same place where they cannot share one.
//
// X has no call that makes a monitor, so virtual displays live on the outputs that a driver provides
// for that (the dummy driver's DUMMY0–15, a hardware driver's virtual heads), named by prefix: a free
// one is claimed with the agent's identity in an output property, given a mode of standard timings and
// a CRTC, and the screen grows to fit. Where the screen has no such output (Xvfb, most laptops) the
// system says it cannot make virtual displays. At construction, displays that a killed run of the
// agent left are removed.
class X11DisplaySystem final : public DisplaySystem {
public:
    struct Options {
        // The output name prefixes that virtual displays may use.
        std::vector<std::string> virtualOutputs = defaultVirtualOutputs();
    };
    static std::vector<std::string> defaultVirtualOutputs() { return {"DUMMY", "VIRTUAL"}; }
    // The prefixes a comma-separated setting names; the default ones when it is absent or empty.
    static std::vector<std::string> virtualOutputsSetting(const char* text);

    // `connection` answers the queries; the change watcher opens its own to the same display.
    X11DisplaySystem(MainQueue& main, std::shared_ptr<XcbConnection> connection, Options options);
    X11DisplaySystem(MainQueue& main, std::shared_ptr<XcbConnection> connection)
        : X11DisplaySystem(main, std::move(connection), Options{defaultVirtualOutputs()}) {}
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
    // Whether the screen has an output that can carry a virtual display (asked once, at construction).
    bool supportsVirtualDisplays() const override { return supportsVirtual_; }
    std::unique_ptr<Configuration> beginConfiguration() override;
    std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;
    // Main queue.
    Subscription observeChanges(std::function<void()> onChange) override;

    struct Watcher;
    class Layout;

private:
    // The layout as read last, or read now when it may have changed; none when the server cannot be read.
    std::optional<X11Desktop> desktop() const;

    MainQueue& main_;
    std::shared_ptr<XcbConnection> x_;
    std::shared_ptr<Observers<>> observers_ = std::make_shared<Observers<>>();
    std::shared_ptr<Layout> layout_;
    std::unique_ptr<Watcher> watcher_;
    Options options_;
    bool supportsVirtual_ = false;
};

}  // namespace quendrift::platform::x11
