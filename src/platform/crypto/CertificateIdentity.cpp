/*
 * Joins a private key with its certificate, held both as the given DER bytes and as a parsed
 * OpenSSL object.
 */
#include "platform/crypto/CertificateIdentity.hpp"

#include "platform/Owned.hpp"

#include <openssl/x509.h>

namespace quendrift::crypto {

std::optional<CertificateIdentity> CertificateIdentity::make(P256PrivateKey key, Bytes certificateDer) {
    const unsigned char* p = certificateDer.data();
    std::shared_ptr<X509> cert = platform::Owned<X509, X509_free>(d2i_X509(nullptr, &p, long(certificateDer.size())));
    if (!cert) return std::nullopt;
    // d2i_X509 moved p past the certificate it parsed, so anything short of the end is surplus.
    if (p != certificateDer.data() + certificateDer.size()) return std::nullopt;  // trailing bytes
    return CertificateIdentity(std::move(key), std::move(certificateDer), std::move(cert));
}

}  // namespace quendrift::crypto
