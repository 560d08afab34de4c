/*
 * Fetches random bytes from the crypto layer and replaces its CryptoError with a QuendriftError
 * carrying text for the user.
 */
#include "core/RandomBytes.hpp"

#include "core/QuendriftError.hpp"
#include "core/Texts.hpp"
#include "platform/crypto/Crypto.hpp"

namespace quendrift {

Bytes randomBytes(std::size_t count) {
    try {
        return crypto::secureRandom(count);
    } catch (const crypto::CryptoError&) {
        throw QuendriftError(texts::randomBytesFailed);
    }
}

}  // namespace quendrift
