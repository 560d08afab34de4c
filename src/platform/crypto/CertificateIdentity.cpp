#include "platform/crypto/CertificateIdentity.hpp"

#include <openssl/x509.h>

namespace quendrift::crypto {

std::optional<CertificateIdentity> CertificateIdentity::make(P256PrivateKey key, Bytes certificateDer) {
    const unsigned char* p = certificateDer.data();
    X509* raw = d2i_X509(nullptr, &p, long(certificateDer.size()));
    if (!raw) return std::nullopt;
    std::shared_ptr<X509> cert(raw, X509_free);
    if (p != certificateDer.data() + certificateDer.size()) return std::nullopt;  // trailing bytes
    return CertificateIdentity(std::move(key), std::move(certificateDer), std::move(cert));
}

}  // namespace quendrift::crypto
