/*
 * Pins how a mailbox message is addressed, sealed and opened, using values computed with Python
 * and envelopes damaged on purpose. A token is hashed to a digest; the digest's bytes and a
 * direction give both an address and a payload key; that key seals a JSON message into base64 text
 * under "sealed", and opening it takes the same digest and direction. The tests share only
 * constants and two helpers that build unusual envelopes, so they can run in any order.
 */
#include "transport/Mailbox.hpp"
#include "transport/SignalErrors.hpp"
#include "transport/Texts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quendrift {
namespace {

// A device token and its digest:
//   python3 -c "import hashlib; print(hashlib.sha256(b'viewer-token-0001').hexdigest())"
const std::string token = "viewer-token-0001";
// The first test ties this value to `token`. The expected addresses and keys and the envelope from
// Python were computed from it, so a different token means computing them all again.
const std::string digest = "30182e35bf94d26bbb1371f62ffcfd566295ffd1692f05a677b7094247620753";
// Goes into the answer direction exactly as written. The HMAC covers bytes, so the same request in
// lower case would lead to another address and key.
const std::string request = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

TEST(Mailbox, TokenDigestIsTheLowerCaseSha256OfTheToken) {
    EXPECT_EQ(Mailbox::tokenDigest(token), digest);
    // python3 -c "import hashlib; print(hashlib.sha256(b'').hexdigest())"
    EXPECT_EQ(Mailbox::tokenDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each address and key computed apart from the agent, e.g. for "offer":
//   python3 -c "import hmac,hashlib; d=bytes.fromhex('30182e35…0753');
//     print(hmac.new(d, b'quendrift-v1/mailbox/offer', hashlib.sha256).hexdigest());
//     print(hmac.new(d, b'quendrift-v1/payload/offer', hashlib.sha256).hexdigest())"
struct DerivationCase {
    const char* name;
    std::string digest;
    std::string direction;
    std::string address;
    std::string payloadKey;
};

TEST(Mailbox, AddressesAndKeysMatchIndependentDerivations) {
    // Shared by the four "offer" rows: three spellings of the digest that denote the same bytes
    // must land on the same address and key as the plain one.
    const std::string offerAddress = "fdf1265ccf09ac0200f4a4d9a9f21bc980d74f08bf875610853e9210bd5104f3";
    const std::string offerKey = "340375628ef078ac30de49a91d204f66d3ec3d6563f71586ec962f46a02316e4";
    std::string upper = digest;
    // The cast matters because toupper is undefined for negative values, which a plain char may
    // hold.
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    const DerivationCase cases[] = {
        {"offer", digest, "offer", offerAddress, offerKey},
        {"answer to a request", digest, "answer/" + request,
         "c2142854fbad950b47befce78c8429990a32e32fcf949a6d2f5ecb323301500c",
         "deaf84c9dc8b9de7b4af638a68fa4d947c18420e4cfdfe89c5c6b84b62fa7df0"},
        {"answer without a request", digest, "answer/",
         "84a1172a5066c21e7b80c83bd82ac13271b8551a3a6a950435a15ec8ee879d42",
         "041b555c9e3f2b748beee2c1f32bbb31faeb78552d9e681a336a18138a44909f"},
        {"digest in upper case", upper, "offer", offerAddress, offerKey},
        // The key is the bytes the text denotes: a trailing odd digit and a pair that is no hexadecimal
        // number add nothing.
        {"odd trailing digit", digest + "7", "offer", offerAddress, offerKey},
        {"pair that is not hexadecimal", "zz" + digest, "offer", offerAddress, offerKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Mailbox::address(c.digest, c.direction), c.address);
        // The payload key is raw bytes, so it is turned into hexadecimal to compare with what
        // Python printed; the address is already text.
        EXPECT_EQ(crypto::hexLower(Mailbox::payloadKey(c.digest, c.direction)), c.payloadKey);
    }
    EXPECT_EQ(Mailbox::answerDirection(request), "answer/" + request);
}

TEST(Mailbox, SealedMessagesOpenWithTheSameDeviceAndDirection) {
    // Escaped line ends, a floating-point number and Korean text are mixed in so that the round
    // trip and the length check below also cover escapes and multi-byte characters.
    Json message = {{"type", "offer"}, {"request", request}, {"sdp", "v=0\r\n"}, {"time", 1.5e9}, {"name", "아이패드"}};
    Json first = Mailbox::seal(message, digest, "offer");
    Json second = Mailbox::seal(message, digest, "offer");
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first.size(), 1u);
    ASSERT_TRUE(first["sealed"].is_string());
    // Both calls use one key, since it depends only on digest and direction. Under AES-GCM a nonce
    // repeated with the same key reveals how two plaintexts relate and weakens the tag.
    EXPECT_NE(first, second) << "every seal takes a fresh nonce";
    EXPECT_EQ(Mailbox::open(first, digest, "offer"), message);
    EXPECT_EQ(Mailbox::open(second, digest, "offer"), message);
    // The envelope: 12-byte nonce, the compact JSON text's length in ciphertext, 16-byte tag.
    auto bytes = crypto::base64Decode(first["sealed"].get<std::string>());
    ASSERT_TRUE(bytes);
    // GCM ciphertext is as long as its plaintext. The size of dump() counts UTF-8 bytes, not
    // characters: the four Korean syllables alone take 12.
    EXPECT_EQ(bytes->size(), 12 + message.dump().size() + 16);
}

TEST(Mailbox, OpensAnEnvelopeSealedByAnotherImplementation) {
    // python3 -c "import base64,hmac,hashlib; from cryptography.hazmat.primitives.ciphers.aead import AESGCM;
    //   k=hmac.new(bytes.fromhex('30182e35…0753'), b'quendrift-v1/payload/offer', hashlib.sha256).digest();
    //   n=bytes(range(12)); print(base64.b64encode(n+AESGCM(k).encrypt(n, b'{\"type\":\"offer\",\"sdp\":\"v=0\"}', None)).decode())"
    Json envelope = {{"sealed", "AAECAwQFBgcICQoL0an/7s4xLHs+bGHNjC4++PUII/Hql/go7ZtDRvVuP4XGqGm/MUZ5APok7cA="}};
    // Passing shows that nonce first, tag last and no associated data is the format `open` reads.
    // The extra parentheses keep the preprocessor from splitting the braces at their commas.
    EXPECT_EQ(Mailbox::open(envelope, digest, "offer"), (Json{{"type", "offer"}, {"sdp", "v=0"}}));
}

// Which exception `open` must throw. The kinds separate a wrong key or altered bytes, an envelope
// too short to hold nonce and tag, a wrong shape or depth, and text the JSON parser rejects.
enum class Refusal { authentication, parameterSize, malformed, jsonSyntax };

struct OpenCase {
    const char* name;
    std::function<Json()> envelope;
    std::string direction;
    std::string digest;
    Refusal refusal;
};

// Seals `plaintext` bytes as they stand, for envelopes whose content the agent would never write.
Json sealRaw(const std::string& plaintext, const std::string& direction) {
    // The same key that `open` derives for this digest and direction, so authentication succeeds
    // and a refusal can only come from the content.
    auto key = Mailbox::payloadKey(digest, direction);
    return Json{{"sealed", crypto::base64Encode(crypto::aes256GcmSealCombined(key, asBytes(plaintext)))}};
}

// Seals a valid offer, lets `edit` change the raw bytes and encodes them again. The text
// {"type":"offer"} is 16 bytes, so the envelope has 12 + 16 + 16 = 44: index 0 lies in the nonce,
// 13 is the second ciphertext byte and back() is the end of the tag.
Json withBytes(const std::function<void(Bytes&)>& edit) {
    Json envelope = Mailbox::seal(Json{{"type", "offer"}}, digest, "offer");
    Bytes bytes = *crypto::base64Decode(envelope["sealed"].get<std::string>());
    edit(bytes);
    return Json{{"sealed", crypto::base64Encode(bytes)}};
}

TEST(Mailbox, RefusesEnvelopesItCannotTrust) {
    const std::string otherDigest = Mailbox::tokenDigest("another-device");
    auto sealedOffer = [] { return Mailbox::seal(Json{{"type", "offer"}}, digest, "offer"); };
    // 600 balanced arrays inside an object, 601 levels in all. The text is valid JSON, so depth is
    // the only ground for refusing it.
    std::string nested(600, '[');
    nested += std::string(600, ']');
    // Nonce and tag need 12 + 16 = 28 bytes: 27 fail on size, while 28 pass as an empty ciphertext
    // and then fail on the tag. 1e999 is beyond a double's range of about 1.8e308, which the
    // parser reports as an error of its own.
    const OpenCase cases[] = {
        {"another direction", sealedOffer, "answer/" + request, digest, Refusal::authentication},
        {"another device", sealedOffer, "offer", otherDigest, Refusal::authentication},
        {"ciphertext altered", [] { return withBytes([](Bytes& b) { b[13] ^= 0x01; }); }, "offer", digest,
         Refusal::authentication},
        {"tag altered", [] { return withBytes([](Bytes& b) { b.back() ^= 0x80; }); }, "offer", digest,
         Refusal::authentication},
        {"nonce altered", [] { return withBytes([](Bytes& b) { b[0] ^= 0x01; }); }, "offer", digest,
         Refusal::authentication},
        {"27 bytes", [] { return Json{{"sealed", crypto::base64Encode(Bytes(27, 7))}}; }, "offer", digest,
         Refusal::parameterSize},
        {"28 bytes of nonce and a tag that does not fit", [] { return Json{{"sealed", crypto::base64Encode(Bytes(28, 7))}}; },
         "offer", digest, Refusal::authentication},
        {"no sealed key", [] { return Json{{"box", "AAAA"}}; }, "offer", digest, Refusal::malformed},
        {"sealed is a number", [] { return Json{{"sealed", 12}}; }, "offer", digest, Refusal::malformed},
        {"sealed is not base64", [] { return Json{{"sealed", "not base64!"}}; }, "offer", digest, Refusal::malformed},
        {"envelope is an array", [] { return Json::array({"AAAA"}); }, "offer", digest, Refusal::malformed},
        {"a sealed array", [] { return Mailbox::seal(Json::array({1, 2}), digest, "offer"); }, "offer", digest,
         Refusal::malformed},
        {"a sealed string", [] { return Mailbox::seal(Json("offer"), digest, "offer"); }, "offer", digest,
         Refusal::malformed},
        {"sealed text that is not JSON", [] { return sealRaw("{\"type\":", "offer"); }, "offer", digest,
         Refusal::jsonSyntax},
        {"a number past the parser's range", [] { return sealRaw("{\"time\":1e999}", "offer"); }, "offer", digest,
         Refusal::jsonSyntax},
        {"nesting past the limit", [nested] { return sealRaw("{\"a\":" + nested + "}", "offer"); }, "offer", digest,
         Refusal::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json envelope = c.envelope();
        switch (c.refusal) {
            case Refusal::authentication:
                EXPECT_THROW(Mailbox::open(envelope, c.digest, c.direction), crypto::AuthenticationFailure);
                break;
            case Refusal::parameterSize:
                EXPECT_THROW(Mailbox::open(envelope, c.digest, c.direction), crypto::IncorrectParameterSize);
                break;
            case Refusal::jsonSyntax:
                // The base class, because bad syntax and a number out of range are thrown as
                // different types derived from it.
                EXPECT_THROW(Mailbox::open(envelope, c.digest, c.direction), Json::exception);
                break;
            case Refusal::malformed:
                // Caught by hand because the message text is checked as well, which EXPECT_THROW
                // cannot do.
                try {
                    Mailbox::open(envelope, c.digest, c.direction);
                    ADD_FAILURE() << "opened";
                } catch (const SignalError& error) {
                    EXPECT_STREQ(error.what(), texts::signalMalformed);
                    // Spelled out beside the constant so that a change to the constant's text
                    // fails here.
                    EXPECT_STREQ(error.what(), "시그널 형식 오류");
                }
                break;
        }
    }
}

TEST(Mailbox, AMessageThatCannotBeWrittenIsRefusedBeforeSealing) {
    Json message = {{"name", std::string("\xFF\xFE")}};  // not UTF-8
    // The error comes from writing the JSON as text, which rejects invalid UTF-8 by default.
    EXPECT_THROW(Mailbox::seal(message, digest, "offer"), Json::type_error);
}

}  // namespace
}  // namespace quendrift
