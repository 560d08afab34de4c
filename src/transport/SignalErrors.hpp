#pragma once

#include "core/QuendriftError.hpp"

#include <exception>

namespace quendrift {

// What the signaling service itself refused: the access key, or a configuration or reply it cannot
// serve. Callers map the two to their own states (the relay host's status line).
class SignalServiceError : public std::exception {
public:
    enum class Kind { accessDenied, invalidConfiguration };
    explicit SignalServiceError(Kind kind) : kind_(kind) {}
    static SignalServiceError accessDenied() { return SignalServiceError(Kind::accessDenied); }
    static SignalServiceError invalidConfiguration() { return SignalServiceError(Kind::invalidConfiguration); }

    Kind kind() const { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

// The signaling client's own failures, each with its Korean text.
class SignalError : public QuendriftError {
public:
    using QuendriftError::QuendriftError;
    static SignalError invalidAddress();   // the relay profile is not valid
    // A status outside 200…299 that maps to nothing else (a redirect, a server error …), kept in `status`.
    static SignalError requestRejected(int status = 0);
    static SignalError sealFailed();
    static SignalError malformed();  // a mailbox envelope or message of the wrong form

    int status = 0;  // the HTTP status of a rejected request
};

}  // namespace quendrift
