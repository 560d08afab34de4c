/*
 * Answers HTTPS requests from the fake signal server's state within the process, without sockets
 * or TLS. A client checks the pin, turns the request into the server's own form and lets the state
 * handle it at once; the resulting Fault is then mapped to a response or an error that a timer
 * delivers on the MainQueue. Limits on time and body size are imitated there by choosing the delay
 * and the kind of error. The clients made by one factory share one state and one queue, and the
 * queue must outlive them.
 */
#include "support/FakeSignalMemoryClients.hpp"

#include "support/FakeSignalServerState.hpp"

#include "platform/crypto/Crypto.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace quendrift::testing {

using Fault = FakeSignalServer::Fault;
using Request = FakeSignalServer::Request;

namespace {

// One request under way. Its timer and a cancel may both try to end it; the first to reach
// complete() wins, and `done` is called at most once.
class MemoryTransfer final : public platform::HttpsTransfer, public std::enable_shared_from_this<MemoryTransfer> {
public:
    MemoryTransfer(MainQueue& queue, std::function<void(platform::HttpsResult)> done)
        : queue_(queue), done_(std::move(done)) {}
    void cancel() override {
        // The result is posted, so `done` does not run inside the caller's cancel(). The strong
        // reference keeps the transfer alive until then.
        auto self = shared_from_this();
        queue_.post([self] { self->complete(platform::HttpsError::make(platform::HttpsError::Kind::cancelled)); });
    }
    void complete(platform::HttpsResult result) {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        // Moved out first, so that the callback and what it captures are released after the call
        // rather than kept as long as the transfer.
        auto done = std::move(done_);
        done(std::move(result));
    }
    void at(double seconds, platform::HttpsResult result) {
        // The transfer owns the timer, so a strong reference in the timer's callback would make a
        // cycle. When nobody holds the transfer any more, its result is dropped and `done` is not
        // called.
        std::weak_ptr<MemoryTransfer> weak = shared_from_this();
        timer_ = queue_.after(seconds, [weak, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) self->complete(std::move(result));
        });
    }

private:
    MainQueue& queue_;
    std::function<void(platform::HttpsResult)> done_;
    bool finished_ = false;
    WorkItem timer_;
};

class MemoryClient final : public platform::HttpsClient, public std::enable_shared_from_this<MemoryClient> {
public:
    MemoryClient(std::shared_ptr<FakeSignalServer::State> state, MainQueue& queue, platform::ServerTrust trust,
                 platform::HttpsLimits limits)
        : state_(std::move(state)), queue_(queue), trust_(std::move(trust)), limits_(limits) {}

    std::shared_ptr<platform::HttpsTransfer> start(platform::HttpsRequest request,
                                                   std::function<void(platform::HttpsResult)> done) override {
        using Kind = platform::HttpsError::Kind;
        auto transfer = std::make_shared<MemoryTransfer>(queue_, std::move(done));
        live_.push_back(transfer);
        // Drops the entries of past transfers; the new one stays, because `transfer` still holds
        // it.
        std::erase_if(live_, [](const std::weak_ptr<MemoryTransfer>& weak) { return weak.expired(); });
        auto fail = [&](Kind kind) {
            // Even an immediate failure goes through the queue, so the caller gets its transfer
            // back before `done` runs.
            transfer->at(0, platform::HttpsError::make(kind));
            return transfer;
        };
        // These checks come before the state sees anything, so a refused request leaves no trace
        // in the server. An empty pin is rejected as a certificate error, while a differing one
        // ends as cancelled.
        if (invalidated_) return fail(Kind::cancelled);
        if (trust_.pin.empty()) return fail(Kind::certificateRejected);
        if (!crypto::constantTimeEqual(trust_.pin, state_->certificate->pin())) return fail(Kind::cancelled);

        Request received;
        received.method = request.method;
        received.target = request.target;
        for (const auto& [name, value] : request.headers) {
            // "Bearer " is 7 characters long: "Bearer abc" gives "abc".
            if (name == "Authorization" && value.starts_with("Bearer ")) received.bearer = value.substr(7);
            if (name == "X-Call-Attempt") received.callAttempt = value;
            if (name == "Content-Type") received.contentType = value;
        }
        received.body = request.body;
        // The server acts on the request here, before start() returns; a later delay, timeout or
        // cancel affects the answer but does not undo this.
        Fault action = state_->handle(received);
        if (auto parked = state_->park(received)) {
            auto self = shared_from_this();
            // A parked request has its answer worked out already and holds it until the release.
            // The strong references keep client and transfer alive meanwhile, and the delays in
            // answer() count from the release.
            state_->whenReleased(parked, [self, transfer, action = std::move(action)]() mutable {
                self->queue_.post([self, transfer, action = std::move(action)]() mutable {
                    self->answer(transfer, std::move(action));
                });
            });
            return transfer;
        }
        answer(transfer, std::move(action));
        return transfer;
    }

