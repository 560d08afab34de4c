/*
 * Simulates a computer's displays in memory, so that code built on the display system can run
 * without real monitors. The state sits in one shared Model behind a mutex; the public methods
 * either read it under the lock or change it through Model::change, which settles the arrangement
 * and then tells the observers. A transaction only gathers changes, and complete() lands them at
 * once, after a delay or in two stages. Delayed work runs on the main queue's clock and reaches
 * the model, as transactions and virtual displays do, through weak pointers, so it lapses once the
 * model is gone. Scripted refusals, failed reads and hooks are consulted on the way.
 */
#include "platform/sim/SimDisplaySystem.hpp"

#include "platform/crypto/Crypto.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace quendrift::sim {

using platform::nullDisplay;
using Display = platform::DisplaySystem::Display;
using DisplayMode = platform::DisplaySystem::DisplayMode;

// Held by shared_ptr because later() calls weak_from_this(), which yields an empty pointer for an
// object that no shared_ptr owns. Jobs, transactions and virtual displays hold weak pointers to it
// and check them before each use.
struct SimDisplaySystem::Model : std::enable_shared_from_this<Model> {
    struct Entry {
        // What the display presents of itself (id, UUID, name, identity numbers, built-in, rotation); the
        // other fields of a Display are derived from the model when it is read.
        Display shown;
        DisplayID id() const { return shown.id; }
        bool online = false;
        // Set when the VirtualDisplay object is destroyed. The entry itself stays until the
        // scripted vanish, but the flag stops a pending appearance from bringing it online and
        // stops settings from reaching it.
        bool released = false;  // a virtual display whose owner let it go
        bool awake = true;
        Point origin;
        std::vector<DisplayMode> modes;
        // Empty means no mode is shown: the display is then inactive and has a size of zero. Code
        // that replaces modes must set this in the same step, since readers index modes with it
        // unchecked.
        std::optional<std::size_t> current;  // index into modes
        // Points straight at a display that stands on its own, not at another mirror: setMirror()
        // flattens chains, and settle() clears the link when the master goes offline.
        DisplayID mirrorOf = nullDisplay;
        bool inRegistry = false;
        std::optional<MonitorRegistryEntry> registry;  // what the registry says instead of `shown`'s numbers
        bool publicHidden = false;
        // Overrides of the lower-level mode list; an inner nullopt makes that call fail.
        std::optional<std::vector<std::vector<std::uint8_t>>> privateDescriptions;
        // The outer optional says whether the answer is overridden, the inner one is the answer
        // itself. An outer value holding an inner nullopt therefore makes the call fail, while an
        // empty outer one falls back to the model.
        std::optional<std::optional<std::int32_t>> privateCount, privateCurrent;
        std::optional<RefreshPeriod> refreshPeriod;
    };

    // The lower-level mode list, answered from the model.
    class PrivateView final : public platform::DisplaySystem::PrivateModes {
    public:
        // Stores just a reference, so it may be built while the model is still under construction.
        // It is a member of that model and cannot outlive it.
        explicit PrivateView(const Model& model) : model_(model) {}
        std::optional<std::int32_t> currentModeNumber(DisplayID display) const override {
            std::lock_guard lock(model_.mutex);
            const Entry* entry = model_.findOnline(display);
            if (!entry) return std::nullopt;
            if (entry->privateCurrent) return *entry->privateCurrent;
            if (!entry->current) return std::nullopt;
            return entry->modes[*entry->current].id;
        }
        std::optional<std::int32_t> modeCount(DisplayID display) const override {
            std::lock_guard lock(model_.mutex);
            const Entry* entry = model_.findOnline(display);
            if (!entry) return std::nullopt;
            if (entry->privateCount) return *entry->privateCount;
            return std::int32_t(descriptions(*entry).size());
        }
        std::optional<std::vector<std::uint8_t>> modeDescription(DisplayID display, std::int32_t index,
                                                                 std::size_t length) const override {
            std::lock_guard lock(model_.mutex);
            const Entry* entry = model_.findOnline(display);
            if (!entry || index < 0) return std::nullopt;
            auto all = descriptions(*entry);
            if (std::size_t(index) >= all.size()) return std::nullopt;
            auto bytes = all[std::size_t(index)];
            // The answer has exactly the length asked for: a shorter description is padded with
            // zeros and a longer one is cut off.
            bytes.resize(length, 0);
            return bytes;
        }

    private:
        // Builds the list anew from the modes at each call unless a script replaced it, so count
        // and contents follow a mode change. A mode of 1920 points and 3840 pixels gets a scale of
        // 2; a rate of 59.94 is rounded to 60. The caller holds the lock.
        static std::vector<std::vector<std::uint8_t>> descriptions(const Entry& entry) {
            if (entry.privateDescriptions) return *entry.privateDescriptions;
            std::vector<std::vector<std::uint8_t>> result;
            for (const auto& mode : entry.modes) {
                float scale = mode.width > 0 ? float(mode.pixelWidth) / float(mode.width) : 1.0f;
                result.push_back(privateDescription(mode.id, std::uint32_t(mode.width), std::uint32_t(mode.height),
                                                    std::uint16_t(std::lround(mode.refreshRate)), scale));
            }
            return result;
        }
        const Model& model_;
    };

    // One configured change of a transaction.
    struct Change {
        // A transaction's changes land grouped by this kind, not in the order in which they were
        // added; see apply().
        enum class Kind { mode, mirror, origin } kind;
        DisplayID display = nullDisplay;
        std::int32_t value = 0;  // mode id, master id
        Point origin;
    };

    explicit Model(MainQueue& queue) : queue(queue), privateView(*this) {}

