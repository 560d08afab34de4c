#pragma once

#include "core/LocalFiles.hpp"
#include "platform/linux/asio/AsioMainQueue.hpp"
#include "platform/Platform.hpp"

#include <functional>
#include <optional>
#include <string>

namespace quendrift {

// Which desktop the agent shares: the X11 one of $DISPLAY, or the simulated computer's.
enum class AgentDesktop { x11, simulated };

// The QUENDRIFT_DESKTOP setting: "x11" or "simulated"; unset or empty: nullopt (X11 when $DISPLAY
// opens, else simulated). Throws std::runtime_error for any other value.
std::optional<AgentDesktop> agentDesktopSetting(const char* value);

// The platform of a production run: real pieces where Linux has them (network interfaces, the TLS
// listener with its Avahi advertisement, running processes from /proc, the computer's name, stored
// defaults in the agent's folder, the login item as an autostart entry, X11 hot keys, the link opener,
// the FFmpeg video encoder, the console session from the login manager when the system bus answers; on an
// X11 desktop its displays, windows, capture and screen-recording permission), the simulated computer for
// the rest (accessibility, the console session without a login manager, and without X11 the displays,
// windows, capture and permissions), and the headless shell. Throws
// std::runtime_error when a setting is wrong or the X11 desktop it asks for cannot be opened. When the
// simulated computer stands in for an X11 desktop that was not asked away, `tell` gets a line for the
// person at the terminal saying why and what to do (the log alone is easily missed).
platform::Platform makeAgentPlatform(AsioMainQueue& queue, const LocalFiles& files, bool launchedAtLogin,
                                     const std::function<void(const std::string&)>& tell = {});

}  // namespace quendrift
