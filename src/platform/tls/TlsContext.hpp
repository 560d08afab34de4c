#pragma once

#include "platform/Owned.hpp"
#include "platform/crypto/CertificateIdentity.hpp"

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;

namespace quendrift::tls {

// SSL_CTX_free, so that this header needs no OpenSSL header.
void releaseContext(SSL_CTX* ctx);
using SslCtxPtr = platform::Owned<SSL_CTX, releaseContext>;

// A server context that speaks TLS 1.3 only and presents `identity`. Throws crypto::CryptoError when
// OpenSSL refuses the credentials.
SslCtxPtr makeServerContext(const crypto::CertificateIdentity& identity);

}  // namespace quendrift::tls