    MainQueue& queue;
    // Guards the model's state. It is not recursive, so code that runs under it must not call a
    // method that locks again, such as notify(), change() or the public methods of
    // SimDisplaySystem.
    mutable std::mutex mutex;
    // Adding or erasing an entry can move the others, so a pointer from find() or a reference from
    // add() must not be used after the list changes.
    std::vector<Entry> entries;  // in the order the displays came online (pending virtual ones included)
    DisplayID main = nullDisplay;
    DisplayID nextID = 1;
    std::int32_t nextModeID = 1;
    int failedReads = 0;
    std::map<Step, int> refusals;
    double configurationDelay = 0;
    std::function<void()> readHook;
    std::deque<VirtualDisplayScript> virtualScripts;
    VirtualDisplayScript defaultVirtualScript;
    std::size_t completed = 0;
    std::size_t liveVirtual = 0;
    // Weak, so the model does not keep a callback alive. Expired ones are swept out at the next
    // notify().
    std::vector<std::weak_ptr<std::function<void()>>> observers;
    PrivateView privateView;
    bool privateAvailable = true;
    bool virtualSupported = true;
    std::function<bool(Step, DisplayID)> refusalPredicate;
    std::optional<Staging> staging;
    std::function<void(DisplayID)> displayReadHook;
    std::optional<DisplayID> unplugAfterRead;
    std::optional<Monitor> plugInAfterRead;
    // Makes the system report no main display while `main` keeps its value, so origins stay
    // relative to it and the display is reported again when the flag is cleared.
    bool mainless = false;
    std::vector<MonitorRegistryEntry> extraRegistry;
    std::vector<VirtualDisplayDescriptor> descriptors;
    std::vector<VirtualDisplaySettings> settingsApplied;

    // --- under the lock -------------------------------------------------------------------------

    Entry* find(DisplayID id) {
        for (auto& entry : entries)
            if (entry.id() == id) return &entry;
        return nullptr;
    }
    const Entry* find(DisplayID id) const { return const_cast<Model*>(this)->find(id); }
    Entry* findOnline(DisplayID id) {
        Entry* entry = find(id);
        return entry && entry->online ? entry : nullptr;
    }
    const Entry* findOnline(DisplayID id) const { return const_cast<Model*>(this)->findOnline(id); }

    // The predicate is asked first, and a refusal by it does not use up a counted one. With a
    // count of 2, the next two requests for that step are refused and the third goes through. The
    // predicate runs with the mutex held, so it must not call back into the display system.
    bool takeRefusal(Step step, DisplayID display = nullDisplay) {
        if (refusalPredicate && refusalPredicate(step, display)) return true;
        auto it = refusals.find(step);
        if (it == refusals.end() || it->second <= 0) return false;
        --it->second;
        return true;
    }

    // A new display with a fresh id, not yet online. The system derives its UUID from its numbers.
    Entry& add(std::string name, std::uint32_t vendor, std::uint32_t model, std::uint32_t serial) {
        // Mode list, place and online flag are left to the caller. The reference returned is good
        // until the entry list next changes.
        Entry entry;
        entry.shown.id = nextID++;
        entry.shown.uuid = uuidFor(vendor, model, serial);
        entry.shown.name = std::move(name);
        entry.shown.vendor = vendor;
        entry.shown.model = model;
        entry.shown.serial = serial;
        entries.push_back(std::move(entry));
        return entries.back();
    }

    // Needs the lock, and neither settles nor notifies: the caller must do both. The first mode of
    // the list becomes the current one; with an empty list the display is online but inactive.
    DisplayID plugInLocked(Monitor monitor) {
        auto& entry = add(monitor.name, monitor.vendor, monitor.model, monitor.serial);
        DisplayID id = entry.id();
        entry.shown.builtin = monitor.builtin;
        entry.online = true;
        entry.inRegistry = monitor.inRegistry;
        entry.registry = monitor.registryEntry;
        entry.modes = std::move(monitor.modes);
        assignModeIDs(entry.modes);
        if (!entry.modes.empty()) entry.current = 0;
        // Must come after the modes are set and the entry is online. The new display's own id is
        // left out of the search so that its default corner does not count as taken space.
        entry.origin = monitor.origin ? *monitor.origin : freeOrigin(id);
        return id;
    }

    // Ids come from one counter for all displays, so no two modes in the model share one. A
    // replaced list gets new ids too, and an id remembered from the old list then matches nothing.
    std::int32_t assignModeIDs(std::vector<DisplayMode>& modes) {
        for (auto& mode : modes) mode.id = nextModeID++;
        return modes.empty() ? 0 : modes.front().id;
    }

    static Size pointSize(const Entry& entry) {
        if (!entry.current) return {};
        const auto& mode = entry.modes[*entry.current];
        Size size{double(mode.width), double(mode.height)};
        // On a display turned by a quarter, a 1920 by 1080 mode covers 1080 by 1920 points.
        if (quarterTurned(entry)) std::swap(size.width, size.height);
        return size;
    }
    static bool quarterTurned(const Entry& entry) {
        // Holds for 90, 270 and -90 degrees, which all leave a remainder of 90, and not for 0 or
        // 180.
        return std::fmod(std::fabs(entry.shown.rotation), 180.0) == 90.0;
    }

    // Right of every other display that stands on its own, top-aligned with the main display.
    Point freeOrigin(DisplayID except) const {
        // Mirrors are skipped because they take no space of their own. With displays 1920 wide at
        // 0 and 1280 wide at 1920 the result is 3200. The `any` flag lets the first edge count
        // even when it is negative: a lone display 500 wide at -1000 gives -500, not 0.
        double right = 0;
        bool any = false;
        for (const auto& entry : entries) {
            if (!entry.online || entry.id() == except || entry.mirrorOf != nullDisplay) continue;
            double edge = entry.origin.x + pointSize(entry).width;
            right = any ? std::max(right, edge) : edge;
            any = true;
        }
        return {any ? right : 0, 0};
    }

