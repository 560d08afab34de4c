/*
 * Creates, stores and reopens a P-256 key with a self-signed X.509 certificate, whose DER is
 * assembled by hand. Loaded and ephemeral identities both pass through open, which pairs key and
 * certificate and computes the fingerprint. The fingerprint depends on the exact certificate
 * bytes, so the stored certificate is reused and never rebuilt from the key.
 */
#include "core/HostIdentity.hpp"

#include "core/Hex.hpp"
#include "core/JsonCoding.hpp"
#include "core/QuendriftError.hpp"
#include "core/RandomBytes.hpp"
#include "core/Texts.hpp"
#include "platform/crypto/Crypto.hpp"

#include <chrono>
#include <ctime>
#include <stdexcept>

namespace quendrift {

namespace {

constexpr double oneDay = 86'400;
constexpr double tenYears = 315'360'000;  // 3,650 days after now, one day before: 3,651 days in all

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// "yyyyMMddHHmmss'Z'" in UTC.
std::string generalizedTime(double unixSeconds) {
    std::time_t t = std::time_t(std::floor(unixSeconds));
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    // Zero padding keeps each field at its fixed width: 0 seconds gives "19700101000000Z".
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// ecdsa-with-SHA256 (1.2.840.10045.4.3.2), no parameters.
const std::initializer_list<std::uint8_t> ecdsaWithSha256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};

// The lengths are written out by hand: 0x0F is the 15 characters of the name, 0x16 and 0x18 the
// enclosing SEQUENCE and SET. Changing the text means changing all three. The outer SEQUENCE is
// added by the caller.
Bytes commonNameQuendriftLocal() {
    Bytes name;
    append(name, {0x31, 0x18, 0x30, 0x16, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x0F});
    append(name, asBytes("Quendrift Local"));
    return name;
}

}  // namespace

// DER requires the shortest length form, hence the three ranges: 100 bytes are written as 64, 200
// as 81 C8 and 300 as 82 01 2C.
Bytes HostIdentity::der(std::uint8_t tag, ByteView content) {
    Bytes out{tag};
    std::size_t n = content.size();
    if (n < 128) {
        out.push_back(std::uint8_t(n));
    } else if (n < 256) {
        append(out, {0x81, std::uint8_t(n)});
    } else if (n < 65536) {
        append(out, {0x82, std::uint8_t(n >> 8), std::uint8_t(n)});
    } else {
        throw std::length_error("DER content longer than 65,535 bytes");
    }
    append(out, content);
    return out;
}

Bytes HostIdentity::makeCertificate(const crypto::P256PrivateKey& key) {
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return makeCertificate(key, now);
}

Bytes HostIdentity::makeCertificate(const crypto::P256PrivateKey& key, double unixNow) {
    // Version 3 is encoded as the integer 2; extensions are allowed only in that version.
    Bytes version = der(0xA0, Bytes{0x02, 0x01, 0x02});

    // The leading 01 keeps the integer positive and free of redundant zero bytes whatever the
    // random bytes are. The 16 bytes stay within X.509's limit of 20.
    Bytes serial{0x01};
    append(serial, randomBytes(15));
    Bytes serialNumber = der(0x02, serial);

    Bytes signature = der(0x30, Bytes(ecdsaWithSha256));
    Bytes issuer = der(0x30, commonNameQuendriftLocal());

    Bytes times;
    // Starting a day in the past keeps the certificate valid for a viewer whose clock runs up to a
    // day slow.
    append(times, der(0x18, asBytes(generalizedTime(unixNow - oneDay))));
    append(times, der(0x18, asBytes(generalizedTime(unixNow + tenYears))));
    Bytes validity = der(0x30, times);

    Bytes spki;
    append(spki, {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,  // id-ecPublicKey
                  0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});     // prime256v1
    // A BIT STRING starts with its count of unused bits, here none; the signature below needs the
    // same byte.
    Bytes bitString{0x00};
    append(bitString, key.publicKey().uncompressed());
    append(spki, der(0x03, bitString));
    Bytes subjectPublicKeyInfo = der(0x30, spki);

    // Extended key usage (2.5.29.37): id-kp-serverAuth only, not critical.
    Bytes extensions = der(0xA3, Bytes{0x30, 0x15, 0x30, 0x13, 0x06, 0x03, 0x55, 0x1D, 0x25, 0x04, 0x0C, 0x30,
                                       0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01});

    Bytes tbsContent;
    // The order is fixed by X.509. Issuer and subject are the same element because the certificate
    // is self-signed.
    for (const Bytes* part : {&version, &serialNumber, &signature, &issuer, &validity, &issuer /* subject */,
                              &subjectPublicKeyInfo, &extensions})
        append(tbsContent, *part);
    Bytes tbs = der(0x30, tbsContent);

    Bytes signatureValue{0x00};
    // The signature covers the whole tbs element, tag and length included, so those same bytes
    // must go into the certificate unchanged.
    append(signatureValue, key.sign(tbs));

    Bytes certificate;
    append(certificate, tbs);
    // The algorithm identifier appears again outside the signed part, and X.509 requires both
    // copies to be equal.
    append(certificate, signature);
    append(certificate, der(0x03, signatureValue));
    return der(0x30, certificate);
}

std::string HostIdentity::encode(const StoredIdentity& stored) {
    Json object = {{"privateKey", crypto::base64Encode(stored.privateKey)},
                   {"certificate", crypto::base64Encode(stored.certificate)}};
    return compactJson(object);
}

// Checks only the JSON shape and the Base64; whether the bytes form a usable key and certificate
// is decided in open.
HostIdentity::StoredIdentity HostIdentity::decode(ByteView json) {
    Json value = parseJson(json);
    JsonObjectReader object(value, "");
    auto base64 = [&](const char* key) {
        auto decoded = crypto::base64Decode(object.string(key));
        if (!decoded)
            throw DecodingError(DecodingError::Kind::dataCorrupted, key, "Encountered Data is not valid Base64.");
        return *decoded;
    };
    StoredIdentity stored;
    stored.privateKey = base64("privateKey");
    stored.certificate = base64("certificate");
    return stored;
}

HostIdentity HostIdentity::open(const StoredIdentity& stored) {
    auto key = crypto::P256PrivateKey::fromX963(stored.privateKey);
    if (!key) throw QuendriftError(texts::identityUnreadable);
    auto identity = crypto::CertificateIdentity::make(*key, stored.certificate);
    if (!identity) throw QuendriftError(texts::identityUnreadable);
    HostIdentity result;
    // Hashes the stored DER as it is, so the fingerprint stays the same across restarts.
    result.fingerprint = hex(crypto::sha256(stored.certificate));
    result.identity = std::make_shared<const crypto::CertificateIdentity>(std::move(*identity));
    return result;
}

HostIdentity HostIdentity::load(const LocalFiles& files) {
    auto path = files.file(fileName);
    StoredIdentity stored;
    try {
        stored = decode(LocalFiles::read(path));
    } catch (const std::exception& error) {
        // Only a missing file leads to a new identity. Replacing one that is damaged or unreadable
        // would change the fingerprint that existing pairing links carry.
        if (!isMissingFile(error)) throw;
        auto key = crypto::P256PrivateKey::generate();
        stored.privateKey = key.x963Representation();
        stored.certificate = makeCertificate(key);
        // Written before it is opened, so if the write throws, no identity is returned that the
        // next start could not find again.
        files.write(encode(stored), path);
    }
    return open(stored);
}

HostIdentity HostIdentity::ephemeral() {
    auto key = crypto::P256PrivateKey::generate();
    return open(StoredIdentity{key.x963Representation(), makeCertificate(key)});
}

}  // namespace quendrift
