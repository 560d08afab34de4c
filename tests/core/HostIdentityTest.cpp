/*
 * Follows a TLS identity from creation to use: the first load makes a key and a self-signed
 * certificate and stores both as JSON in a private file, later loads read them back, and a
 * handshake presents the certificate. The certificate is examined byte by byte, through the
 * OpenSSL library and with the openssl command. A stored file that cannot be used makes the load
 * throw and stays untouched, which a parameterised suite checks with one damaged file per case.
 * The fingerprint, the SHA-256 of the DER certificate in hex, is what the tests compare to tell
 * whether two identities are the same.
 */
#include "core/HostIdentity.hpp"

#include "core/Hex.hpp"
#include "core/JsonCoding.hpp"
#include "core/QuendriftError.hpp"
#include "platform/Owned.hpp"
#include "platform/tls/TlsContext.hpp"
#include "support/TempDir.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace quendrift {
namespace {

using testing::modeOf;
using testing::TempDir;

std::string readText(const std::filesystem::path& p) { return toString(LocalFiles::read(p)); }

// Returns what the command writes to standard output; error output arrives only if the command
// redirects it. A pipe that cannot be opened gives an empty string, and the exit status is not
// reported, so callers must judge by the text.
std::string run(const std::string& command) {
    std::string out;
    platform::Owned<FILE, ::pclose> pipe(::popen(command.c_str(), "r"));
    if (!pipe) return out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}

TEST(HostIdentity, FirstLoadCreatesAndStoresTheIdentityAndASecondLoadReusesIt) {
    TempDir temp;
    LocalFiles files(temp / "Quendrift");
    auto first = HostIdentity::load(files);
    auto path = files.file(HostIdentity::fileName);

    EXPECT_EQ(modeOf(files.directory()), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    std::string text = readText(path);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "identity.json is one compact value";
    Json json = Json::parse(text);
    EXPECT_EQ(json.size(), 2u);
    // A P-256 private key in X9.63 form has 97 bytes: one prefix byte, 64 for the public point and
    // 32 for the secret number. Base64 makes 33 groups of 4 characters from them, which is 132.
    EXPECT_EQ(json["privateKey"].get<std::string>().size(), 132u);

    auto second = HostIdentity::load(files);
    EXPECT_EQ(second.fingerprint, first.fingerprint);
    EXPECT_EQ(readText(path), text) << "a second load writes nothing";

    auto der = crypto::base64Decode(json["certificate"].get<std::string>());
    ASSERT_TRUE(der);
    // The hash covers the decoded DER bytes and not the base64 text; its 32 bytes give 64 hex
    // digits.
    EXPECT_EQ(first.fingerprint, hex(crypto::sha256(*der)));
    EXPECT_EQ(first.fingerprint.size(), 64u);
}

// The time is passed in, so the validity dates can be compared as exact text. The key is new on
// each run, so the parts that depend on it are checked by length or by verifying.
TEST(HostIdentity, CertificateHasExactlyTheLaidOutFields) {
    auto key = crypto::P256PrivateKey::generate();
    const double now = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
    Bytes der = HostIdentity::makeCertificate(key, now);

    // Outer SEQUENCE with a two-byte length, then the tbsCertificate of exactly 243 bytes.
    ASSERT_GE(der.size(), 256u);
    EXPECT_EQ(der[0], 0x30);
    // 0x82 announces two length bytes, high byte first. The length leaves out the four header
    // bytes, hence size() - 4 on the next line.
    EXPECT_EQ(der[1], 0x82);
    EXPECT_EQ(std::size_t(der[2]) << 8 | der[3], der.size() - 4);
    // 0x81 announces a single length byte, and 0xF3 is 243.
    EXPECT_EQ((Bytes{der[4], der[5], der[6]}), (Bytes{0x30, 0x81, 0xF3}));

    // d2i_X509 moves the pointer it is given, so it gets a cursor of its own.
    const unsigned char* p = der.data();
    platform::Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, long(der.size())));
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), 2);  // X.509 version 3

    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    ASSERT_EQ(serial->length, 16);
    // DER drops needless leading zeros and reads a set top bit as a minus sign. A first byte of
    // 0x01 rules out both, so the serial is positive and 16 bytes long whatever follows.
    EXPECT_EQ(serial->data[0], 0x01);

    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Quendrift Local");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

    auto time = [](const ASN1_TIME* t) {
        EXPECT_EQ(t->type, V_ASN1_GENERALIZEDTIME);
        return std::string(reinterpret_cast<const char*>(t->data), t->length);
    };
    // The certificate starts one day before now, at the same time of day, and ends 3650 days after
    // it, which gives the 3651 days checked below.
    EXPECT_EQ(time(X509_get0_notBefore(cert.get())), "20231113221320Z");
    EXPECT_EQ(time(X509_get0_notAfter(cert.get())), "20331111221320Z");
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
    EXPECT_EQ(days, 3651);
    EXPECT_EQ(seconds, 0);

    ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
    X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_ext_key_usage);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    // Equality, not a bit test: server authentication must be the only extended usage.
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), unsigned(XKU_SSL_SERVER));

    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    char group[32] = {};
    size_t groupLength = 0;
    EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &groupLength);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "the self-signature verifies with its own key";
}

