#pragma once

// The sealed mailbox: each message between a paired viewer and the agent lives on the signaling server
// in a mailbox whose address and key only holders of the device's token (or its digest) can derive,
// sealed so that the server can neither read nor alter it unnoticed. The viewer implements the same
// labels, derivations and envelope: every value here is part of the protocol.
//
// A mailbox is named by a device and a direction: "offer" (viewer to agent) or "answer/" followed by
// the viewer's request id (the agent's reply to that request). Each direction has its own address and
// its own key.

#include "core/JsonCoding.hpp"
#include "platform/crypto/Crypto.hpp"

#include <string>
#include <string_view>

namespace quendrift::Mailbox {

// Labels: the protocol's prefix (13 bytes), a purpose (8 bytes), the direction in UTF-8.
inline constexpr std::string_view labelPrefix = "quendrift-v1/";
inline constexpr std::string_view addressPurpose = "mailbox/";
inline constexpr std::string_view payloadPurpose = "payload/";
static_assert(labelPrefix.size() == 13 && addressPurpose.size() == 8 && payloadPurpose.size() == 8);

inline constexpr std::string_view offerDirection = "offer";
inline std::string answerDirection(std::string_view request) { return "answer/" + std::string(request); }

// The 64 lower-case hexadecimal digits of the SHA-256 of the token's UTF-8 bytes: what the device
// registry stores instead of the token.
std::string tokenDigest(std::string_view token);

// HMAC-SHA256 keyed with the bytes the digest's hexadecimal text denotes (pairs of either case, from
// the start; a pair that is not hexadecimal adds no byte, a last single digit is ignored) over `label`.
crypto::Digest derive(std::string_view digest, std::string_view label);

// The mailbox's address: 64 lower-case hexadecimal digits.
std::string address(std::string_view digest, std::string_view direction);
// The AES-256-GCM key of the direction's messages.
crypto::Digest payloadKey(std::string_view digest, std::string_view direction);

// {"sealed": base64 of nonce ‖ ciphertext ‖ tag}, the message's compact JSON text sealed under a fresh
// nonce. Throws the JSON serialiser's error for a message it cannot write.
Json seal(const Json& message, std::string_view digest, std::string_view direction);

// The message inside an envelope. Throws SignalError::malformed for a missing or non-string "sealed",
// text that is not base64, or a message that is not a JSON object; crypto::IncorrectParameterSize for
// fewer than 28 bytes; crypto::AuthenticationFailure when the tag does not verify (another direction or
// device, or altered bytes); the JSON parser's error (a Json::exception: a syntax error, or a number
// past its range) for plaintext that it cannot read.
Json open(const Json& envelope, std::string_view digest, std::string_view direction);

}  // namespace quendrift::Mailbox
