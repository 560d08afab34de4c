#pragma once

#include "platform/DisplaySystem.hpp"
#include "platform/MainQueue.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::sim {

// A simulated display system that tests script: monitors are plugged in, moved, mirrored, put to sleep
// and unplugged; the agent's configuration transactions and virtual displays act on the same model.
// Faults are injected on purpose: unreadable display lists, refused transaction steps, changes that land
// late, virtual displays that appear late or never, and reads that block.
//
// Everything that takes time is scheduled on the main queue it was given, so a scenario on the manual
// queue is deterministic. Queries are safe from any thread; the script runs on the test's thread.
//
// The model is plain: a display put somewhere stays exactly there (nothing pushes overlapping displays
// apart, except a virtual display scripted to push its neighbours when it appears); after every change
// the displays are shifted together so that the main display sits at (0, 0). A mirror follower shows
// its master's origin. A display is active when it is awake and has a mode.
//
// Every display also has the lower-level mode list (PrivateModes): one description per offered mode,
// its mode number being the mode's id, unless a test scripts raw descriptions, counts or failures.
class SimDisplaySystem final : public platform::DisplaySystem {
public:
    using DisplayID = platform::DisplayID;

    // A monitor to plug in.
    struct Monitor {
        std::string name = "Simulated Monitor";
        std::uint32_t vendor = 0x1E6D, model = 0x5B11, serial = 1;
        bool builtin = false;
        std::vector<DisplayMode> modes = {mode(1920, 1080)};  // the first one is shown; ids are assigned
        std::optional<Point> origin;                           // right of the others when absent
        bool inRegistry = true;                                // listed by connectedMonitors()
        // What the registry reports of it; its own three numbers when absent.
        std::optional<MonitorRegistryEntry> registryEntry;
    };

    // How the system treats one virtual display that the agent makes.
    struct VirtualDisplayScript {
        bool refuseCreation = false;
        bool refuseSettings = false;
        std::optional<double> appearAfter = 0.0;  // seconds until it is online; nullopt: never
        // Seconds between its release and leaving the list; nullopt: it stays listed.
        std::optional<double> vanishAfter = 0.0;
        double idAfter = 0;                       // seconds during which displayID() still answers 0
        // Where it appears (right of the others when absent). With pushNeighbours, every display
        // standing at or right of that x moves right by the new display's width, as the system makes
        // room for it.
        std::optional<Point> appearAt;
        bool pushNeighbours = false;
        // A mode the system offers besides the applied settings and shows first instead of them.
        std::optional<DisplayMode> firstShownMode;
        bool appearsAsleep = false;
        bool hidePublicModes = false;  // only the lower-level mode list knows its modes
    };

    // How a completed transaction lands when staged: its origin changes and its mode and mirror
    // changes land apart, the first group `firstAfter` seconds after completion and the other
    // `secondAfter` seconds later, each with its own change notification.
    struct Staging {
        bool originsFirst = true;
        double firstAfter = 0;
        double secondAfter = 0;
    };

    // The steps of a configuration transaction that a test can make the system refuse.
    enum class Step { begin, origin, mirror, mode, complete };

    explicit SimDisplaySystem(MainQueue& queue);
    ~SimDisplaySystem() override;
    SimDisplaySystem(const SimDisplaySystem&) = delete;
    SimDisplaySystem& operator=(const SimDisplaySystem&) = delete;

    // A mode of `width` × `height` points; pixel size is the size times `scale`.
    static DisplayMode mode(std::int64_t width, std::int64_t height, double refreshRate = 60, int scale = 1);
    // A monitor with this name, serial number and modes, every other field as by default.
    static Monitor monitor(std::string name, std::uint32_t serial, std::vector<DisplayMode> modes = {mode(1920, 1080)});
    // The UUID text the system gives a display with these numbers.
    static std::string uuidFor(std::uint32_t vendor, std::uint32_t model, std::uint32_t serial);

    // DisplaySystem
    std::optional<std::vector<DisplayID>> onlineDisplays() const override;
    std::optional<Display> display(DisplayID id) const override;
    DisplayID mainDisplay() const override;
    std::vector<DisplayMode> modes(DisplayID id) const override;
    DisplayID displayWithUUID(std::string_view uuid) const override;
    std::unique_ptr<Configuration> beginConfiguration() override;
    std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;
    Subscription observeChanges(std::function<void()> onChange) override;
    std::vector<MonitorRegistryEntry> connectedMonitors() const override;
    const PrivateModes* privateModes() const override;
    std::optional<RefreshPeriod> nominalRefreshPeriod(DisplayID id) const override;
    bool supportsVirtualDisplays() const override;
    std::optional<Point> cursorLocation() const override { return cursor; }

