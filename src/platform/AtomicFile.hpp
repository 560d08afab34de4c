#pragma once

#include "platform/Bytes.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quendrift::platform {

// Replaces `file` atomically: a temporary file beside it, created with `mode`, written, flushed and
// renamed over the target, then the rename itself made durable. A reader sees the old content or the
// new, never a part. Throws std::system_error naming the step and the path; the old content stays and
// no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& file, ByteView data, int mode);

// Removes the temporary files that writeFileAtomically leaves when the process is killed between
// creating and renaming one: regular files in `folder` named "<name>.tmp-" and 12 lower-case hexadecimal
// digits, where <name> starts with `prefix` (empty: any). Anything else stays. Returns how many went;
// a folder that cannot be read removes nothing. Called at start, before anything writes.
std::size_t removeStaleTemporaries(const std::filesystem::path& folder, std::string_view prefix = {});

}  // namespace quendrift::platform