    DisplayID rootMaster(DisplayID id) const {
        // Follows the mirror links to a display that stands on its own, or to an id that is not
        // online. The hop limit ends the walk even if the links formed a loop.
        for (int hops = 0; hops < 64; ++hops) {
            const Entry* entry = findOnline(id);
            if (!entry || entry->mirrorOf == nullDisplay) return id;
            id = entry->mirrorOf;
        }
        return id;
    }

    // Keeps mirror sets one level deep. If C mirrors B and B is told to mirror A, both end up
    // pointing at A. If the chain leads back to the entry itself, as when A is told to mirror its
    // own mirror B, nothing changes. A null master ends the mirroring and puts the display at the
    // right end of the row.
    void setMirror(Entry& entry, DisplayID master) {
        if (master == nullDisplay) {
            if (entry.mirrorOf != nullDisplay) {
                entry.mirrorOf = nullDisplay;
                entry.origin = freeOrigin(entry.id());
            }
            return;
        }
        master = rootMaster(master);
        if (master == entry.id()) return;
        entry.mirrorOf = master;
        for (auto& other : entries)
            if (other.mirrorOf == entry.id()) other.mirrorOf = master;
    }

    // Restores the model's rules after any change: mirrors point at online displays, a main display
    // stands on its own, and the main display's corner is (0, 0).
    void settle() {
        // Orphaned mirrors are freed one after another, and each freed one counts in the next
        // freeOrigin(), so several that lose the same master end up side by side. This must run
        // before the main display is chosen, because it decides which displays stand on their own.
        for (auto& entry : entries)
            if (entry.online && entry.mirrorOf != nullDisplay && !findOnline(entry.mirrorOf)) {
                entry.mirrorOf = nullDisplay;
                entry.origin = freeOrigin(entry.id());
            }
        // A main display that became a mirror hands its role to its master, so the role stays on
        // the same picture.
        if (const Entry* current = findOnline(main); current && current->mirrorOf != nullDisplay)
            main = current->mirrorOf;
        // Without an online main display, the role goes to the one that came online first among
        // those that stand on their own.
        if (!findOnline(main)) {
            main = nullDisplay;
            for (const auto& entry : entries)
                if (entry.online && entry.mirrorOf == nullDisplay) {
                    main = entry.id();
                    break;
                }
        }
        if (const Entry* current = findOnline(main)) {
            // The shift is copied because the loop moves the main display too. If the new main
            // display stood at (1920, 0) and another at (0, 0), they end at (0, 0) and (-1920, 0).
            Point shift = current->origin;
            for (auto& entry : entries) {
                entry.origin.x -= shift.x;
                entry.origin.y -= shift.y;
            }
        }
    }

    Display describe(const Entry& entry) const {
        Display display = entry.shown;
        display.active = entry.awake && entry.current.has_value();
        display.main = !mainless && entry.id() == main;
        const Entry* master = entry.mirrorOf != nullDisplay ? findOnline(entry.mirrorOf) : nullptr;
        // A mirror is reported at its master's corner but with the size of its own mode.
        display.bounds = Rect{master ? master->origin : entry.origin, pointSize(entry)};
        if (entry.current) {
            // Hiding the public modes leaves the current mode unset, yet the pixel size below is
            // still reported.
            if (!entry.publicHidden) display.currentMode = entry.modes[*entry.current];
            const auto& mode = entry.modes[*entry.current];
            display.pixelWidth = mode.pixelWidth;
            display.pixelHeight = mode.pixelHeight;
            if (quarterTurned(entry)) std::swap(display.pixelWidth, display.pixelHeight);
        }
        display.mirrorsDisplay = entry.mirrorOf;
        // True for both sides of a mirror set: the display that mirrors and the one being
        // mirrored.
        display.inMirrorSet = entry.mirrorOf != nullDisplay ||
                              std::any_of(entries.begin(), entries.end(), [&](const Entry& other) {
                                  return other.online && other.mirrorOf == entry.id();
                              });
        return display;
    }

    void apply(const std::vector<Change>& changes) {
        DisplayID newMain = nullDisplay;
        // Modes go first because mirroring changes place displays by their sizes. Origins go last
        // because ending a mirror picks a free place, which an explicit origin in the same
        // transaction must override.
        for (auto kind : {Change::Kind::mode, Change::Kind::mirror, Change::Kind::origin})
            for (const auto& change : changes) {
                if (change.kind != kind) continue;
                Entry* entry = findOnline(change.display);
                if (!entry) continue;  // went away before the changes landed
                switch (kind) {
                    case Change::Kind::mode:
                        // An id that the display no longer offers matches nothing and leaves the
                        // current mode as it was, which can happen when the list was replaced
                        // before a delayed change landed.
                        for (std::size_t i = 0; i < entry->modes.size(); ++i)
                            if (entry->modes[i].id == change.value) entry->current = i;
                        break;
                    case Change::Kind::mirror:
                        if (change.value == nullDisplay || findOnline(DisplayID(change.value)))
                            setMirror(*entry, DisplayID(change.value));
                        break;
                    case Change::Kind::origin:
                        entry->origin = change.origin;
                        // Placing a display at exactly (0, 0) is how a transaction makes it the
                        // main one. If several are put there, the last in the list wins. The
                        // choice is applied after the loop, so settle() shifts the finished
                        // arrangement.
                        if (change.origin == Point{} && entry->mirrorOf == nullDisplay) newMain = entry->id();
                        break;
                }
            }
        if (newMain != nullDisplay) main = newMain;
        settle();
    }

