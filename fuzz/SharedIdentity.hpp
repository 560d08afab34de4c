#pragma once

// The TLS identity every agent of a fuzz target's process starts with, made once: reading and making
// an identity (a key, a signed certificate and their parsing) is most of what building an agent
// costs, and no input reaches it.

#include "core/HostIdentity.hpp"
#include "host/HostConfiguration.hpp"

namespace quendrift::fuzzing {

// `configuration` with its identity loader handing out the process's one identity.
inline HostConfiguration withSharedIdentity(HostConfiguration configuration) {
    static const HostIdentity identity = HostIdentity::ephemeral();
    configuration.loadIdentity = [](const LocalFiles&) { return identity; };
    return configuration;
}

}  // namespace quendrift::fuzzing
