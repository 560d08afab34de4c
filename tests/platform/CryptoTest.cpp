/*
 * Checks the crypto wrappers: hashes against fixed digests, the hex and base64 codecs,
 * AES-256-GCM, P-256 keys and the constant-time comparison. Known values and round trips are set
 * against inputs that must be refused, and a refusal shows as an empty optional or false. The
 * tests share no state, and where keys and nonces are random they assert relations between results
 * instead of fixed bytes.
 */
#include "platform/crypto/Crypto.hpp"

#include <gtest/gtest.h>

namespace quendrift::crypto {
namespace {

TEST(Crypto, Sha256AndHmacMatchPublishedVectors) {
    EXPECT_EQ(hexLower(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231, test case 2.
    EXPECT_EQ(hexLower(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, HexEncodesLowerCaseAndParsesBothCases) {
    EXPECT_EQ(hexLower(Bytes{}), "");
    EXPECT_EQ(hexLower(Bytes{0x00, 0xAB, 0xFF}), "00abff");
    EXPECT_EQ(parseHex("00AbfF"), (Bytes{0x00, 0xAB, 0xFF}));
    // "abc" fails for its odd length, which leaves half a byte; "zz" has an even length but no
    // hexadecimal digits.
    EXPECT_FALSE(parseHex("abc").has_value());
    EXPECT_FALSE(parseHex("zz").has_value());
}

TEST(Crypto, Base64IsStrict) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // Empty text is valid and decodes to an empty string, which is not the same as the nullopt of
    // a refusal. In "Zg==" the g is 32, binary 100000, and its low four bits are unused; the h of
    // "Zh==" is 33, 100001, so one of those bits is set.
    const Case cases[] = {
        {"", std::string()},         {"Zg==", std::string("f")},   {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")}, {"Zm9vYg==", std::string("foob")},
        {"Zg=", std::nullopt},        // not padded to four
        {"Zg", std::nullopt},         // no padding
        {"Z===", std::nullopt},       // too much padding
        {"Zm 9v", std::nullopt},      // white space
        {"Zm9v\n", std::nullopt},     // line break
        {"Zh==", std::nullopt},       // non-zero bits under the padding
        {"Zm=v", std::nullopt},       // padding in the middle
        {"Zm9v*A==", std::nullopt},   // outside the alphabet
    };
    for (const auto& c : cases) {
        auto decoded = base64Decode(c.text);
        if (c.decoded) {
            ASSERT_TRUE(decoded.has_value()) << c.text;
            EXPECT_EQ(toString(*decoded), *c.decoded) << c.text;
            // Encoding must give back the very same text, which holds because each byte string has
            // just one accepted spelling.
            EXPECT_EQ(base64Encode(*decoded), c.text);
        } else {
            EXPECT_FALSE(decoded.has_value()) << c.text;
        }
    }
}

TEST(Crypto, AesGcmRoundTripsAndRefusesTampering) {
    Bytes key = secureRandom(32), nonce = secureRandom(12);
    auto sealed = aes256GcmSeal(key, nonce, asBytes("the offer"), asBytes("aad"));
    auto opened = aes256GcmOpen(key, nonce, sealed.ciphertext, sealed.tag, asBytes("aad"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(toString(*opened), "the offer");

    // From here each attempt changes a single input and keeps the rest, so a failure names the
    // input that was not authenticated.
    EXPECT_FALSE(aes256GcmOpen(key, nonce, sealed.ciphertext, sealed.tag, asBytes("other")).has_value());
    auto flipped = sealed.ciphertext;
    flipped[0] ^= 1;
    EXPECT_FALSE(aes256GcmOpen(key, nonce, flipped, sealed.tag, asBytes("aad")).has_value());
    Bytes wrongKey = secureRandom(32);
    EXPECT_FALSE(aes256GcmOpen(wrongKey, nonce, sealed.ciphertext, sealed.tag, asBytes("aad")).has_value());
}

TEST(Crypto, P256KeysRoundTripTheirX963FormAndSign) {
    auto key = P256PrivateKey::generate();
    Bytes x963 = key.x963Representation();
    // 97 bytes are the 0x04 prefix of an uncompressed point, 32 bytes each of X and Y, and the
    // 32-byte private scalar.
    ASSERT_EQ(x963.size(), 97u);
    EXPECT_EQ(x963[0], 0x04);
    auto again = P256PrivateKey::fromX963(x963);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->x963Representation(), x963);

    // The re-imported key signs and the original's public key verifies, which shows that the
    // scalar survived as a working key.
    Bytes signature = again->sign(asBytes("tbs"));
    EXPECT_TRUE(key.publicKey().verify(asBytes("tbs"), signature));
    EXPECT_FALSE(key.publicKey().verify(asBytes("tbs!"), signature));
}

TEST(Crypto, P256RefusesBytesThatAreNoKey) {
    auto x963 = P256PrivateKey::generate().x963Representation();
    auto otherScalar = P256PrivateKey::generate().x963Representation();
    // The point of one key is joined to the scalar of another. Each half is valid alone, so only a
    // check that the scalar yields the point can refuse it.
    Bytes mismatched(x963.begin(), x963.begin() + 65);
    mismatched.insert(mismatched.end(), otherScalar.begin() + 65, otherScalar.end());
    Bytes offCurve = x963;
    // Byte 10 lies within X, which fills bytes 1 to 32, so X changes while Y stays.
    offCurve[10] ^= 0x55;

    EXPECT_FALSE(P256PrivateKey::fromX963(Bytes(97, 0)).has_value());
    EXPECT_FALSE(P256PrivateKey::fromX963(Bytes(x963.begin(), x963.end() - 1)).has_value());
    EXPECT_FALSE(P256PrivateKey::fromX963(offCurve).has_value());
    EXPECT_FALSE(P256PrivateKey::fromX963(mismatched).has_value());
}

TEST(Crypto, ConstantTimeEqualChecksLengthAndEveryByte) {
    EXPECT_TRUE(constantTimeEqual(std::string_view("abc"), std::string_view("abc")));
    EXPECT_FALSE(constantTimeEqual(std::string_view("abc"), std::string_view("abd")));
    // The first text is a prefix of the second, so a comparison that stopped at the shorter length
    // would wrongly accept it.
    EXPECT_FALSE(constantTimeEqual(std::string_view("abc"), std::string_view("abcd")));
    EXPECT_TRUE(constantTimeEqual(std::string_view(""), std::string_view("")));
}

}  // namespace
}  // namespace quendrift::crypto
