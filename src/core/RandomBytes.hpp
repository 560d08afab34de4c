#pragma once

#include "platform/Bytes.hpp"

#include <cstddef>

namespace quendrift {

// `count` bytes from the system's secure generator; QuendriftError "보안 난수를 만들 수 없습니다." when
// it fails.
Bytes randomBytes(std::size_t count);

}  // namespace quendrift
