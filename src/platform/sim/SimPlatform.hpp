#pragma once

#include "platform/HeadlessAppShell.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"
#include "platform/sim/MemoryDefaults.hpp"
#include "platform/sim/RecordingUrlOpener.hpp"
#include "platform/sim/SimComputerName.hpp"
#include "platform/sim/SimDisplaySystem.hpp"
#include "platform/sim/SimHotKeys.hpp"
#include "platform/sim/SimLoginItems.hpp"
#include "platform/sim/SimPermissions.hpp"
#include "platform/sim/SimRunningApplications.hpp"
#include "platform/sim/SimSessionMonitor.hpp"
#include "platform/sim/SimWindowOwners.hpp"

#include <memory>

namespace quendrift::sim {

// A whole simulated computer for one agent: every platform piece simulated, each reachable by its own
// type so that a test scripts it. Starts with no displays, both permissions granted, an unlocked
// console session, no login item and empty defaults.
struct SimPlatform {
    explicit SimPlatform(MainQueue& queue)
        : displays(std::make_shared<SimDisplaySystem>(queue)),
          windowOwners(std::make_shared<SimWindowOwners>()),
          applications(std::make_shared<SimRunningApplications>()),
          permissions(std::make_shared<SimPermissions>()),
          session(std::make_shared<SimSessionMonitor>(queue)),
          computerName(std::make_shared<SimComputerName>()),
          defaults(std::make_shared<MemoryDefaults>()),
          loginItems(std::make_shared<SimLoginItems>()),
          hotKeys(std::make_shared<SimHotKeys>()),
          shell(std::make_shared<platform::HeadlessAppShell>()),
          urlOpener(std::make_shared<RecordingUrlOpener>()) {}

    std::shared_ptr<SimDisplaySystem> displays;
    std::shared_ptr<SimWindowOwners> windowOwners;
    std::shared_ptr<SimRunningApplications> applications;
    std::shared_ptr<SimPermissions> permissions;
    std::shared_ptr<SimSessionMonitor> session;
    std::shared_ptr<SimComputerName> computerName;
    std::shared_ptr<MemoryDefaults> defaults;
    std::shared_ptr<SimLoginItems> loginItems;
    std::shared_ptr<SimHotKeys> hotKeys;
    std::shared_ptr<platform::HeadlessAppShell> shell;
    std::shared_ptr<RecordingUrlOpener> urlOpener;

    platform::Platform platform() const {
        return platform::Platform{displays, windowOwners, applications, permissions, session, computerName,
                                  defaults,  loginItems,   hotKeys,      shell,       urlOpener};
    }
};

}  // namespace quendrift::sim
