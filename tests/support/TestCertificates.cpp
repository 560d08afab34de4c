/*
 * Makes P-256 certificates with OpenSSL and hands them out as a key with DER bytes, from which the
 * pin, the identity and the PEM texts are derived on demand. Creation fills in the names,
 * validity, key and extensions, then signs, then encodes. A spec with an issuer is signed by that
 * issuer's key, one without by its own new key. A failed OpenSSL step is thrown as a runtime_error
 * naming the step.
 */
#include "support/TestCertificates.hpp"

#include "platform/Owned.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quendrift::testing {

namespace {

using platform::Owned;
using Certificate = Owned<X509, X509_free>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The extension text can refer to both certificates: "hash" takes the subject's public key,
    // "keyid" the issuer's key identifier. Both must therefore be filled in before this call.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    require(extension && X509_add_ext(cert, extension.get(), -1) == 1, "extension");
}

X509* parse(const Bytes& der) {
    // d2i_X509 advances the pointer it is given, hence the copy. The caller owns the result, which
    // is null when the bytes do not parse.
    const unsigned char* cursor = der.data();
    return d2i_X509(nullptr, &cursor, long(der.size()));
}

}  // namespace

std::string TestCertificate::pin() const { return crypto::hexLower(crypto::sha256(der)); }

crypto::CertificateIdentity TestCertificate::identity() const {
    auto identity = crypto::CertificateIdentity::make(key, der);
    require(identity.has_value(), "identity");
    return *identity;
}

namespace {
template <class Write>
std::string pem(Write write) {
    Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    require(bio && write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed.
    return std::string(data, std::size_t(length));
}
}  // namespace

std::string TestCertificate::certificatePem() const {
    Certificate cert(parse(der));
    require(cert != nullptr, "certificate");
    return pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

std::string TestCertificate::privateKeyPem() const {
    return pem([&](BIO* bio) {
        // With no cipher given, the key is written unencrypted.
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

TestCertificate makeTestCertificate(const CertificateSpec& spec) {
    auto key = crypto::P256PrivateKey::generate();
    Certificate cert(X509_new());
    require(cert != nullptr, "allocation");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    require(X509_set_version(cert.get(), 2) == 1, "version");
    Bytes serial = crypto::secureRandom(15);
    // Clearing the top bit and setting the lowest keeps the first byte between 0x01 and 0x7F, so
    // the serial is positive and always 15 bytes long: 0x80 becomes 0x01, 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    serial[0] |= 0x01;
    Owned<BIGNUM, BN_free> number(BN_bin2bn(serial.data(), int(serial.size()), nullptr));
    require(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(spec.notBefore)) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(spec.notAfter)) != nullptr,
            "validity");
    require(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    X509_NAME* subject = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1,
                                       0) == 1,
            "subject");

    Certificate issuer;
    if (spec.issuer) {
        issuer.reset(parse(spec.issuer->der));
        require(issuer != nullptr, "issuer");
        require(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get())) == 1, "issuer name");
    } else {
        require(X509_set_issuer_name(cert.get(), subject) == 1, "issuer name");
    }
    // A self-signed certificate is its own issuer, for the extensions as for the name.
    X509* signer = issuer ? issuer.get() : cert.get();

    if (spec.authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        std::string names;
        for (const auto& ip : spec.ipAddresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
        for (const auto& dns : spec.dnsNames) names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
        if (!names.empty()) addExtension(cert.get(), signer, NID_subject_alt_name, names);
    }
    // "always" makes this fail if the issuer has no subject key identifier, and only authorities
    // get one above, so an issuer must have been made with authority set.
    if (spec.issuer) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");

    const crypto::P256PrivateKey& signingKey = spec.issuer ? spec.issuer->key : key;
    // Signing comes last because the signature covers all the fields and extensions set before.
    require(X509_sign(cert.get(), signingKey.get(), EVP_sha256()) > 0, "signature");

    // The first call only measures, the second writes. It moves the cursor past the end, so the
    // start is kept in bytes.
    const int length = i2d_X509(cert.get(), nullptr);
    require(length > 0, "encoding");
    Bytes bytes(std::size_t(length), 0);
    unsigned char* cursor = bytes.data();
    require(i2d_X509(cert.get(), &cursor) == length, "encoding");
    return TestCertificate{std::move(key), std::move(bytes)};
}

}  // namespace quendrift::testing