    // --- outside the lock -----------------------------------------------------------------------

    // Tells every live observer, each in its own job on the main queue.
    void notify() {
        // Takes the mutex itself, so the caller must have released it. The weak pointers are
        // locked again inside the posted job, so an observer that goes away before its job runs is
        // not called.
        std::vector<std::weak_ptr<std::function<void()>>> live;
        {
            std::lock_guard lock(mutex);
            std::erase_if(observers, [](const auto& weak) { return weak.expired(); });
            live = observers;
        }
        for (auto& weak : live)
            queue.post([weak] {
                if (auto callback = weak.lock()) (*callback)();
            });
    }

    // Runs `change` under the lock, settles the model and notifies when it reports a change.
    template <class F>
    void change(F&& fn) {
        bool changed;
        {
            std::lock_guard lock(mutex);
            // `fn` runs under the lock and returns whether observers should hear of it. Many
            // callers return the entry's online flag, so an edit to a display that has not
            // appeared yet is stored silently. The notification follows once the lock is released.
            changed = fn();
            if (changed) settle();
        }
        if (changed) notify();
    }

    // Runs `fn` on the model after `seconds`, if the model still exists then.
    void later(double seconds, std::function<void(Model&)> fn) {
        // `fn` is called without the lock and must take it itself, directly or through change().
        queue.after(seconds, [weak = weak_from_this(), fn = std::move(fn)] {
            if (auto model = weak.lock()) fn(*model);
        });
    }
};

namespace {

using Model = SimDisplaySystem::Model;
using Step = SimDisplaySystem::Step;

// Gathers checked changes without touching the arrangement, so a transaction that is cancelled or
// destroyed before complete() leaves the displays as they were.
class SimConfiguration final : public platform::DisplaySystem::Configuration {
public:
    explicit SimConfiguration(std::weak_ptr<Model> model) : model_(std::move(model)) {}
    ~SimConfiguration() override { cancel(); }

    bool setOrigin(platform::DisplayID display, std::int32_t x, std::int32_t y) override {
        return add(Step::origin, display, [&](Model&) {
            return Model::Change{Model::Change::Kind::origin, display, 0, Point{double(x), double(y)}};
        });
    }
    bool setMirror(platform::DisplayID display, platform::DisplayID master) override {
        return add(Step::mirror, display, [&](Model& model) -> std::optional<Model::Change> {
            // A display cannot mirror itself, and the master must be online. A null master passes,
            // as the request to stop mirroring.
            if (master == display || (master != nullDisplay && !model.findOnline(master))) return std::nullopt;
            return Model::Change{Model::Change::Kind::mirror, display, std::int32_t(master), {}};
        });
    }
    bool setPrivateMode(platform::DisplayID display, std::int32_t modeNumber) override {
        // Mode numbers of the lower-level list are the modes' ids.
        return add(Step::mode, display, [&](Model& model) -> std::optional<Model::Change> {
            if (!model.privateAvailable) return std::nullopt;
            const auto* entry = model.findOnline(display);
            // Checked against the model's real modes, whatever descriptions were scripted for the
            // lower-level list. Hidden public modes are accepted here, unlike in setMode(). The
            // entry needs no null check because add() has already found it online.
            bool offered = std::any_of(entry->modes.begin(), entry->modes.end(),
                                       [&](const DisplayMode& mode) { return mode.id == modeNumber; });
            if (!offered) return std::nullopt;
            return Model::Change{Model::Change::Kind::mode, display, modeNumber, {}};
        });
    }
    bool setMode(platform::DisplayID display, std::int32_t modeID) override {
        return add(Step::mode, display, [&](Model& model) -> std::optional<Model::Change> {
            const auto* entry = model.findOnline(display);
            bool offered = !entry->publicHidden &&
                           std::any_of(entry->modes.begin(), entry->modes.end(),
                                       [&](const DisplayMode& mode) { return mode.id == modeID; });
            if (!offered) return std::nullopt;
            return Model::Change{Model::Change::Kind::mode, display, modeID, {}};
        });
    }

    bool complete() override {
        auto model = model_.lock();
        if (!open_ || !model) return false;
        // Closed before the refusal check, so a transaction is spent after one attempt: a second
        // complete() fails, as does adding more changes.
        open_ = false;
        double delay;
        std::optional<SimDisplaySystem::Staging> staging;
        {
            std::lock_guard lock(model->mutex);
            if (model->takeRefusal(Step::complete)) return false;
            ++model->completed;
            staging = model->staging;
            delay = model->configurationDelay;
            // The immediate case lands under the same lock as the checks, so no other thread sees
            // the transaction counted but not applied. Staging takes precedence over the plain
            // delay.
            if (!staging && delay <= 0) model->apply(changes_);
        }
        if (staging) {
            std::vector<Model::Change> origins, others;
            // Splits origins from modes and mirrors, keeping the order within each group, so
            // observers can see an arrangement that is only half changed.
            for (const auto& change : changes_)
                (change.kind == Model::Change::Kind::origin ? origins : others).push_back(change);
            auto first = staging->originsFirst ? origins : others;
            auto second = staging->originsFirst ? others : origins;
            auto land = [](std::vector<Model::Change> changes) {
                return [changes = std::move(changes)](Model& later) {
                    {
                        std::lock_guard lock(later.mutex);
                        later.apply(changes);
                    }
                    later.notify();
                };
            };
            model->later(staging->firstAfter, land(std::move(first)));
            // The second wait counts from the first landing: with 0.5 and 1 second the stages land
            // at 0.5 and 1.5. Each stage settles and notifies, even if its group is empty.
            model->later(staging->firstAfter + staging->secondAfter, land(std::move(second)));
        } else if (delay <= 0) {
            model->notify();
        } else {
            // The job owns a copy of the changes, since the transaction may be destroyed before
            // the delay is over. Success is reported now, although the displays change later.
            model->later(delay, [changes = changes_](Model& later) {
                {
                    std::lock_guard lock(later.mutex);
                    later.apply(changes);
                }
                later.notify();
            });
        }
        return true;
    }

