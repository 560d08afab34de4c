#pragma once

#include "core/RemoteInputTypes.hpp"

namespace quendrift {

// One session's remote input: the viewer's pointer, keys, scroll and gestures turned into events on the
// shared display or window. Its display mapping lives in the core so that the coordinator can keep it
// with approvals.
class RemoteInput : public RemoteInputTypes {};

}  // namespace quendrift
