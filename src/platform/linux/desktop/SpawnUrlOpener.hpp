#pragma once

#include "platform/UrlOpener.hpp"

#include <string>
#include <vector>

namespace quendrift::platform {

// Opens links with the desktop's opener program (xdg-open), started directly with the link as its one
// argument: no shell ever sees the link, so nothing in it is interpreted.
class SpawnUrlOpener final : public UrlOpener {
public:
    explicit SpawnUrlOpener(std::string program = "xdg-open");
    // Refuses an empty link and one that begins with '-' (the opener would read it as an option).
    bool open(const std::string& url) override;

private:
    std::string program_;
};

// Starts `argv[0]` (searched on PATH) with exactly these arguments and the current environment, without
// a shell, and reaps it in the background. False when it could not be started.
bool spawnDetached(const std::vector<std::string>& argv);

}  // namespace quendrift::platform
