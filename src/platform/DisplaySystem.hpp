#pragma once

#include "platform/Geometry.hpp"
#include "platform/Subscription.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrift::platform {

// The system's number for a display while it is online. 0 names no display.
using DisplayID = std::uint32_t;
inline constexpr DisplayID nullDisplay = 0;

// The computer's displays as the window server sees them: which are online, where each one sits in
// the global arrangement, its modes and mirroring, and the two ways the agent changes them, the
// configuration transaction and its own virtual displays.
//
// Queries may be called from any thread (topology reads run on serial queues and may take long);
// transactions and virtual displays are made and driven on the main queue. Change notifications
// arrive on the main queue.
class DisplaySystem {
public:
    // One mode a display can show.
    struct DisplayMode {
        std::int32_t id = 0;
        std::int64_t width = 0, height = 0;            // points
        std::int64_t pixelWidth = 0, pixelHeight = 0;  // backing pixels
        double refreshRate = 0;                        // Hz; 0 when the system reports none

        bool operator==(const DisplayMode&) const = default;
    };

    // One online display as the system shows it at the moment of the read.
    struct Display {
        DisplayID id = nullDisplay;
        // Canonical upper-case UUID text (8-4-4-4-12); absent when the system knows none. The system
        // derives it from vendor, model and serial number, so a display made again with the same three
        // numbers shows the same UUID.
        std::optional<std::string> uuid;
        std::string name;
        std::uint32_t vendor = 0, model = 0, serial = 0;
        bool builtin = false;
        bool active = false;  // drawable: awake and showing content
        bool main = false;    // the display whose top-left corner is (0, 0)
        Rect bounds;          // global points
        std::int64_t pixelWidth = 0, pixelHeight = 0;
        double rotation = 0;  // degrees
        std::optional<DisplayMode> currentMode;
        bool inMirrorSet = false;
        DisplayID mirrorsDisplay = nullDisplay;  // the display whose picture it shows; 0 when none

        bool operator==(const Display&) const = default;
    };

    // A set of arrangement changes that lands together or not at all. Each configure step answers
    // whether the system took it into the transaction; nothing changes before complete(). Destroying an
    // open transaction cancels it.
    class Configuration {
    public:
        virtual ~Configuration() = default;
        // Moves the display's top-left corner; a display put at (0, 0) becomes the main display.
        virtual bool setOrigin(DisplayID display, std::int32_t x, std::int32_t y) = 0;
        // Makes `display` show the picture of `master`; nullDisplay as master ends its mirroring.
        virtual bool setMirror(DisplayID display, DisplayID master) = 0;
        // Switches the display to one of its offered modes.
        virtual bool setMode(DisplayID display, std::int32_t modeID) = 0;
        // Switches the display to a mode of the system's lower-level mode list (see PrivateModes) by its
        // mode number. Systems without that list refuse.
        virtual bool setPrivateMode(DisplayID /*display*/, std::int32_t /*modeNumber*/) { return false; }
        // Applies every configured change. The changes last while the agent runs.
        virtual bool complete() = 0;
        virtual void cancel() = 0;
    };

    // The identity a new virtual display presents to the system.
    struct VirtualDisplayDescriptor {
        std::string name;
        std::uint32_t vendor = 0, product = 0, serial = 0;
        std::uint32_t maxPixelsWide = 0, maxPixelsHigh = 0;
        Size sizeInMillimeters;
    };

    // One connected monitor as the hardware registry describes it (its EDID numbers). A number the
    // entry does not carry is absent.
    struct MonitorRegistryEntry {
        std::optional<std::uint32_t> vendor, model, serial;
        bool operator==(const MonitorRegistryEntry&) const = default;
    };

