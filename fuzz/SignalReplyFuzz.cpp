// Arbitrary bytes from the signaling server: as a reply body, as the ICE list inside it, as the text
// of a mailbox envelope, and (sealed with the right key, so that they pass the tag) as the message
// inside one. Every refusal must be one of the documented errors; nothing may crash or recurse
// without bound, and what is accepted is copied and written again, as its callers do.

#include "transport/Mailbox.hpp"
#include "transport/SignalErrors.hpp"
#include "transport/SignalHTTP.hpp"

#include <cstdlib>
#include <string>

using namespace quendrift;

namespace {

const std::string digest = Mailbox::tokenDigest("fuzz-device-token");

void openExpectingDocumentedErrors(const Json& envelope) {
    try {
        Json message = Mailbox::open(envelope, digest, "offer");
        if (!message.is_object()) std::abort();
        Json copy = message;
        (void)copy.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const SignalError&) {
    } catch (const crypto::IncorrectParameterSize&) {
    } catch (const crypto::AuthenticationFailure&) {
    } catch (const Json::exception&) {  // the parser's own: syntax, or a number past its range
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    if (auto reply = SignalHTTP::replyObject(text)) {
        if (!reply->is_object()) std::abort();
        for (bool directOnly : {true, false}) {
            try {
                auto servers = SignalHTTP::iceServers(*reply, directOnly);
                for (const auto& server : servers) {
                    if (server.urls.empty()) std::abort();
                    if (directOnly && (!server.username.empty() || !server.credential.empty())) std::abort();
                }
            } catch (const SignalServiceError&) {
            }
        }
        openExpectingDocumentedErrors(*reply);
    }

    openExpectingDocumentedErrors(Json{{"sealed", text}});

    auto key = Mailbox::payloadKey(digest, "offer");
    Json sealed = {{"sealed", crypto::base64Encode(crypto::aes256GcmSealCombined(key, asBytes(text)))}};
    openExpectingDocumentedErrors(sealed);
    return 0;
}
