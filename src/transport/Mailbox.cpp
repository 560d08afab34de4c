/*
 * Derives a mailbox address and a payload key from a token digest and a direction, and seals or
 * opens JSON messages under that key. Both values come from the same keyed hash and differ only in
 * the purpose written into the label. Nothing is kept between calls: sealing and opening each
 * derive the key again and hold it in a guard that wipes it on return or throw. A message opens
 * only with the digest and direction it was sealed under.
 */
#include "transport/Mailbox.hpp"

#include "transport/SignalErrors.hpp"
#include "transport/limits.hpp"

#include <openssl/crypto.h>

namespace quendrift::Mailbox {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// For the purpose "mailbox/" and the direction "offer" this gives "quendrift-v1/mailbox/offer".
// Both purposes are 8 bytes long and differ, so an address label can never equal a payload label.
std::string label(std::string_view purpose, std::string_view direction) {
    std::string text;
    text.reserve(labelPrefix.size() + purpose.size() + direction.size());
    text.append(labelPrefix).append(purpose).append(direction);
    return text;
}

// Wipes a derived key when it goes out of scope.
struct KeyGuard {
    crypto::Digest key;
    ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct NestedTooDeep {};

}  // namespace

std::string tokenDigest(std::string_view token) { return crypto::hexLower(crypto::sha256(asBytes(token))); }

crypto::Digest derive(std::string_view digest, std::string_view labelText) {
    Bytes key;
    // Room for the longest possible key up front: growing the buffer would leave key bytes in
    // freed memory that the wipe below does not reach.
    key.reserve(digest.size() / 2);
    for (std::size_t i = 0; i + 1 < digest.size(); i += 2) {
        int high = hexValue(digest[i]), low = hexValue(digest[i + 1]);
        // "4a" becomes 4 * 16 + 10 = 74.
        if (high >= 0 && low >= 0) key.push_back(std::uint8_t(high * 16 + low));
    }
    auto result = crypto::hmacSha256(key, asBytes(labelText));
    OPENSSL_cleanse(key.data(), key.size());
    return result;
}

std::string address(std::string_view digest, std::string_view direction) {
    return crypto::hexLower(derive(digest, label(addressPurpose, direction)));
}

crypto::Digest payloadKey(std::string_view digest, std::string_view direction) {
    return derive(digest, label(payloadPurpose, direction));
}

Json seal(const Json& message, std::string_view digest, std::string_view direction) {
    KeyGuard key{payloadKey(digest, direction)};
    // Strict handling throws on invalid UTF-8 instead of altering the text. This stands outside
    // the try, so the serialiser's own error reaches the caller, not sealFailed.
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::strict);
    Bytes combined;
    try {
        combined = crypto::aes256GcmSealCombined(key.key, asBytes(text));
    } catch (const crypto::CryptoError&) {
        throw SignalError::sealFailed();
    }
    return Json{{"sealed", crypto::base64Encode(combined)}};
}

Json open(const Json& envelope, std::string_view digest, std::string_view direction) {
    KeyGuard key{payloadKey(digest, direction)};
    const Json* sealed = nullptr;
    if (envelope.is_object()) {
        auto found = envelope.find("sealed");
        if (found != envelope.end() && found->is_string()) sealed = &*found;
    }
    if (!sealed) throw SignalError::malformed();
    auto bytes = crypto::base64Decode(sealed->get_ref<const std::string&>());
    if (!bytes) throw SignalError::malformed();
    // Decryption checks the tag first, so the parser below sees only authenticated text.
    Bytes plain = crypto::aes256GcmOpenCombined(key.key, *bytes);
    // Copying or destroying a value recurses once per level: a sealed message nests only a few.
    auto limitNesting = [](int enclosing, Json::parse_event_t event, Json&) {
        bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // The outermost object or array arrives with `enclosing` 0, so a limit of 3 would admit
        // depths 0, 1 and 2 and throw at the fourth level.
        if (opens && enclosing >= signalLimits::maxMessageNesting) throw NestedTooDeep{};
        return true;
    };
    Json message;
    try {
        message = Json::parse(plain.begin(), plain.end(), limitNesting);
    } catch (const NestedTooDeep&) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw SignalError::malformed();
    } catch (...) {
        // The decrypted text is wiped before a parser error travels on, as on the other ways out.
        OPENSSL_cleanse(plain.data(), plain.size());
        throw;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!message.is_object()) throw SignalError::malformed();
    return message;
}

}  // namespace quendrift::Mailbox
