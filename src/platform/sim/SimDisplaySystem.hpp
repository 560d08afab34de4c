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
// apart); after every change the displays are shifted together so that the main display sits at (0, 0).
// A mirror follower shows its master's origin. A display is active when it is awake and has a mode.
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
    };

    // How the system treats one virtual display that the agent makes.
    struct VirtualDisplayScript {
        bool refuseCreation = false;
        bool refuseSettings = false;
        std::optional<double> appearAfter = 0.0;  // seconds until it is online; nullopt: never
        double vanishAfter = 0;                   // seconds between its release and leaving the list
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

    // Faults.
    void failOnlineListReads(int count);        // the next `count` reads of the online list fail
    void refuse(Step step, int times = 1);      // the next `times` uses of the step are refused
    void setConfigurationDelay(double seconds); // completed transactions land this much later
    // Runs at the start of every online-list read, on the reading thread (to block a reader).
    void setReadHook(std::function<void()> hook);

    // Virtual displays: each creation takes the next queued script, else the default one.
    void scriptNextVirtualDisplay(VirtualDisplayScript script);
    void setDefaultVirtualDisplayScript(VirtualDisplayScript script);

    // Inspection.
    std::size_t completedConfigurations() const;
    std::size_t liveVirtualDisplays() const;  // made and not yet released

    struct Model;

private:
    std::shared_ptr<Model> model_;
};

}  // namespace quendrift::sim
