/*
 * Turns an exception, direct or held by pointer, into display text; a null pointer gives empty
 * text, and a non-standard exception a fixed message.
 */
#include "core/QuendriftError.hpp"

namespace quendrift {

std::string localizedDescription(const std::exception& error) { return error.what(); }

std::string localizedDescription(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return localizedDescription(e);
    } catch (...) {
        return "알 수 없는 오류";
    }
}

}  // namespace quendrift
