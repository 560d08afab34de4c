#pragma once

// The agent's cryptography, on OpenSSL 3. Nothing here is hand-written cryptography: every primitive
// is OpenSSL's; this layer only shapes the calls.

#include "platform/Bytes.hpp"

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace quendrift::crypto {

struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(ByteView data);
Digest hmacSha256(ByteView key, ByteView data);

// Fills `count` bytes from the system's secure generator; throws CryptoError when it cannot.
Bytes secureRandom(std::size_t count);

// Compares in constant time: lengths first, then every byte is combined before deciding.
bool constantTimeEqual(ByteView a, ByteView b);
inline bool constantTimeEqual(std::string_view a, std::string_view b) {
    return constantTimeEqual(asBytes(a), asBytes(b));
}

// Lower-case hexadecimal, two digits a byte, no separator.
std::string hexLower(ByteView bytes);
// Parses hexadecimal of either case; nullopt for odd length or a non-digit.
std::optional<Bytes> parseHex(std::string_view text);

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string base64Encode(ByteView bytes);
// Strict: the alphabet only, padded to a multiple of four, no white space. nullopt otherwise.
std::optional<Bytes> base64Decode(std::string_view text);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag.
struct Sealed {
    Bytes ciphertext;
    std::array<std::uint8_t, 16> tag{};
};
Sealed aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
// nullopt when the tag does not verify.
std::optional<Bytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag, ByteView aad = {});

// The combined form of one AES-256-GCM message: nonce (12 bytes), ciphertext, tag (16 bytes).
struct IncorrectParameterSize : CryptoError {
    IncorrectParameterSize() : CryptoError("incorrect parameter size") {}
};
struct AuthenticationFailure : CryptoError {
    AuthenticationFailure() : CryptoError("authentication failure") {}
};
// Seals under a fresh random nonce.
Bytes aes256GcmSealCombined(ByteView key, ByteView plaintext);
// Throws IncorrectParameterSize when `combined` is shorter than nonce and tag, AuthenticationFailure
// when the tag does not verify.
Bytes aes256GcmOpenCombined(ByteView key, ByteView combined);

// A P-256 public key.
class P256PublicKey {
public:
    // From the 65-byte uncompressed point (04, X, Y); nullopt when it is not a point on the curve.
    static std::optional<P256PublicKey> fromUncompressed(ByteView point);
    Bytes uncompressed() const;
    // Verifies a DER ECDSA signature over SHA-256(data).
    bool verify(ByteView data, ByteView derSignature) const;
    EVP_PKEY* get() const { return key_.get(); }

private:
    explicit P256PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    friend class P256PrivateKey;
    std::shared_ptr<EVP_PKEY> key_;
};

// A P-256 signing key.
class P256PrivateKey {
public:
    static P256PrivateKey generate();
    // From the ANSI X9.63 private form: 04, X, Y, then the scalar: 97 bytes. nullopt when the bytes are
    // no valid P-256 key pair.
    static std::optional<P256PrivateKey> fromX963(ByteView bytes);

    Bytes x963Representation() const;
    P256PublicKey publicKey() const;
    // ECDSA over SHA-256(data); the DER form of the signature.
    Bytes sign(ByteView data) const;

    EVP_PKEY* get() const { return key_.get(); }

private:
    explicit P256PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace quendrift::crypto
