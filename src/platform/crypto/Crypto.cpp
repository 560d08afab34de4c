/*
 * Shapes OpenSSL calls into value-returning functions for hashing, random bytes, AES-256-GCM and
 * P-256 keys, beside plain hex and base64 conversion. OpenSSL objects sit in owners that free them
 * on each return path. Failures take two routes: computing steps throw CryptoError, mostly through
 * require, while parsing, opening and verifying answer nullopt or false. The combined open form
 * turns that nullopt into an exception. Key bytes coming in pass through fromParams and then
 * checkKey before a key object is made from them. No function leaves state behind for another.
 */
#include "platform/crypto/Crypto.hpp"

#include "platform/Owned.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

namespace quendrift::crypto {

namespace {

using platform::outParam;
using platform::Owned;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Bn = Owned<BIGNUM, BN_clear_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;

void require(bool ok, const char* what) {
    if (!ok) throw CryptoError(what);
}

constexpr char curveName[] = "prime256v1";
constexpr std::size_t coordinateSize = 32;
// The format byte, then X and Y: 1 + 2 * 32 = 65 bytes.
constexpr std::size_t uncompressedSize = 1 + 2 * coordinateSize;

// Builds an EC key from parameters; selection is EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR.
Pkey fromParams(ByteView point, const BIGNUM* scalar, int selection) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    // A length of 0 makes OpenSSL measure the string itself.
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0)) return nullptr;
    // The builder keeps only a pointer here, so the point's bytes must stay alive until
    // OSSL_PARAM_BLD_to_param copies them. The same holds for the scalar.
    if (!OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return nullptr;
    // A null scalar leaves the private part out, which is how a public key is built.
    if (scalar && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)) return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    Pkey key;
    if (EVP_PKEY_fromdata(ctx.get(), outParam(key), selection, params.get()) <= 0) return nullptr;
    return key;
}

bool checkKey(EVP_PKEY* key, bool isPrivate) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return false;
    // The pair check proves the point is on the curve and belongs to the scalar.
    return (isPrivate ? EVP_PKEY_pairwise_check(ctx.get()) : EVP_PKEY_public_check(ctx.get())) == 1;
}

// Reads the public half of either kind of key, since a key pair carries its point too. Callers
// rely on exactly 65 bytes starting with 04; a compressed point (33 bytes) fails the check instead
// of being passed on.
Bytes publicPoint(EVP_PKEY* key) {
    Bytes point(uncompressedSize);
    size_t length = 0;
    require(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) == 1 &&
                length == uncompressedSize && point[0] == 0x04,
            "cannot read the P-256 public key");
    return point;
}

}  // namespace


Digest sha256(ByteView data) {
    Digest out{};
    require(SHA256(data.data(), data.size(), out.data()) != nullptr, "SHA-256 failed");
    return out;
}

Digest hmacSha256(ByteView key, ByteView data) {
    Digest out{};
    unsigned int length = 0;
    // OpenSSL refuses a null key pointer even for an empty key.
    static const std::uint8_t empty = 0;
    const void* keyData = key.empty() ? &empty : key.data();
    require(HMAC(EVP_sha256(), keyData, int(key.size()), data.data(), data.size(), out.data(), &length) != nullptr &&
                length == out.size(),
            "HMAC-SHA256 failed");
    return out;
}

Bytes secureRandom(std::size_t count) {
    Bytes out(count);
    // A count of 0 skips the generator and gives an empty buffer. On failure the buffer is wiped
    // before the throw, so no partial output stays in freed memory.
    if (count > 0 && RAND_bytes(out.data(), int(count)) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        throw CryptoError("the secure random generator failed");
    }
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Two empty views are equal; answering here keeps pointers that may be null away from
    // CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexLower(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High half first: 0xA7 gives 'a' (0xA7 >> 4 = 10), then '7' (0xA7 & 0x0F = 7).
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::optional<Bytes> parseHex(std::string_view text) {
    // Even length is what lets the loop read text[i + 1] without a bound check. Empty text passes
    // and gives empty bytes, not nullopt.
    if (text.size() % 2) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "4f" gives 4 << 4 | 15 = 79.
        out.push_back(std::uint8_t(hi << 4 | lo));
    }
    return out;
}

namespace {
constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Each character's value in the alphabet, -1 for every other byte.
constexpr std::array<std::int8_t, 256> base64Values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    // Stops at 64 because the array's last element is the string's terminating null, which must
    // keep its -1.
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(base64Alphabet[i])] = std::int8_t(i);
    return values;
}();
}  // namespace

