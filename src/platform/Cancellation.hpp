#pragma once

#include "platform/Task.hpp"

#include <exception>

namespace quendrift {

// Whether a task's failure was its cancellation rather than an error.
inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace quendrift
