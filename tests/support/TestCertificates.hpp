#pragma once

#include "platform/Bytes.hpp"
#include "platform/crypto/CertificateIdentity.hpp"
#include "platform/crypto/Crypto.hpp"

#include <string>
#include <vector>

namespace quendrift::testing {

// Throw-away X.509 certificates on P-256 for servers that tests (and the fake signaling tool) run on
// 127.0.0.1: self-signed leaves whose SHA-256 is a pin, a test authority and leaves it signs, expired
// ones. Nothing here is trusted by anything but the test that made it.
struct TestCertificate {
    crypto::P256PrivateKey key;
    Bytes der;

    // The lower-case hexadecimal SHA-256 of the DER bytes: the certificate pin.
    std::string pin() const;
    crypto::CertificateIdentity identity() const;
    // PEM texts, for servers and clients that are no code of ours (`openssl s_server`).
    std::string certificatePem() const;
    std::string privateKeyPem() const;
};

struct CertificateSpec {
    std::string commonName = "127.0.0.1";
    std::vector<std::string> ipAddresses{"127.0.0.1"};
    std::vector<std::string> dnsNames{"localhost"};
    // Validity, in seconds from now.
    double notBefore = -3600;
    double notAfter = 86400;
    bool authority = false;                 // a CA that signs leaves, not a server certificate
    const TestCertificate* issuer = nullptr; // nullptr: self-signed
};

TestCertificate makeTestCertificate(const CertificateSpec& spec = {});

}  // namespace quendrift::testing