// Needs an openssl program that the shell can find, and matches its printed wording literally,
// spaces included.
TEST(HostIdentity, OpensslCommandLineReadsTheStoredCertificate) {
    TempDir temp;
    LocalFiles files(temp / "Quendrift");
    HostIdentity::load(files);
    Json json = Json::parse(readText(files.file(HostIdentity::fileName)));
    auto der = crypto::base64Decode(json["certificate"].get<std::string>());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl opens it.
    std::ofstream(temp / "cert.der", std::ios::binary).write(reinterpret_cast<const char*>(der->data()), long(der->size()));

    std::string text = run("openssl x509 -inform der -noout -text -in " + (temp / "cert.der").string() + " 2>&1");
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = Quendrift Local"), std::string::npos) << text;
    EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    EXPECT_EQ(text.find("X509v3 Basic Constraints"), std::string::npos) << text;
    std::string fingerprint =
        run("openssl x509 -inform der -noout -fingerprint -sha256 -in " + (temp / "cert.der").string());
    // The tool prints the digest after an equals sign as upper-case pairs split by colons. So the
    // expected text is raised to upper case, and only the hex digits of the output are kept.
    std::string expected;
    for (char c : HostIdentity::load(files).fingerprint) expected += char(std::toupper(c));
    std::string got;
    for (char c : fingerprint.substr(fingerprint.find('=') + 1))
        if (std::isxdigit(c)) got += c;
    EXPECT_EQ(got, expected);
}

struct DamagedCase {
    std::string name;
    std::string content;
    bool quendriftError;  // else a decoding error
};

class DamagedIdentity : public ::testing::TestWithParam<DamagedCase> {};

// Content that cannot be decoded, through broken JSON, a missing member or bad base64, gives a
// DecodingError. Content that decodes but holds no usable key or certificate gives a
// QuendriftError with its fixed message.
TEST_P(DamagedIdentity, LoadThrowsAndLeavesTheFileAsItWas) {
    TempDir temp;
    LocalFiles files(temp / "Quendrift");
    files.write(GetParam().content, files.file(HostIdentity::fileName));
    try {
        HostIdentity::load(files);
        FAIL() << "a damaged identity loaded";
    } catch (const QuendriftError& e) {
        EXPECT_TRUE(GetParam().quendriftError) << e.what();
        EXPECT_STREQ(e.what(), "이 컴퓨터의 TLS 인증서를 불러올 수 없습니다.");
    } catch (const DecodingError& e) {
        EXPECT_FALSE(GetParam().quendriftError) << e.what();
    }
    // A new identity written over the damaged one would have another fingerprint, so the content
    // must be the same byte for byte.
    EXPECT_EQ(readText(files.file(HostIdentity::fileName)), GetParam().content);
}

// Uses the regular encoder, so the JSON and base64 are valid and only the key or certificate bytes
// can be at fault.
std::string storedWith(const Bytes& key, const Bytes& cert) {
    return HostIdentity::encode(HostIdentity::StoredIdentity{key, cert});
}

