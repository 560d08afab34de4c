/*
 * Maps the kind of a failed lookup to a fixed text, which what() returns without building a
 * string.
 */
#include "host/sources/CaptureSourceLookup.hpp"

#include "host/Texts.hpp"

namespace quendrift {

const char* CaptureSourceLookupError::what() const noexcept {
    switch (kind) {
        case Kind::timedOut: return texts::host::lookupTimedOut;
        case Kind::waitingForSystem: return texts::host::lookupWaitingForSystem;
    }
    return "";
}

}  // namespace quendrift