std::string base64Encode(ByteView bytes) {
    // Rounds up to whole groups of three: 5 bytes give (5 + 2) / 3 * 4 = 8 characters. Filling
    // with '=' first means the last group only has to overwrite the places that carry data.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    std::size_t i = 0, o = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        // Three bytes become 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46,
        // which is "TWFu".
        std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out[o] = base64Alphabet[(n >> 18) & 63];
        out[o + 1] = base64Alphabet[(n >> 12) & 63];
        out[o + 2] = base64Alphabet[(n >> 6) & 63];
        out[o + 3] = base64Alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest) {
        // The one or two bytes left sit at the top of the 24 bits with zeros below. A lone 4D
        // gives indexes 19 and 16, so "TQ==".
        std::uint32_t n = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out[o] = base64Alphabet[(n >> 18) & 63];
        out[o + 1] = base64Alphabet[(n >> 12) & 63];
        if (rest == 2) out[o + 2] = base64Alphabet[(n >> 6) & 63];
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4) return std::nullopt;
    // Must come before lastQuad, whose subtraction would wrap around for empty text.
    if (text.empty()) return Bytes{};
    auto value = [](char c) { return int(base64Values[static_cast<unsigned char>(c)]); };
    const std::size_t lastQuad = text.size() - 4;
    // A '=' in third place counts only when the fourth is '=' too. "AB=C" therefore has pad 0, and
    // its '=' is refused later as a character outside the alphabet.
    const int pad = (text[lastQuad + 3] == '=') + (text[lastQuad + 2] == '=' && text[lastQuad + 3] == '=');
    Bytes out(text.size() / 4 * 3 - std::size_t(pad));
    std::size_t o = 0;
    // Padding may stand only in the last group, so this loop stops before it; a '=' met here has
    // the value -1 and fails.
    for (std::size_t i = 0; i < lastQuad; i += 4, o += 3) {
        int a = value(text[i]), b = value(text[i + 1]), c = value(text[i + 2]), d = value(text[i + 3]);
        // The OR is negative as soon as one value is -1, so a single test covers all four.
        if ((a | b | c | d) < 0) return std::nullopt;
        std::uint32_t n = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
        out[o] = std::uint8_t(n >> 16);
        out[o + 1] = std::uint8_t(n >> 8);
        out[o + 2] = std::uint8_t(n);
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
        // Padded places count as zero bits, so n is 24 bits wide whatever the padding. "TQ=="
        // gives 0x4D0000, the single byte 4D; "TR==" gives 0x4D1000 and is refused below for its
        // stray low bits.
        int v = k >= 4 - pad ? 0 : value(text[lastQuad + k]);
        if (v < 0) return std::nullopt;
        n = n << 6 | std::uint32_t(v);
    }
    // Bits below the last full byte must be zero in canonical base64.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
    out[o] = std::uint8_t(n >> 16);
    if (pad < 2) out[o + 1] = std::uint8_t(n >> 8);
    if (pad < 1) out[o + 2] = std::uint8_t(n);
    return out;
}

// The caller must never use a nonce twice with the same key, as GCM loses both secrecy and
// authenticity then. aes256GcmSealCombined draws a random one itself.
Sealed aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    require(key.size() == 32 && nonce.size() == 12, "AES-256-GCM needs a 32-byte key and a 12-byte nonce");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    require(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1,
            "AES-256-GCM init failed");
    int length = 0;
    // A null output pointer marks the input as associated data: covered by the tag but not
    // encrypted. It has to go in before any plaintext.
    if (!aad.empty()) require(EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), int(aad.size())) == 1, "AAD");
    Sealed sealed;
    // GCM adds no padding, so ciphertext and plaintext have the same length.
    sealed.ciphertext.resize(plaintext.size());
    if (!plaintext.empty())
        require(EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &length, plaintext.data(), int(plaintext.size())) ==
                    1,
                "AES-256-GCM encrypt failed");
    int tail = 0;
    require(EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + length, &tail) == 1, "AES-256-GCM final failed");
    // The tag can be read only after the final step has completed it.
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.tag.data()) == 1, "AES-256-GCM tag");
    return sealed;
}

std::optional<Bytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag, ByteView aad) {
    // Wrong sizes give nullopt here, whereas sealing throws for them.
    if (key.size() != 32 || nonce.size() != 12 || tag.size() != 16) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    int length = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), int(aad.size())) != 1)
        return std::nullopt;
    Bytes plain(ciphertext.size());
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &length, ciphertext.data(), int(ciphertext.size())) != 1)
        return std::nullopt;
    // The control call takes a non-const pointer, hence the copy. The tag must be set before the
    // final step, which compares it.
    Bytes tagCopy(tag.begin(), tag.end());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tagCopy.data()) != 1) return std::nullopt;
    int tail = 0;
    // Until this step succeeds the decrypted bytes are unauthenticated; on a mismatch they are
    // wiped and not returned.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &tail) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