// The fourth case has a key of the right length, 97 bytes, but with contents that are no key; the
// fifth pairs a real key with bytes that are no certificate. The names become test names, so they
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    HostIdentity, DamagedIdentity,
    ::testing::Values(
        DamagedCase{"malformedJson", "{\"privateKey\":", false},
        DamagedCase{"noCertificate", "{\"privateKey\":\"AAAA\"}", false},
        DamagedCase{"keyNotBase64", "{\"privateKey\":\"not base64!\",\"certificate\":\"AAAA\"}", false},
        DamagedCase{"keyIsNoP256Key", storedWith(Bytes(97, 7), Bytes(300, 1)), true},
        DamagedCase{"certificateIsNoDer",
                    storedWith(crypto::P256PrivateKey::generate().x963Representation(), Bytes(300, 1)), true}),
    [](const auto& info) { return info.param.name; });

TEST(HostIdentity, ExtraMembersAreIgnored) {
    TempDir temp;
    LocalFiles files(temp / "Quendrift");
    auto original = HostIdentity::load(files);
    Json json = Json::parse(readText(files.file(HostIdentity::fileName)));
    json["comment"] = "added by hand";
    files.write(json.dump(), files.file(HostIdentity::fileName));
    EXPECT_EQ(HostIdentity::load(files).fingerprint, original.fingerprint);
}

// Lengths up to 127 fit in one byte. From 128 on, the first byte is 0x80 plus the number of length
// bytes that follow, so 255 is 81 FF and 256 is 82 01 00.
TEST(HostIdentity, DerEncoderUsesTheShortestLengthForm) {
    struct Case {
        std::size_t length;
        Bytes header;
    };
    for (const auto& c : {Case{127, {0x04, 0x7F}}, Case{128, {0x04, 0x81, 0x80}}, Case{255, {0x04, 0x81, 0xFF}},
                          Case{256, {0x04, 0x82, 0x01, 0x00}}}) {
        Bytes out = HostIdentity::der(0x04, Bytes(c.length, 0xAA));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.header.size())), c.header) << c.length;
        EXPECT_EQ(out.size(), c.header.size() + c.length);
    }
}

// Both sides use blocking calls, so the server needs a thread of its own: neither handshake can
// finish unless the other side is answering.
TEST(HostIdentity, ATls13HandshakeOnLoopbackPresentsTheCertificate) {
    namespace asio = boost::asio;
    namespace ssl = boost::asio::ssl;
    auto identity = HostIdentity::ephemeral();
    auto serverCtx = tls::makeServerContext(*identity.identity);

    asio::io_context io;
    // Port 0 lets the system choose a free one, which is read back afterwards. The acceptor is
    // listening before the thread starts, so the client cannot connect too early.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();

    std::string serverError;
    std::thread server([&] {
        try {
            // The asio context frees the SSL_CTX it is given. The added reference is for it to
            // release, while serverCtx keeps its own.
            ssl::context ctx(SSL_CTX_up_ref(serverCtx.get()) ? serverCtx.get() : nullptr);
            asio::io_context serverIo;
            asio::ip::tcp::socket socket(serverIo);
            acceptor.accept(socket);
            ssl::stream<asio::ip::tcp::socket&> stream(socket, ctx);
            stream.handshake(ssl::stream_base::server);
            stream.shutdown();
        } catch (const std::exception& e) {
            serverError = e.what();
        }
    });

    ssl::context clientCtx(ssl::context::tls_client);
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ssl::stream<asio::ip::tcp::socket&> stream(socket, clientCtx);
    stream.set_verify_mode(ssl::verify_none);  // the viewer pins the fingerprint instead
    stream.handshake(ssl::stream_base::client);

    EXPECT_STREQ(SSL_get_version(stream.native_handle()), "TLSv1.3");
    X509* peer = SSL_get0_peer_certificate(stream.native_handle());
    ASSERT_TRUE(peer);
    // The first i2d_X509 call only measures. A negative result means failure and is raised to 0,
    // since as a size it would become huge; the second call writes and moves the cursor.
    Bytes der(std::size_t(std::max(i2d_X509(peer, nullptr), 0)));
    unsigned char* cursor = der.data();
    ASSERT_EQ(i2d_X509(peer, &cursor), int(der.size()));
    EXPECT_EQ(hex(crypto::sha256(der)), identity.fingerprint);
    boost::system::error_code ignored;
    // The server's shutdown waits for this answer, so it must come before join(). Whatever error
    // the client sees while closing does not matter to the test.
    stream.shutdown(ignored);
    server.join();
    EXPECT_EQ(serverError, "");
}

}  // namespace
}  // namespace quendrift
