/*
 * Turns the callback-style client into an awaitable: fetch starts a transfer, suspends until its
 * completion resumes the task, then returns the reply or throws the error. A refusal status such
 * as 404 is still a reply, so callers must check it.
 */
#include "platform/net/HttpsClient.hpp"

#include "platform/net/Texts.hpp"

namespace quendrift::platform {

HttpsError HttpsError::make(Kind kind) {
    switch (kind) {
        case Kind::cancelled: return {kind, texts::httpsCancelled};
        case Kind::timedOut: return {kind, texts::httpsTimedOut};
        case Kind::cannotConnect: return {kind, texts::httpsCannotConnect};
        case Kind::connectionLost: return {kind, texts::httpsConnectionLost};
        case Kind::certificateRejected: return {kind, texts::httpsCertificateRejected};
        case Kind::notHttp: return {kind, texts::httpsNotHttp};
        case Kind::tooLarge: return {kind, texts::httpsTooLarge};
    }
    // Reached only by a value outside the enum.
    return {Kind::connectionLost, texts::httpsConnectionLost};
}

Task<HttpsResponse> fetch(std::shared_ptr<HttpsClient> client, HttpsRequest request) {
    auto scope = co_await currentScope();
    co_await checkCancellation();
    // Declared before the hook, whose lambda holds it by reference. It stays null until start
    // returns, so the hook has to test it.
    std::shared_ptr<HttpsTransfer> transfer;
    // Registered before the wait's own hook, so that a cancelled task also ends the transfer.
    detail::HookGuard hook(scope, scope->onCancel([&transfer] {
        if (transfer) transfer->cancel();
    }));
    HttpsResult result = co_await suspendUntil<HttpsResult>([&](Continuation<HttpsResult> continuation) {
        transfer = client->start(std::move(request),
                                 [continuation](HttpsResult outcome) { continuation.resume(std::move(outcome)); });
    });
    hook.reset();
    if (auto* error = std::get_if<HttpsError>(&result)) throw *error;
    co_return std::get<HttpsResponse>(std::move(result));
}

}  // namespace quendrift::platform
