#pragma once

#include "platform/Bytes.hpp"

#include <filesystem>

namespace quendrift::platform {

// Replaces `file` atomically: a temporary file beside it, created with `mode`, written, flushed and
// renamed over the target, then the rename itself made durable. A reader sees the old content or the
// new, never a part. Throws std::system_error naming the step and the path; the old content stays and
// no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& file, ByteView data, int mode);

}  // namespace quendrift::platform