Bytes aes256GcmSealCombined(ByteView key, ByteView plaintext) {
    Bytes combined = secureRandom(12);
    // At this point combined holds just the 12 nonce bytes, so it serves as the nonce. Ciphertext
    // and tag are appended afterwards: a 100-byte plaintext ends up as 12 + 100 + 16 = 128 bytes.
    Sealed sealed = aes256GcmSeal(key, combined, plaintext);
    combined.insert(combined.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    combined.insert(combined.end(), sealed.tag.begin(), sealed.tag.end());
    return combined;
}

Bytes aes256GcmOpenCombined(ByteView key, ByteView combined) {
    constexpr std::size_t nonceSize = 12, tagSize = 16;
    // Also keeps the subtraction below from wrapping. Exactly 28 bytes is allowed: an empty
    // message with its nonce and tag.
    if (combined.size() < nonceSize + tagSize) throw IncorrectParameterSize();
    auto opened = aes256GcmOpen(key, combined.first(nonceSize),
                                combined.subspan(nonceSize, combined.size() - nonceSize - tagSize),
                                combined.last(tagSize));
    if (!opened) throw AuthenticationFailure();
    return std::move(*opened);
}

// ---- P-256 ----

std::optional<P256PublicKey> P256PublicKey::fromUncompressed(ByteView point) {
    // The size test comes first, so point[0] is not read from an empty view.
    if (point.size() != uncompressedSize || point[0] != 0x04) return std::nullopt;
    std::shared_ptr<EVP_PKEY> shared = fromParams(point, nullptr, EVP_PKEY_PUBLIC_KEY);
    if (!shared || !checkKey(shared.get(), false)) return std::nullopt;
    return P256PublicKey(shared);
}

Bytes P256PublicKey::uncompressed() const { return publicPoint(key_.get()); }

bool P256PublicKey::verify(ByteView data, ByteView derSignature) const {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) return false;
    // Only 1 means a match; a wrong signature, malformed DER and an internal error all come out as
    // false.
    return EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(), data.data(), data.size()) == 1;
}

P256PrivateKey P256PrivateKey::generate() {
    std::shared_ptr<EVP_PKEY> key = Pkey(EVP_EC_gen(curveName));
    require(key != nullptr, "cannot generate a P-256 key");
    return P256PrivateKey(std::move(key));
}

std::optional<P256PrivateKey> P256PrivateKey::fromX963(ByteView bytes) {
    if (bytes.size() != uncompressedSize + coordinateSize || bytes[0] != 0x04) return std::nullopt;
    // The scalar is the last 32 bytes, big-endian, starting at offset 65.
    Bn scalar(BN_bin2bn(bytes.data() + uncompressedSize, int(coordinateSize), nullptr));
    if (!scalar || BN_is_zero(scalar.get())) return std::nullopt;
    // The point is taken from the bytes rather than computed from the scalar, so the pair check
    // that follows is what catches halves that do not belong together.
    std::shared_ptr<EVP_PKEY> shared = fromParams(bytes.first(uncompressedSize), scalar.get(), EVP_PKEY_KEYPAIR);
    if (!shared || !checkKey(shared.get(), true)) return std::nullopt;
    return P256PrivateKey(shared);
}

Bytes P256PrivateKey::x963Representation() const {
    Bytes out = publicPoint(key_.get());
    // Bn releases with BN_clear_free, so this copy of the scalar is wiped when the function ends
    // or throws.
    Bn scalar;
    require(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, outParam(scalar)) == 1,
            "cannot read the private scalar");
    std::size_t start = out.size();
    out.resize(start + coordinateSize);
    // Pads on the left to a fixed 32 bytes, so that fromX963 finds each part at its offset: a
    // scalar of 1 becomes 31 zero bytes and then 01.
    require(BN_bn2binpad(scalar.get(), out.data() + start, int(coordinateSize)) == int(coordinateSize),
            "private scalar out of range");
    return out;
}

P256PublicKey P256PrivateKey::publicKey() const {
    // Going through the point's bytes gives the result a separate OpenSSL key without the scalar,
    // rather than a share of the private one.
    auto pub = P256PublicKey::fromUncompressed(publicPoint(key_.get()));
    require(pub.has_value(), "cannot derive the P-256 public key");
    return *pub;
}

Bytes P256PrivateKey::sign(ByteView data) const {
    MdCtx ctx(EVP_MD_CTX_new());
    require(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1, "sign init");
    std::size_t length = 0;
    // With no output buffer this only reports the largest size a signature can take.
    require(EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) == 1, "sign size");
    Bytes signature(length);
    require(EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) == 1, "ECDSA signing failed");
    // DER drops leading zeros from its integers, so a signature may be shorter than the maximum;
    // the second call set length to the real size.
    signature.resize(length);
    return signature;
}

}  // namespace quendrift::crypto
