/*
 * Sets up an OpenSSL server context in checked steps, each refusal becoming a CryptoError; the
 * owning pointer frees the half-built context when one throws.
 */
#include "platform/tls/TlsContext.hpp"

#include <openssl/ssl.h>

namespace quendrift::tls {

void releaseContext(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

SslCtxPtr makeServerContext(const crypto::CertificateIdentity& identity) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    auto require = [](bool ok, const char* what) {
        if (!ok) throw crypto::CryptoError(what);
    };
    require(ctx != nullptr, "cannot create a TLS context");
    require(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) == 1 &&
                SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) == 1,
            "cannot restrict the TLS context to TLS 1.3");
    require(SSL_CTX_use_certificate(ctx.get(), identity.certificate()) == 1, "the TLS certificate was refused");
    require(SSL_CTX_use_PrivateKey(ctx.get(), identity.key().get()) == 1, "the TLS private key was refused");
    // Compares the two credentials loaded above, so it has to follow both calls.
    require(SSL_CTX_check_private_key(ctx.get()) == 1, "the TLS private key does not match the certificate");
    // Under TLS 1.3 this does not end resumption tickets: OpenSSL issues stateful ones instead,
    // backed by the server's session cache.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    return ctx;
}

}  // namespace quendrift::tls