    // Where the pointer is, as tests put it; absent: it cannot be read.
    std::optional<Point> cursor;

    // Monitors. Each change notifies the observers.
    DisplayID plugIn(Monitor monitor);  // online at once; the first display online becomes main
    void unplug(DisplayID id);          // its followers stop mirroring; a new main is chosen if needed
    void setAwake(DisplayID id, bool awake);
    void move(DisplayID id, Point origin);  // put exactly there; a display put at (0, 0) becomes main
    void makeMain(DisplayID id);            // as the user drags the menu bar: the others keep their places
    void mirror(DisplayID display, DisplayID master);  // nullDisplay ends the display's mirroring
    void switchMode(DisplayID id, std::int32_t modeID);
    void setModes(DisplayID id, std::vector<DisplayMode> modes, std::size_t current = 0);
    void setRotation(DisplayID id, double degrees);
    void setUUID(DisplayID id, std::optional<std::string> uuid);
    // A registry entry that belongs to no online display (a monitor the registry lists oddly).
    void addRegistryEntry(MonitorRegistryEntry entry);
    void setPublicModesHidden(DisplayID id, bool hidden);

    // The lower-level mode list of one display. Raw descriptions replace the generated ones; a count
    // or current mode number of nullopt makes that call fail; absent overrides mean "as the modes say".
    void setPrivateModeDescriptions(DisplayID id, std::vector<std::vector<std::uint8_t>> descriptions);
    void setPrivateModeCount(DisplayID id, std::optional<std::int32_t> count);
    void setPrivateCurrentModeNumber(DisplayID id, std::optional<std::int32_t> number);
    void setPrivateModesAvailable(bool available);  // false: privateModes() answers nullptr
    // The display's video link period (none by default: no link can be made for it).
    void setNominalRefreshPeriod(DisplayID id, std::optional<RefreshPeriod> period);
    void setVirtualDisplaysSupported(bool supported);
    // The description the system gives a mode (mode number, size, refresh and scale at their offsets).
    static std::vector<std::uint8_t> privateDescription(std::int32_t number, std::uint32_t width, std::uint32_t height,
                                                        std::uint16_t refreshRate, float scale);

    // Faults.
    void failOnlineListReads(int count);        // the next `count` reads of the online list fail
    void refuse(Step step, int times = 1);      // the next `times` uses of the step are refused
    // Asked at every use of a step (the display is nullDisplay for begin and complete): true refuses it.
    void refuseWhen(std::function<bool(Step, DisplayID)> predicate);
    void setConfigurationDelay(double seconds); // completed transactions land this much later
    void setStaging(std::optional<Staging> staging);  // overrides the delay while set
    // Runs at the start of every online-list read, on the reading thread (to block a reader).
    void setReadHook(std::function<void()> hook);
    // Runs at the start of every read of one display, on the reading thread.
    void setDisplayReadHook(std::function<void(DisplayID)> hook);
    // Right after the next online-list read has answered, the display goes offline (unplugged), or the
    // monitor comes online: the reader's later reads disagree with its list.
    void unplugAfterNextListRead(DisplayID id);
    void plugInAfterNextListRead(Monitor monitor);
    // While set, no display is main: mainDisplay() answers nullDisplay.
    void setMainless(bool mainless);

    // Virtual displays: each creation takes the next queued script, else the default one.
    void scriptNextVirtualDisplay(VirtualDisplayScript script);
    void setDefaultVirtualDisplayScript(VirtualDisplayScript script);

    // Inspection.
    std::size_t completedConfigurations() const;
    std::size_t liveVirtualDisplays() const;  // made and not yet released
    // Every descriptor the agent made a virtual display from, and every settings value it applied, in order.
    std::vector<VirtualDisplayDescriptor> createdDescriptors() const;
    std::vector<VirtualDisplaySettings> appliedSettings() const;

    struct Model;

private:
    std::shared_ptr<Model> model_;
};

}  // namespace quendrift::sim
