/*
 * Binds each signaling failure to its fixed user-facing text; among the factories only
 * requestRejected also carries data, the HTTP status.
 */
#include "transport/SignalErrors.hpp"

#include "transport/Texts.hpp"

namespace quendrift {

// Both texts are constants of static lifetime, so the pointer stays good after the exception is
// gone.
const char* SignalServiceError::what() const noexcept {
    return kind_ == Kind::accessDenied ? texts::signalAccessDenied : texts::signalInvalidConfiguration;
}

SignalError SignalError::invalidAddress() { return SignalError(texts::signalInvalidAddress); }
SignalError SignalError::requestRejected(int status) {
    SignalError error(texts::signalRequestRejected);
    error.status = status;
    return error;
}
SignalError SignalError::sealFailed() { return SignalError(texts::signalSealFailed); }
SignalError SignalError::malformed() { return SignalError(texts::signalMalformed); }

}  // namespace quendrift
