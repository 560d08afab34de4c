#pragma once

#include "platform/crypto/CertificateIdentity.hpp"

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;

namespace quendrift::tls {

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A server context that speaks TLS 1.3 only and presents `identity`. Throws crypto::CryptoError when
// OpenSSL refuses the credentials.
SslCtxPtr makeServerContext(const crypto::CertificateIdentity& identity);

}  // namespace quendrift::tls