    void answer(const std::shared_ptr<MemoryTransfer>& transfer, Fault action) {
        using Kind = platform::HttpsError::Kind;
        // A server that sends nothing hits whichever limit is shorter. With 10 s idle and 30 s
        // total, `silent` times out at 10 s, but `drip` at 30 s, since its trickle keeps the idle
        // limit from striking.
        double firstByte = std::min(limits_.idleSeconds, limits_.totalSeconds);
        switch (action.kind) {
            case Fault::Kind::silent: transfer->at(firstByte, platform::HttpsError::make(Kind::timedOut)); break;
            case Fault::Kind::drip: transfer->at(limits_.totalSeconds, platform::HttpsError::make(Kind::timedOut)); break;
            case Fault::Kind::close: transfer->at(0, platform::HttpsError::make(Kind::connectionLost)); break;
            case Fault::Kind::garbage: transfer->at(0, platform::HttpsError::make(Kind::notHttp)); break;
            case Fault::Kind::delay:
            case Fault::Kind::reply:
            case Fault::Kind::hangUp:
            case Fault::Kind::undeclared: {
                double wait = action.kind == Fault::Kind::delay ? action.seconds : 0;
                // A delay equal to the limit already times out: with a limit of 10 s, 10 fails and
                // 9.9 is answered.
                if (wait >= firstByte) {
                    transfer->at(firstByte, platform::HttpsError::make(Kind::timedOut));
                } else if (action.status < 200 || action.status > 299) {
                    transfer->at(wait, platform::HttpsResponse{action.status, {}});
                } else if (action.body.size() > limits_.maxBodyBytes) {
                    transfer->at(wait, platform::HttpsError::make(Kind::tooLarge));
                } else {
                    transfer->at(wait, platform::HttpsResponse{action.status, std::move(action.body)});
                }
                break;
            }
        }
    }

    void invalidate() override {
        // From now on start() fails with cancelled. The transfers under way are cancelled through
        // the queue, so no callback runs during the loop below.
        invalidated_ = true;
        for (auto& weak : live_)
            if (auto transfer = weak.lock()) transfer->cancel();
        live_.clear();
    }

private:
    std::shared_ptr<FakeSignalServer::State> state_;
    MainQueue& queue_;
    platform::ServerTrust trust_;
    platform::HttpsLimits limits_;
    bool invalidated_ = false;
    // Weak, so that the list does not prolong the life of a transfer that its caller has let go.
    std::vector<std::weak_ptr<MemoryTransfer>> live_;
};

class MemoryClients final : public platform::HttpsClients {
public:
    MemoryClients(std::shared_ptr<FakeSignalServer::State> state, MainQueue& queue)
        : state_(std::move(state)), queue_(queue) {}
    std::shared_ptr<platform::HttpsClient> make(platform::ServerTrust trust, platform::HttpsLimits limits) override {
        return std::make_shared<MemoryClient>(state_, queue_, std::move(trust), limits);
    }

private:
    std::shared_ptr<FakeSignalServer::State> state_;
    MainQueue& queue_;
};

}  // namespace

std::shared_ptr<platform::HttpsClients> makeMemoryClients(std::shared_ptr<FakeSignalServer::State> state,
                                                          MainQueue& queue) {
    return std::make_shared<MemoryClients>(std::move(state), queue);
}

}  // namespace quendrift::testing