    void cancel() override {
        open_ = false;
        changes_.clear();
    }

private:
    template <class Make>
    bool add(Step step, platform::DisplayID display, Make make) {
        auto model = model_.lock();
        if (!open_ || !model) return false;
        std::lock_guard lock(model->mutex);
        // A counted refusal is used up before the display is looked up, so a request for an
        // unknown display consumes one as well. `make` runs under the lock and may rely on the
        // display being online.
        if (model->takeRefusal(step, display) || !model->findOnline(display)) return false;
        std::optional<Model::Change> change = make(*model);
        if (!change) return false;
        changes_.push_back(*change);
        return true;
    }

    std::weak_ptr<Model> model_;
    std::vector<Model::Change> changes_;
    bool open_ = true;
};

// The owner's handle to a virtual display. The display's entry lives in the model and can outlast
// this object.
class SimVirtualDisplay final : public platform::DisplaySystem::VirtualDisplay {
public:
    SimVirtualDisplay(std::weak_ptr<Model> model, platform::DisplayID id, SimDisplaySystem::VirtualDisplayScript script,
                      double idFrom)
        : model_(std::move(model)), id_(id), script_(std::move(script)), idFrom_(idFrom) {}

    ~SimVirtualDisplay() override {
        auto model = model_.lock();
        if (!model) return;
        {
            std::lock_guard lock(model->mutex);
            --model->liveVirtual;
            if (auto* entry = model->find(id_)) entry->released = true;
        }
        // Without a scripted vanish, the entry stays in the model and, if it was online, goes on
        // being listed.
        if (!script_.vanishAfter) return;
        model->later(*script_.vanishAfter, [id = id_](Model& later) {
            later.change([&] {
                // Read before the entry is erased, so that observers hear nothing about a display
                // that had not come online.
                bool wasOnline = later.findOnline(id) != nullptr;
                std::erase_if(later.entries, [&](const Model::Entry& entry) { return entry.id() == id; });
                return wasOnline;
            });
        });
    }

    platform::DisplayID displayID() const override {
        auto model = model_.lock();
        // Imitates a system that hands out the id late: until the scripted time the owner sees a
        // null id, although the entry already exists in the model.
        if (model && script_.idAfter > 0 && model->queue.now() < idFrom_) return nullDisplay;
        return id_;
    }

    bool applySettings(const platform::DisplaySystem::VirtualDisplaySettings& settings) override {
        auto model = model_.lock();
        // Refused or empty settings return here and so do not show up in appliedSettings().
        if (!model || script_.refuseSettings || settings.modes.empty()) return false;
        {
            std::lock_guard lock(model->mutex);
            model->settingsApplied.push_back(settings);
        }
        // With hiDPI, a mode of 1920 by 1080 points has 3840 by 2160 pixels.
        int scale = settings.hiDPI ? 2 : 1;
        std::vector<DisplayMode> modes;
        for (const auto& mode : settings.modes)
            modes.push_back(SimDisplaySystem::mode(mode.width, mode.height, mode.refreshRate, scale));
        std::size_t current = 0;
        // The scripted mode is added behind the requested ones and made current, so the display
        // first shows something its owner did not ask for.
        if (script_.firstShownMode) {
            modes.push_back(*script_.firstShownMode);
            current = modes.size() - 1;
        }
        // Also works before the display appears: the modes are stored without a notification, and
        // the display later comes online with their size.
        model->change([&] {
            auto* entry = model->find(id_);
            if (!entry || entry->released) return false;
            model->assignModeIDs(modes);
            entry->modes = std::move(modes);
            entry->current = current;
            entry->publicHidden = script_.hidePublicModes;
            return entry->online;
        });
        return true;
    }

private:
    std::weak_ptr<Model> model_;
    platform::DisplayID id_;
    SimDisplaySystem::VirtualDisplayScript script_;
    double idFrom_;  // uptime from which displayID() answers
};

}  // namespace

SimDisplaySystem::SimDisplaySystem(MainQueue& queue) : model_(std::make_shared<Model>(queue)) {}

SimDisplaySystem::~SimDisplaySystem() = default;

std::vector<std::uint8_t> SimDisplaySystem::privateDescription(std::int32_t number, std::uint32_t width,
                                                               std::uint32_t height, std::uint16_t refreshRate,
                                                               float scale) {
    // The last field, four bytes at offset 208, ends exactly at the buffer's 212 bytes. `put` does
    // no bounds check, so a changed offset must still fit.
    std::vector<std::uint8_t> bytes(212, 0);
    auto put = [&](std::size_t offset, const void* value, std::size_t size) {
        std::memcpy(bytes.data() + offset, value, size);  // native byte order, as the system writes it
    };
    put(0, &number, 4);
    put(8, &width, 4);
    put(12, &height, 4);
    put(190, &refreshRate, 2);
    put(208, &scale, 4);
    return bytes;
}

DisplayMode SimDisplaySystem::mode(std::int64_t width, std::int64_t height, double refreshRate, int scale) {
    // The id 0 is a placeholder; assignModeIDs() replaces it when the mode is given to a display.
    return DisplayMode{0, width, height, width * scale, height * scale, refreshRate};
}