    // The lower-level mode list that some systems keep for virtual displays whose public mode list can
    // come back empty. Each mode is a fixed-size binary description (see DisplayModes for its layout).
    // Every call answers nullopt where the system reports a non-zero status. Any thread.
    class PrivateModes {
    public:
        virtual ~PrivateModes() = default;
        // The number of the mode the display shows.
        virtual std::optional<std::int32_t> currentModeNumber(DisplayID display) const = 0;
        // How many descriptions the display has.
        virtual std::optional<std::int32_t> modeCount(DisplayID display) const = 0;
        // The description at `index`, exactly `length` bytes.
        virtual std::optional<std::vector<std::uint8_t>> modeDescription(DisplayID display, std::int32_t index,
                                                                         std::size_t length) const = 0;
    };

    // The modes a virtual display offers; the first one is shown.
    struct VirtualDisplaySettings {
        struct Mode {
            std::uint32_t width = 0, height = 0;  // points
            double refreshRate = 0;
        };
        bool hiDPI = false;  // every mode then has twice its size in pixels
        std::vector<Mode> modes;
    };

    // One virtual display of the agent. The display exists exactly as long as this object: destroying
    // it removes the display from the system.
    class VirtualDisplay {
    public:
        virtual ~VirtualDisplay() = default;
        // The system's id for the display; 0 while it has none.
        virtual DisplayID displayID() const = 0;
        // Replaces the display's modes in place; false when the system refuses them.
        virtual bool applySettings(const VirtualDisplaySettings& settings) = 0;
    };

    virtual ~DisplaySystem() = default;

    // Online displays in the system's order; nullopt when the list cannot be read.
    virtual std::optional<std::vector<DisplayID>> onlineDisplays() const = 0;
    // The display as it is now; nullopt when it is not online.
    virtual std::optional<Display> display(DisplayID id) const = 0;
    // The main display; nullDisplay when none is online.
    virtual DisplayID mainDisplay() const = 0;
    // The modes the display offers, in the system's order; empty when it offers none or is not online.
    virtual std::vector<DisplayMode> modes(DisplayID id) const = 0;
    // The online display with this UUID text (compared exactly); nullDisplay when none has it.
    virtual DisplayID displayWithUUID(std::string_view uuid) const = 0;

    // The nominal refresh period of the display's video link: timeValue / timeScale seconds, usable
    // only when flags is 0 (an indefinite period sets a flag). nullopt when no link can be made.
    struct RefreshPeriod {
        std::int64_t timeValue = 0;
        std::int32_t timeScale = 0;
        std::int32_t flags = 0;
        bool operator==(const RefreshPeriod&) const = default;
    };
    virtual std::optional<RefreshPeriod> nominalRefreshPeriod(DisplayID /*display*/) const { return std::nullopt; }

    // Whether this system can make virtual displays at all; asked once by the workspace.
    virtual bool supportsVirtualDisplays() const { return true; }

    // Where the pointer is now, in global points; absent when it cannot be read.
    virtual std::optional<Point> cursorLocation() const { return std::nullopt; }

    // The monitors the hardware registry lists as connected (plugged in, whether online or not); empty
    // when the registry cannot be searched or the system has none. A virtual display is never listed.
    virtual std::vector<MonitorRegistryEntry> connectedMonitors() const { return {}; }

    // The system's lower-level mode list; nullptr when it has none (then only the public modes count).
    virtual const PrivateModes* privateModes() const { return nullptr; }

    // Opens a configuration transaction; nullptr when the system refuses to begin one.
    virtual std::unique_ptr<Configuration> beginConfiguration() = 0;

    // Makes a virtual display; nullptr when the system refuses the descriptor. The display joins the
    // online list when the system gets to it, which may take a moment or not happen at all.
    virtual std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) = 0;

    // Calls `onChange` on the main queue after displays came, went, moved, changed mode or mirroring,
    // as long as the returned subscription lives.
    virtual Subscription observeChanges(std::function<void()> onChange) = 0;

    // Every online display, read one after the other (a display that goes away between the reads is
    // left out); nullopt when the list cannot be read.
    std::optional<std::vector<Display>> displays() const {
        auto ids = onlineDisplays();
        if (!ids) return std::nullopt;
        std::vector<Display> result;
        for (DisplayID id : *ids)
            if (auto one = display(id)) result.push_back(std::move(*one));
        return result;
    }
};

}  // namespace quendrift::platform
