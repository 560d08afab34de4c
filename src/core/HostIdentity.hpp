#pragma once

#include "core/LocalFiles.hpp"
#include "platform/Bytes.hpp"
#include "platform/crypto/CertificateIdentity.hpp"

#include <memory>
#include <string>

namespace quendrift {

// The agent's TLS identity: a P-256 key and a self-signed certificate, made once per user account and
// kept in identity.json, with the certificate's SHA-256 fingerprint that the pairing link carries.
class HostIdentity {
public:
    // Reads identity.json from `files`; makes and stores a new identity only when the file is missing.
    // A damaged file is never replaced: its error is thrown unchanged.
    static HostIdentity load(const LocalFiles& files);
    // A new identity that is stored nowhere.
    static HostIdentity ephemeral();

    // The certificate and key, in the form the TLS listener takes; shared by reference.
    std::shared_ptr<const crypto::CertificateIdentity> identity;
    // 64 lower-case hexadecimal characters: SHA-256 of the certificate's DER.
    std::string fingerprint;

    static constexpr const char* fileName = "identity.json";

    // The stored form, private to the identity code but visible to tests.
    struct StoredIdentity {
        Bytes privateKey;   // ANSI X9.63: 04, X, Y, scalar; 97 bytes
        Bytes certificate;  // DER
    };
    static HostIdentity open(const StoredIdentity& stored);
    static Bytes makeCertificate(const crypto::P256PrivateKey& key);
    static Bytes makeCertificate(const crypto::P256PrivateKey& key, double unixNow);
    // A DER element: tag, definite length (short form, 81 or 82), content.
    static Bytes der(std::uint8_t tag, ByteView content);
    static std::string encode(const StoredIdentity& stored);
    static StoredIdentity decode(ByteView json);
};

}  // namespace quendrift
