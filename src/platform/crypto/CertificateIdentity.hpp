#pragma once

#include "platform/Bytes.hpp"
#include "platform/crypto/Crypto.hpp"

#include <memory>
#include <optional>

typedef struct x509_st X509;

namespace quendrift::crypto {

// A certificate and its private key, joined in the form a TLS server takes as its credentials.
class CertificateIdentity {
public:
    // nullopt when `certificateDer` is not a DER certificate.
    static std::optional<CertificateIdentity> make(P256PrivateKey key, Bytes certificateDer);

    const P256PrivateKey& key() const { return key_; }
    const Bytes& certificateDer() const { return der_; }
    X509* certificate() const { return certificate_.get(); }

private:
    CertificateIdentity(P256PrivateKey key, Bytes der, std::shared_ptr<X509> cert)
        : key_(std::move(key)), der_(std::move(der)), certificate_(std::move(cert)) {}
    P256PrivateKey key_;
    Bytes der_;
    std::shared_ptr<X509> certificate_;
};

}  // namespace quendrift::crypto
