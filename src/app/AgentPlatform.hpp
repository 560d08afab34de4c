#pragma once

#include "core/LocalFiles.hpp"
#include "platform/AsioMainQueue.hpp"
#include "platform/Platform.hpp"

namespace quendrift {

// The platform of a production run: real pieces where Linux has them (network interfaces, the TLS
// listener with its Avahi advertisement, running processes from /proc, the computer's name, stored
// defaults in the agent's folder, the login item as an autostart entry, X11 hot keys, the link opener,
// the FFmpeg video encoder), the simulated computer for the rest (displays, shareable content, windows,
// permissions, the console session), and the headless shell.
platform::Platform makeAgentPlatform(AsioMainQueue& queue, const LocalFiles& files, bool launchedAtLogin);

}  // namespace quendrift