SimDisplaySystem::Monitor SimDisplaySystem::monitor(std::string name, std::uint32_t serial,
                                                    std::vector<DisplayMode> modes) {
    Monitor monitor;
    monitor.name = std::move(name);
    monitor.serial = serial;
    monitor.modes = std::move(modes);
    return monitor;
}

std::string SimDisplaySystem::uuidFor(std::uint32_t vendor, std::uint32_t model, std::uint32_t serial) {
    // Equal numbers give equal UUIDs, so two identical monitors with the same serial share one.
    // The separators keep triples such as 1, 23, 4 and 12, 3, 4 apart.
    std::string seed = std::to_string(vendor) + ":" + std::to_string(model) + ":" + std::to_string(serial);
    auto digest = crypto::sha256(asBytes(seed));
    // Sixteen bytes give 32 hex digits, which the line below splits into groups of 8, 4, 4, 4 and
    // 12.
    std::string hex = crypto::hexLower(ByteView(digest.data(), 16));
    for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::optional<std::vector<platform::DisplayID>> SimDisplaySystem::onlineDisplays() const {
    std::function<void()> hook;
    {
        std::lock_guard lock(model_->mutex);
        hook = model_->readHook;
    }
    // Called on a copy and without the lock, so the hook may itself change the displays; the list
    // read below then includes that change.
    if (hook) hook();
    std::vector<DisplayID> ids;
    bool changed = false;
    {
        std::lock_guard lock(model_->mutex);
        // A failed read returns before the scripted unplug and plug-in, which therefore wait for
        // the next read that succeeds.
        if (model_->failedReads > 0) {
            --model_->failedReads;
            return std::nullopt;
        }
        for (const auto& entry : model_->entries)
            if (entry.online) ids.push_back(entry.id());
        // The ids were gathered first, so the caller gets a list that is already out of date: it
        // still names the unplugged display and lacks the new one. The exchange clears the script,
        // so it works once.
        if (auto gone = std::exchange(model_->unplugAfterRead, std::nullopt)) {
            changed = std::erase_if(model_->entries, [&](const Model::Entry& e) { return e.id() == *gone; }) > 0;
        }
        if (auto coming = std::exchange(model_->plugInAfterRead, std::nullopt)) {
            model_->plugInLocked(std::move(*coming));
            changed = true;
        }
        if (changed) model_->settle();
    }
    if (changed) model_->notify();
    return ids;
}

std::optional<Display> SimDisplaySystem::display(DisplayID id) const {
    std::function<void(DisplayID)> hook;
    {
        std::lock_guard lock(model_->mutex);
        hook = model_->displayReadHook;
    }
    // Runs without the lock and before the lookup, so a hook that unplugs this display makes the
    // read return nullopt.
    if (hook) hook(id);
    std::lock_guard lock(model_->mutex);
    const auto* entry = model_->findOnline(id);
    if (!entry) return std::nullopt;
    return model_->describe(*entry);
}

platform::DisplayID SimDisplaySystem::mainDisplay() const {
    std::lock_guard lock(model_->mutex);
    return model_->mainless ? nullDisplay : model_->main;
}

std::vector<DisplayMode> SimDisplaySystem::modes(DisplayID id) const {
    std::lock_guard lock(model_->mutex);
    const auto* entry = model_->findOnline(id);
    return entry && !entry->publicHidden ? entry->modes : std::vector<DisplayMode>{};
}

platform::DisplayID SimDisplaySystem::displayWithUUID(std::string_view uuid) const {
    std::lock_guard lock(model_->mutex);
    for (const auto& entry : model_->entries)
        if (entry.online && entry.shown.uuid == uuid) return entry.id();
    return nullDisplay;
}

std::unique_ptr<platform::DisplaySystem::Configuration> SimDisplaySystem::beginConfiguration() {
    std::lock_guard lock(model_->mutex);
    if (model_->takeRefusal(Step::begin)) return nullptr;  // the predicate sees nullDisplay
    return std::make_unique<SimConfiguration>(model_);
}

std::unique_ptr<platform::DisplaySystem::VirtualDisplay> SimDisplaySystem::createVirtualDisplay(
    const VirtualDisplayDescriptor& descriptor) {
    VirtualDisplayScript script;
    DisplayID id;
    {
        std::lock_guard lock(model_->mutex);
        if (model_->virtualScripts.empty()) {
            script = model_->defaultVirtualScript;
        } else {
            script = model_->virtualScripts.front();
            model_->virtualScripts.pop_front();
        }
        // Recorded before the refusal, so createdDescriptors() includes refused attempts. A
        // refused creation also uses up its queued script.
        model_->descriptors.push_back(descriptor);
        if (script.refuseCreation) return nullptr;
        auto& entry = model_->add(descriptor.name, descriptor.vendor, descriptor.product, descriptor.serial);
        entry.awake = !script.appearsAsleep;
        id = entry.id();
        // Paired with the decrement in the destructor of SimVirtualDisplay. It counts handles
        // still held, whether or not their displays are online.
        ++model_->liveVirtual;
    }
    // Without this value the entry stays offline, and the owner holds an id that the online list
    // does not contain.
    if (script.appearAfter) {
        model_->later(*script.appearAfter, [id, script](Model& model) {
            model.change([&] {
                auto* entry = model.find(id);
                if (!entry || entry->released) return false;
                // Moved out and added again at the end, because the list is kept in the order of
                // coming online. The pointer `entry` is invalid once the old element is erased.
                Model::Entry appearing = std::move(*entry);
                std::erase_if(model.entries, [&](const Model::Entry& e) { return e.id() == id; });
                appearing.online = true;
                Point origin = script.appearAt ? *script.appearAt : model.freeOrigin(id);
                // Displays at or right of the new corner make room by its width. If a display 1280
                // wide appears at x 0, the main display moves from 0 to 1280; settling then
                // returns it to 0 and leaves the new one at -1280.
                if (script.pushNeighbours) {
                    double width = Model::pointSize(appearing).width;
                    for (auto& other : model.entries)
                        if (other.online && other.mirrorOf == nullDisplay && other.origin.x >= origin.x)
                            other.origin.x += width;
                }
                model.entries.push_back(std::move(appearing));
                model.entries.back().origin = origin;
                return true;
            });
        });
    }
    return std::make_unique<SimVirtualDisplay>(model_, id, script, model_->queue.now() + script.idAfter);
}

Subscription SimDisplaySystem::observeChanges(std::function<void()> onChange) {
    // The subscription gets the shared pointer and the model keeps a weak one, so the callback
    // stays registered only while someone else holds it.
    auto registration = std::make_shared<std::function<void()>>(std::move(onChange));
    std::lock_guard lock(model_->mutex);
    model_->observers.push_back(registration);
    return Subscription(registration);
}

platform::DisplayID SimDisplaySystem::plugIn(Monitor monitor) {
    DisplayID id = nullDisplay;
    model_->change([&] {
        id = model_->plugInLocked(std::move(monitor));
        return true;
    });
    return id;
}

std::vector<platform::DisplaySystem::MonitorRegistryEntry> SimDisplaySystem::connectedMonitors() const {
    std::lock_guard lock(model_->mutex);
    std::vector<MonitorRegistryEntry> result;
    // Virtual displays are left out, since they are created without the registry flag. A scripted
    // entry replaces the display's own numbers, and the extra entries follow at the end.
    for (const auto& entry : model_->entries)
        if (entry.online && entry.inRegistry)
            result.push_back(entry.registry ? *entry.registry
                                            : MonitorRegistryEntry{entry.shown.vendor, entry.shown.model,
                                                                   entry.shown.serial});
    result.insert(result.end(), model_->extraRegistry.begin(), model_->extraRegistry.end());
    return result;
}

const platform::DisplaySystem::PrivateModes* SimDisplaySystem::privateModes() const {
    std::lock_guard lock(model_->mutex);
    // The view belongs to the model, so the pointer must not be used after the display system is
    // destroyed. A pointer fetched earlier goes on answering if the list is later made
    // unavailable.
    return model_->privateAvailable ? &model_->privateView : nullptr;
}

std::optional<platform::DisplaySystem::RefreshPeriod> SimDisplaySystem::nominalRefreshPeriod(DisplayID id) const {
    std::lock_guard lock(model_->mutex);
    const auto* entry = model_->findOnline(id);
    return entry ? entry->refreshPeriod : std::nullopt;
}

bool SimDisplaySystem::supportsVirtualDisplays() const {
    std::lock_guard lock(model_->mutex);
    return model_->virtualSupported;
}

void SimDisplaySystem::setNominalRefreshPeriod(DisplayID id, std::optional<RefreshPeriod> period) {
    std::lock_guard lock(model_->mutex);
    if (auto* entry = model_->find(id)) entry->refreshPeriod = period;
}

void SimDisplaySystem::setVirtualDisplaysSupported(bool supported) {
    std::lock_guard lock(model_->mutex);
    model_->virtualSupported = supported;
}

void SimDisplaySystem::addRegistryEntry(MonitorRegistryEntry entry) {
    std::lock_guard lock(model_->mutex);
    model_->extraRegistry.push_back(entry);
}

void SimDisplaySystem::setPublicModesHidden(DisplayID id, bool hidden) {
    model_->change([&] {
        auto* entry = model_->find(id);
        if (!entry) return false;
        entry->publicHidden = hidden;
        return entry->online;
    });
}

void SimDisplaySystem::setPrivateModeDescriptions(DisplayID id, std::vector<std::vector<std::uint8_t>> descriptions) {
    std::lock_guard lock(model_->mutex);
    // Changes what the list says, and its count unless that is overridden too, but not which modes
    // a transaction accepts.
    if (auto* entry = model_->find(id)) entry->privateDescriptions = std::move(descriptions);
}

void SimDisplaySystem::setPrivateModeCount(DisplayID id, std::optional<std::int32_t> count) {
    std::lock_guard lock(model_->mutex);
    // Passing nullopt does not remove the override: it fills the outer optional with an empty
    // inner one, so modeCount() then fails.
    if (auto* entry = model_->find(id)) entry->privateCount = count;
}

void SimDisplaySystem::setPrivateCurrentModeNumber(DisplayID id, std::optional<std::int32_t> number) {
    std::lock_guard lock(model_->mutex);
    if (auto* entry = model_->find(id)) entry->privateCurrent = number;
}

void SimDisplaySystem::setPrivateModesAvailable(bool available) {
    std::lock_guard lock(model_->mutex);
    model_->privateAvailable = available;
}

void SimDisplaySystem::refuseWhen(std::function<bool(Step, DisplayID)> predicate) {
    std::lock_guard lock(model_->mutex);
    model_->refusalPredicate = std::move(predicate);
}

void SimDisplaySystem::setStaging(std::optional<Staging> staging) {
    std::lock_guard lock(model_->mutex);
    model_->staging = staging;
}

void SimDisplaySystem::setDisplayReadHook(std::function<void(DisplayID)> hook) {
    std::lock_guard lock(model_->mutex);
    model_->displayReadHook = std::move(hook);
}

void SimDisplaySystem::unplugAfterNextListRead(DisplayID id) {
    std::lock_guard lock(model_->mutex);
    model_->unplugAfterRead = id;
}

void SimDisplaySystem::plugInAfterNextListRead(Monitor monitor) {
    std::lock_guard lock(model_->mutex);
    model_->plugInAfterRead = std::move(monitor);
}

void SimDisplaySystem::setMainless(bool mainless) {
    model_->change([&] {
        model_->mainless = mainless;
        return true;
    });
}

std::vector<platform::DisplaySystem::VirtualDisplayDescriptor> SimDisplaySystem::createdDescriptors() const {
    std::lock_guard lock(model_->mutex);
    return model_->descriptors;
}

std::vector<platform::DisplaySystem::VirtualDisplaySettings> SimDisplaySystem::appliedSettings() const {
    std::lock_guard lock(model_->mutex);
    return model_->settingsApplied;
}

void SimDisplaySystem::unplug(DisplayID id) {
    model_->change([&] {
        // A virtual display that has not come online yet is left alone. Settling afterwards frees
        // the mirrors of the removed display and picks a new main one if needed.
        return std::erase_if(model_->entries, [&](const Model::Entry& e) { return e.id() == id && e.online; }) > 0;
    });
}

void SimDisplaySystem::setAwake(DisplayID id, bool awake) {
    model_->change([&] {
        auto* entry = model_->findOnline(id);
        if (!entry) return false;
        // A sleeping display stays online and keeps its place and mode; it is just no longer
        // reported as active.
        entry->awake = awake;
        return true;
    });
}

void SimDisplaySystem::move(DisplayID id, Point origin) {
    model_->change([&] {
        // An origin of (0, 0) makes the display the main one. Moving the main display elsewhere
        // moves the others instead: sent to (100, 0), it settles back at (0, 0), and a neighbour
        // at 1920 goes to 1820.
        std::vector<Model::Change> changes{{Model::Change::Kind::origin, id, 0, origin}};
        if (!model_->findOnline(id)) return false;
        model_->apply(changes);
        return true;
    });
}

void SimDisplaySystem::makeMain(DisplayID id) {
    model_->change([&] {
        auto* entry = model_->findOnline(id);
        // A mirror is turned down because the main display must stand on its own.
        if (!entry || entry->mirrorOf != nullDisplay) return false;
        model_->main = id;
        return true;
    });
}

void SimDisplaySystem::mirror(DisplayID display, DisplayID master) {
    model_->change([&] {
        auto* entry = model_->findOnline(display);
        if (!entry || (master != nullDisplay && !model_->findOnline(master))) return false;
        model_->setMirror(*entry, master);
        return true;
    });
}

void SimDisplaySystem::switchMode(DisplayID id, std::int32_t modeID) {
    model_->change([&] {
        if (!model_->findOnline(id)) return false;
        model_->apply({{Model::Change::Kind::mode, id, modeID, {}}});
        return true;
    });
}

void SimDisplaySystem::setModes(DisplayID id, std::vector<DisplayMode> modes, std::size_t current) {
    model_->change([&] {
        auto* entry = model_->find(id);
        if (!entry) return false;
        // The list gets new ids before it is stored. An index outside it, as with an empty list,
        // leaves the display without a current mode and so inactive.
        model_->assignModeIDs(modes);
        entry->modes = std::move(modes);
        entry->current = current < entry->modes.size() ? std::optional(current) : std::nullopt;
        return entry->online;
    });
}

void SimDisplaySystem::setRotation(DisplayID id, double degrees) {
    model_->change([&] {
        auto* entry = model_->findOnline(id);
        if (!entry) return false;
        // The sizes follow from the angle when they are read. Neighbours keep their origins, so a
        // quarter turn can leave gaps or overlaps.
        entry->shown.rotation = degrees;
        return true;
    });
}

void SimDisplaySystem::setUUID(DisplayID id, std::optional<std::string> uuid) {
    model_->change([&] {
        auto* entry = model_->find(id);
        if (!entry) return false;
        entry->shown.uuid = std::move(uuid);
        return entry->online;
    });
}

void SimDisplaySystem::failOnlineListReads(int count) {
    std::lock_guard lock(model_->mutex);
    // Replaces what was left of an earlier count instead of adding to it.
    model_->failedReads = count;
}

void SimDisplaySystem::refuse(Step step, int times) {
    std::lock_guard lock(model_->mutex);
    model_->refusals[step] = times;
}

void SimDisplaySystem::setConfigurationDelay(double seconds) {
    std::lock_guard lock(model_->mutex);
    model_->configurationDelay = seconds;
}

void SimDisplaySystem::setReadHook(std::function<void()> hook) {
    std::lock_guard lock(model_->mutex);
    model_->readHook = std::move(hook);
}

void SimDisplaySystem::scriptNextVirtualDisplay(VirtualDisplayScript script) {
    std::lock_guard lock(model_->mutex);
    // Scripts are used in the order they were queued, one per creation; the default applies when
    // the queue is empty.
    model_->virtualScripts.push_back(script);
}

void SimDisplaySystem::setDefaultVirtualDisplayScript(VirtualDisplayScript script) {
    std::lock_guard lock(model_->mutex);
    model_->defaultVirtualScript = script;
}

std::size_t SimDisplaySystem::completedConfigurations() const {
    std::lock_guard lock(model_->mutex);
    // Counts accepted transactions, including those whose changes are still waiting to land.
    return model_->completed;
}

std::size_t SimDisplaySystem::liveVirtualDisplays() const {
    std::lock_guard lock(model_->mutex);
    return model_->liveVirtual;
}

}  // namespace quendrift::sim
