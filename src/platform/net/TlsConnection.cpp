#include "platform/net/TlsConnection.hpp"

#include "platform/Owned.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quendrift::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The newest OpenSSL error of this thread, or `fallback` when OpenSSL recorded none.
NetworkError sslError(const char* fallback) {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return {fallback};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return {text};
}

NetworkError socketError(const boost::system::error_code& error) { return {error.message()}; }

const NetworkError cancelledError{"the connection was cancelled"};

// Where OpenSSL writes the records it makes: straight onto the end of the connection's next outgoing
// buffer (the BIO's data, a Bytes), which then goes to the socket as it is. A memory BIO would need one
// more copy of every byte sent, out of the BIO and into the socket's buffer.
BIO_METHOD* outputMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quendrift output");
        if (!m) return m;
        BIO_meth_set_create(m, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        BIO_meth_set_write_ex(m, [](BIO* bio, const char* data, std::size_t length, std::size_t* written) {
            auto* out = static_cast<Bytes*>(BIO_get_data(bio));
            if (!out) return 0;
            out->insert(out->end(), reinterpret_cast<const std::uint8_t*>(data),
                        reinterpret_cast<const std::uint8_t*>(data) + length);
            *written = length;
            return 1;
        });
        // Flushing has nothing to do: the records wait in the buffer until the connection queues it.
        BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
        return m;
    }();
    return method;
}

// The bytes TLS 1.3 makes of `plaintext` bytes of application data: per record of at most 16 kB a
// 5-byte header, the content type and a 16-byte tag.
std::size_t sealedSize(std::size_t plaintext) { return plaintext + (plaintext / 16384 + 1) * 22; }

}  // namespace

// Jobs handed from one thread to another in bursts: whoever adds to an empty burst posts one job
// that takes the whole burst, so that many sends made in one main-queue turn (or many completions of
// one socket write) cross between the threads once instead of once each. Jobs run in the order they
// were added.
template <class Job>
class TlsConnection::Burst {
public:
    // True when `job` starts a new burst: the caller then posts the one job that takes it.
    bool add(Job job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        return jobs_.size() == 1;
    }
    std::vector<Job> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(jobs_, {});
    }
    bool empty() {
        std::lock_guard lock(mutex_);
        return jobs_.empty();
    }

private:
    std::mutex mutex_;
    std::vector<Job> jobs_;
};

namespace {

Endpoint endpointOf(const tcp::endpoint& endpoint) {
    Endpoint result;
    result.port = endpoint.port();
    if (endpoint.address().is_v4()) {
        auto bytes = endpoint.address().to_v4().to_bytes();
        result.address.assign(bytes.begin(), bytes.end());
    } else {
        auto bytes = endpoint.address().to_v6().to_bytes();
        result.address.assign(bytes.begin(), bytes.end());
    }
    return result;
}

}  // namespace

// The socket and the TLS session. Every member function runs under the core's mutex: on the socket's
// strand (the owner's bursts, the socket's completions), or on the owner's thread for the sends that
// go straight to the socket (trySendNow, flushDirect). Whatever the strand does first takes over the
// direct sends not yet written (settleDirect), so that the strand never finds them half done.
class TlsConnection::Core : public std::enable_shared_from_this<Core> {
public:
    // Messages gathered into one socket write at most (the system takes a few dozen buffers a call).
    static constexpr std::size_t maxGatheredWrites = 64;
    // And bytes, past the first message: the messages of a write complete together when its last byte
    // is out, and the sender's credit comes back with them. Eight big frames in one write held every
    // completion until all were written, and the sender idle while the socket drained.
    static constexpr std::size_t maxGatheredBytes = 256 * 1024;
    // Written buffers kept for reuse: a burst of video frames' worth, none larger than a big frame.
    static constexpr std::size_t maxSpareBuffers = 8;
    static constexpr std::size_t maxSpareCapacity = 256 * 1024;

    // The TLS session and the read buffer are made when the connection starts, and the session goes
    // when it closes: a connection that waits for its admission, or is refused, holds only its socket
    // and this object, so that a flood of connections the main queue has not decided on yet costs
    // little, and what a closed one held is freed while its last handlers are still on their way.
    Core(tcp::socket socket, SSL_CTX* context, Role role, MainQueue& queue)
        : socket_(std::move(socket)),
          linger_(socket_.get_executor()),
          queue_(queue),
          toMain_(std::make_shared<Burst<std::function<void()>>>()),
          role_(role) {
        if (SSL_CTX_up_ref(context) != 1) throw std::runtime_error(sslError("cannot create a TLS session").description);
        context_.reset(context);
    }

    std::weak_ptr<TlsConnection> owner;

    tcp::socket::executor_type executor() { return socket_.get_executor(); }

    // Runs one burst of the owner's calls. The socket write waits until the burst is done, so that the
    // messages of one burst leave in one gathered write. The burst is taken under the mutex, so that
    // trySendNow, finding no call on its way, knows that every earlier call has run.
    void runBurst(Burst<std::function<void(Core&)>>& burst) {
        std::lock_guard lock(mutex_);
        auto calls = burst.take();
        inBurst_ = true;
        settleDirect();
        for (auto& call : calls) call(*this);
        inBurst_ = false;
        pumpWrites();
    }

    void start() {
        if (phase_ != Phase::idle) return;
        if (!makeSession()) {
            const NetworkError error = sslError("cannot create a TLS session");
            failPending(error);
            report(State::failed, error);
            closeNow();
            return;
        }
        phase_ = Phase::handshaking;
        advance();
    }

    void receive(std::size_t maximumLength, ReceiveHandler handler) {
        if (pendingReceive_ || phase_ == Phase::closing || phase_ == Phase::closed) {
            complete(std::move(handler), {}, false, pendingReceive_ ? NetworkError{"a receive is already outstanding"}
                                                                    : cancelledError);
            return;
        }
        pendingReceive_ = PendingReceive{maximumLength == 0 ? 1 : maximumLength, std::move(handler)};
        advance();
    }

    void send(Bytes content, bool isFinal, SendCompletion completion) {
        if (phase_ != Phase::closing && phase_ != Phase::closed && !writeError_ &&
            content.size() > backlogLimit_ - std::min(backlog_, backlogLimit_)) {
            overflow(std::move(completion));
            return;
        }
        if (phase_ == Phase::idle || phase_ == Phase::handshaking) {
            backlog_ += content.size();
            earlySends_.push_back({std::move(content), isFinal, std::move(completion)});
            return;
        }
        if (phase_ != Phase::open || writeShut_ || writeError_) {
            complete(std::move(completion), writeError_.value_or(NetworkError{"the connection is closed for sending"}));
            return;
        }
        if (!seal(content, completion)) return;
        if (isFinal) {
            SSL_shutdown(ssl_.get());  // queues close_notify; the reply is not awaited
            writeShut_ = true;
        }
        queueOutput(std::move(completion), isFinal);
    }

    // A send on the owner's thread, without the strand, when nothing can be ahead of it: the connection
    // is open, no earlier call of the owner is on its way to the strand (`waiting`), and nothing is
    // queued or being written. It is encrypted at once, and the sends of one main-queue turn are
    // written together by one job posted to the owner's queue (flushDirect), as one gathered write;
    // past maxGatheredBytes they are written at once, so that a big frame's completion does not wait
    // for the frames sent after it in the same turn.
    // The socket's buffer takes a few turns' worth of messages at once, so a stream of small sends
    // needs no round trip through the network thread, whose wake-ups cost more than encrypting them.
    // Returns false, leaving the arguments alone, when the send must take the strand.
    bool trySendNow(Burst<std::function<void(Core&)>>& waiting, Bytes& content, SendCompletion& completion) {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::open || writeShut_ || writeError_ || writing_ || !writes_.empty() ||
            (!output_.empty() && !flushQueued_) || content.size() > backlogLimit_ - std::min(backlog_, backlogLimit_) ||
            !waiting.empty())
            return false;
        const std::size_t before = output_.size();
        if (!seal(content, completion)) return true;
        backlog_ += output_.size() - before;
        directCompletions_.push_back(std::move(completion));
        if (output_.size() >= maxGatheredBytes) {
            flushQueued_ = true;
            flushDirect();
        } else if (!flushQueued_) {
            flushQueued_ = true;
            queue_.post([weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    std::lock_guard lock(self->mutex_);
                    self->flushDirect();
                }
            });
        }
        return true;
    }

    void cancel() {
        if (phase_ == Phase::closing || phase_ == Phase::closed) return;
        bool opened = phase_ == Phase::open;
        failPending(cancelledError);
        report(State::cancelled, std::nullopt);
        if (!opened && phase_ == Phase::idle) {
            // Refused before start: close without reading a byte.
            closeNow();
            return;
        }
        phase_ = Phase::closing;
        if (opened && !writeShut_) {
            SSL_shutdown(ssl_.get());
            writeShut_ = true;
            queueOutput(nullptr, true);
        }
        beginLinger();
    }

    void forceCancel() {
        if (phase_ == Phase::closed) return;
        bool reportCancel = phase_ != Phase::closing;
        boost::system::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);  // close() then sends a reset
        closeNow();
        if (reportCancel) report(State::cancelled, std::nullopt);
    }

    void setBacklogLimit(std::size_t bytes) { backlogLimit_ = bytes; }

    void smoothedRoundTrip(RoundTripHandler handler) {
        std::optional<double> seconds;
        if (socket_.is_open()) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                length >= offsetof(tcp_info, tcpi_rtt) + sizeof info.tcpi_rtt)
                seconds = info.tcpi_rtt / 1e6;  // the kernel's smoothed estimate, in microseconds
        }
        postToMain([handler = std::move(handler), seconds] { handler(seconds); });
    }

private:
    bool makeSession() {
        ssl_.reset(SSL_new(context_.get()));
        context_.reset();  // the session holds its own reference
        platform::Owned<BIO, BIO_free_all> in(BIO_new(BIO_s_mem()));
        BIO_METHOD* method = outputMethod();
        platform::Owned<BIO, BIO_free_all> out(method ? BIO_new(method) : nullptr);
        if (!ssl_ || !in || !out) {
            ssl_.reset();
            return false;
        }
        BIO_set_data(out.get(), &output_);
        BIO_set_mem_eof_return(in.get(), -1);  // an empty input buffer means "wait for more", not the end
        SSL_set_bio(ssl_.get(), in.release(), out.release());  // the session owns both from here on
        if (role_ == Role::server) SSL_set_accept_state(ssl_.get());
        else SSL_set_connect_state(ssl_.get());
        return true;
    }

    // Encrypts `content` onto the end of output_, or fails `completion` when OpenSSL cannot. The records
    // land in one allocation; a turn's direct sends share the buffer, which grows by doubling rather
    // than to each send's exact end.
    bool seal(const Bytes& content, SendCompletion& completion) {
        ERR_clear_error();
        const std::size_t needed = output_.size() + sealedSize(content.size());
        if (output_.capacity() < needed) output_.reserve(std::max(needed, 2 * output_.capacity()));
        std::size_t written = 0;
        if (!content.empty() && SSL_write_ex(ssl_.get(), content.data(), content.size(), &written) != 1) {
            complete(std::move(completion), sslError("cannot encrypt the message"));
            return false;
        }
        return true;
    }

    // On the owner's thread: writes the direct sends of the turn. What the socket does not take goes
    // on through the strand, which writes it once the socket has room, or meets the socket's error.
    void flushDirect() {
        if (!flushQueued_) return;  // the strand took the sends over
        flushQueued_ = false;
        const ssize_t result =
            ::send(socket_.native_handle(), output_.data(), output_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        const std::size_t sent = result > 0 ? std::size_t(result) : 0;
        backlog_ -= sent;
        if (sent == output_.size()) {
            if (output_.capacity() > maxSpareCapacity) output_ = {};  // a big turn keeps no big buffer
            else output_.clear();
            for (auto& completion : std::exchange(directCompletions_, {})) complete(std::move(completion), std::nullopt);
            return;
        }
        output_.erase(output_.begin(), output_.begin() + std::ptrdiff_t(sent));
        queueDirect();
        asio::post(executor(), [self = shared_from_this()] {
            std::lock_guard lock(self->mutex_);
            self->pumpWrites();
        });
    }

    // On the strand, before anything else: the direct sends that wait for their flush join the queue
    // as one write, ahead of whatever the strand adds.
    void settleDirect() {
        if (!flushQueued_) return;
        flushQueued_ = false;
        queueDirect();
        pumpWrites();
    }

    // The direct sends' records as one queued write (their bytes are in the backlog already), whose
    // completion completes each of them in order.
    void queueDirect() {
        auto completions = std::exchange(directCompletions_, {});
        SendCompletion all = [completions = std::move(completions)](const std::optional<NetworkError>& error) {
            for (const auto& completion : completions)
                if (completion) completion(error);
        };
        writes_.push_back({std::exchange(output_, spareBuffer()), std::move(all), false});
    }

    enum class Phase { idle, handshaking, open, closing, closed };
    struct PendingReceive {
        std::size_t maximumLength;
        ReceiveHandler handler;
    };
    struct EarlySend {
        Bytes content;
        bool isFinal;
        SendCompletion completion;
    };
    struct Outgoing {
        Bytes bytes;
        SendCompletion completion;
        bool shutdownAfter;
    };

    // Every handler and state change reaches the main queue through here, in order: the ones that
    // pile up while the main queue is busy (the completions of one gathered write) arrive in one job.
    // A handler whose connection has been released is dropped.
    template <class F>
    void postToMain(F&& job) {
        if (!toMain_->add([owner = owner, job = std::forward<F>(job)]() mutable {
                if (owner.lock()) job();
            }))
            return;
        queue_.post([burst = toMain_] {
            for (auto& job : burst->take()) job();
        });
    }

    void report(State state, std::optional<NetworkError> error, Handshake handshake = {}) {
        postToMain([owner = owner, state, error = std::move(error), handshake = std::move(handshake)]() mutable {
            auto connection = owner.lock();
            if (!connection) return;
            if (state == State::ready) {
                connection->peerCertificate_ = std::move(handshake.peerCertificate);
                connection->protocolVersion_ = std::move(handshake.protocolVersion);
            }
            connection->deliverState(state, error);
        });
    }

    void complete(SendCompletion completion, std::optional<NetworkError> error) {
        if (completion) postToMain([completion = std::move(completion), error = std::move(error)] { completion(error); });
    }
    void complete(ReceiveHandler handler, Bytes content, bool isComplete, std::optional<NetworkError> error) {
        if (!handler) return;
        postToMain([handler = std::move(handler), content = std::move(content), isComplete,
                    error = std::move(error)]() mutable { handler(std::move(content), isComplete, error); });
    }
    void completeReceive(Bytes content, bool isComplete, std::optional<NetworkError> error) {
        auto pending = std::move(*pendingReceive_);
        pendingReceive_.reset();
        complete(std::move(pending.handler), std::move(content), isComplete, std::move(error));
    }

    // Moves the session forward after anything happened: a started handshake, new socket bytes, a new
    // receive. Reads the socket only while the handshake or a receive needs bytes.
    void advance() {
        if (phase_ == Phase::handshaking) {
            ERR_clear_error();
            int result = SSL_do_handshake(ssl_.get());
            int code = SSL_get_error(ssl_.get(), result);
            queueOutput(nullptr, false);
            if (result == 1) {
                phase_ = Phase::open;
                report(State::ready, std::nullopt, handshake());
                sendEarly();
            } else if (code == SSL_ERROR_WANT_READ && !socketEnded_ && !socketError_) {
                readSocket();
                return;
            } else {
                NetworkError error = socketError_ ? *socketError_
                                                  : sslError("the connection closed during the TLS handshake");
                failPending(error);
                report(State::failed, error);
                phase_ = Phase::closing;
                beginLinger();  // the alert, if any, still goes out
                return;
            }
        }
        if (phase_ == Phase::open && pendingReceive_) readApplicationData();
    }

    Handshake handshake() {
        Handshake result;
        if (X509* certificate = SSL_get0_peer_certificate(ssl_.get())) {
            int length = i2d_X509(certificate, nullptr);
            if (length > 0) {
                result.peerCertificate.resize(static_cast<std::size_t>(length));
                unsigned char* cursor = result.peerCertificate.data();
                i2d_X509(certificate, &cursor);
            }
        }
        result.protocolVersion = SSL_get_version(ssl_.get());
        return result;
    }

    void sendEarly() {
        auto early = std::move(earlySends_);
        earlySends_.clear();
        for (auto& item : early) {
            backlog_ -= item.content.size();
            send(std::move(item.content), item.isFinal, std::move(item.completion));
        }
    }

    // The other side does not take what is sent: fail this send and reset the connection, which frees
    // the backlog at once instead of lingering over it.
    void overflow(SendCompletion completion) {
        NetworkError error{"the other side stopped reading: " + std::to_string(backlog_) +
                           " bytes wait to be sent"};
        writeError_ = error;
        complete(std::move(completion), error);
        failPending(error);
        report(State::failed, error);
        boost::system::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        closeNow();
    }

    void readApplicationData() {
        Bytes content(pendingReceive_->maximumLength);
        std::size_t count = 0;
        ERR_clear_error();
        int result = SSL_read_ex(ssl_.get(), content.data(), content.size(), &count);
        int code = SSL_get_error(ssl_.get(), result);
        queueOutput(nullptr, false);  // post-handshake messages may need an answer
        if (result == 1) {
            content.resize(count);
            completeReceive(std::move(content), false, std::nullopt);
        } else if (code == SSL_ERROR_ZERO_RETURN) {
            completeReceive({}, true, std::nullopt);  // close_notify: the other side ended its stream
        } else if (code == SSL_ERROR_WANT_READ) {
            if (socketError_) completeReceive({}, false, socketError_);
            else if (socketEnded_) completeReceive({}, true, std::nullopt);  // FIN without close_notify
            else readSocket();
        } else {
            completeReceive({}, false, sslError("cannot decrypt the stream"));
        }
    }

    void readSocket() {
        if (socketReading_ || socketEnded_ || socketError_ || phase_ == Phase::closed) return;
        socketReading_ = true;
        if (!readBuffer_) readBuffer_ = std::make_unique<ReadBuffer>();
        socket_.async_read_some(asio::buffer(*readBuffer_), [self = shared_from_this()](
                                                               const boost::system::error_code& error, std::size_t n) {
            std::lock_guard lock(self->mutex_);
            self->settleDirect();
            self->socketRead(error, n);
        });
    }

    void socketRead(const boost::system::error_code& error, std::size_t n) {
        socketReading_ = false;
        if (phase_ == Phase::closed) return;
        if (phase_ == Phase::closing) {
            // Draining before the close: what arrives now is discarded.
            if (error) closeNow();
            else readSocket();
            return;
        }
        if (n > 0) BIO_write(SSL_get_rbio(ssl_.get()), readBuffer_->data(), static_cast<int>(n));
        if (error == asio::error::eof) socketEnded_ = true;
        else if (error) socketError_ = socketError(error);
        advance();
    }

    // Queues what OpenSSL wrote for the socket (the buffer itself), with the completion of the send that made it.
    void queueOutput(SendCompletion completion, bool shutdownAfter) {
        if (output_.empty() && !completion && !shutdownAfter) return;
        Outgoing item{std::exchange(output_, spareBuffer()), std::move(completion), shutdownAfter};
        backlog_ += item.bytes.size();
        writes_.push_back(std::move(item));
        pumpWrites();
    }

    // A written buffer, kept for the next message: a fresh allocation per message would have the
    // allocator hand its pages back and fault them in again, burst after burst.
    void keepSpare(Bytes buffer) {
        if (spares_.size() == maxSpareBuffers || buffer.capacity() > maxSpareCapacity) return;
        buffer.clear();
        spares_.push_back(std::move(buffer));
    }
    Bytes spareBuffer() {
        if (spares_.empty()) return {};
        Bytes buffer = std::move(spares_.back());
        spares_.pop_back();
        return buffer;
    }

    // Everything queued goes out in one gathered write: one system call for many messages instead of
    // one each. A shutdown ends the batch, so that it follows exactly the bytes queued before it.
    void pumpWrites() {
        if (inBurst_ || writing_ || writes_.empty() || phase_ == Phase::closed) return;
        writing_ = true;
        std::vector<asio::const_buffer> batch;
        std::size_t bytes = 0;
        for (const Outgoing& item : writes_) {
            if (batch.size() == maxGatheredWrites || (!batch.empty() && bytes + item.bytes.size() > maxGatheredBytes))
                break;
            batch.push_back(asio::buffer(item.bytes));
            bytes += item.bytes.size();
            if (item.shutdownAfter) break;
        }
        inWrite_ = batch.size();
        asio::async_write(socket_, batch, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            std::lock_guard lock(self->mutex_);
            self->settleDirect();
            self->written(error);
        });
    }

    void written(const boost::system::error_code& error) {
        writing_ = false;
        std::vector<Outgoing> done;
        for (std::size_t i = std::exchange(inWrite_, 0); i > 0; --i) {
            backlog_ -= writes_.front().bytes.size();
            done.push_back(std::move(writes_.front()));
            writes_.pop_front();
            keepSpare(std::move(done.back().bytes));
        }
        if (phase_ == Phase::closed) {
            for (auto& item : done)
                complete(std::move(item.completion), error ? std::optional(socketError(error)) : std::nullopt);
            return;
        }
        if (error) {
            writeError_ = socketError(error);
            for (auto& item : done) complete(std::move(item.completion), writeError_);
            failWrites(*writeError_);
            if (phase_ == Phase::closing) closeNow();
            return;
        }
        for (auto& item : done) {
            if (item.shutdownAfter) {
                boost::system::error_code ignored;
                socket_.shutdown(tcp::socket::shutdown_send, ignored);
            }
            complete(std::move(item.completion), std::nullopt);
        }
        if (phase_ == Phase::closing && writes_.empty()) drainUntilClosed();
        else pumpWrites();
    }

    // Graceful end: once the queued sends are out, send a FIN and read until the other side closes, so
    // that unread bytes do not turn the close into a reset that would destroy our last message.
    void beginLinger() {
        linger_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(gracefulCloseLimit)));
        linger_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            std::lock_guard lock(self->mutex_);
            self->settleDirect();
            if (!error) self->closeNow();
        });
        if (!writing_ && writes_.empty()) drainUntilClosed();
    }

    void drainUntilClosed() {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        if (socketEnded_ || socketError_) closeNow();
        else readSocket();
    }

    void closeNow() {
        if (phase_ == Phase::closed) return;
        phase_ = Phase::closed;
        linger_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        failPending(cancelledError);
        failWrites(cancelledError);
        // Nothing reads or writes TLS once closed. The read buffer stays: a read may still complete.
        ssl_.reset();
        context_.reset();
    }

    void failPending(const NetworkError& error) {
        if (pendingReceive_) completeReceive({}, false, error);
        for (auto& item : earlySends_) {
            backlog_ -= item.content.size();
            complete(std::move(item.completion), error);
        }
        earlySends_.clear();
    }

    void failWrites(const NetworkError& error) {
        // The writes under way, if any, complete through written().
        auto first = writes_.begin() + std::ptrdiff_t(writing_ ? inWrite_ : 0);
        for (auto it = first; it != writes_.end(); ++it) {
            backlog_ -= it->bytes.size();
            complete(std::move(it->completion), error);
        }
        writes_.erase(first, writes_.end());
    }

    std::mutex mutex_;  // held by every member function, see the class comment
    tcp::socket socket_;
    asio::steady_timer linger_;
    MainQueue& queue_;
    const std::shared_ptr<Burst<std::function<void()>>> toMain_;
    bool inBurst_ = false;  // running the owner's calls: the socket write waits for the end
    // Records OpenSSL wrote that are not queued yet (the output BIO appends here): on the strand, only
    // during a call; otherwise the direct sends' records while their flush is queued.
    Bytes output_;
    bool flushQueued_ = false;  // flushDirect is posted and the direct sends are still ours
    std::vector<SendCompletion> directCompletions_;  // of the direct sends in output_, in order
    std::vector<Bytes> spares_;  // emptied buffers of finished writes, for the next messages
    const Role role_;
    platform::Owned<SSL_CTX, SSL_CTX_free> context_;  // until the session is made
    platform::Owned<SSL, SSL_free> ssl_;              // from start() until closed
    Phase phase_ = Phase::idle;

    using ReadBuffer = std::array<std::uint8_t, 17 * 1024>;  // one TLS record and its header
    std::unique_ptr<ReadBuffer> readBuffer_;                 // from the first read on
    bool socketReading_ = false;
    bool socketEnded_ = false;
    std::optional<NetworkError> socketError_;
    std::optional<PendingReceive> pendingReceive_;

    std::deque<EarlySend> earlySends_;
    std::deque<Outgoing> writes_;
    // Bytes of earlySends_ and writes_, the write under way included, and the bound on them.
    std::size_t backlog_ = 0;
    std::size_t backlogLimit_ = std::numeric_limits<std::size_t>::max();
    bool writing_ = false;
    std::size_t inWrite_ = 0;  // queued messages the write under way carries, from the front
    bool writeShut_ = false;
    std::optional<NetworkError> writeError_;
};

std::shared_ptr<TlsConnection> TlsConnection::make(tcp::socket socket, SSL_CTX* context, Role role, MainQueue& queue) {
    boost::system::error_code error;
    auto remote = socket.remote_endpoint(error);
    std::shared_ptr<TlsConnection> connection(new TlsConnection(error ? Endpoint{} : endpointOf(remote)));
    connection->toStrand_ = std::make_shared<Burst<std::function<void(Core&)>>>();
    connection->core_ = std::make_shared<Core>(std::move(socket), context, role, queue);
    connection->core_->owner = connection;
    return connection;
}

TlsConnection::~TlsConnection() {
    if (!core_) return;  // the session could not be made
    // Released without cancel(): end it gracefully; the pending I/O keeps the core alive until then.
    onStrand([](Core& core) { core.cancel(); });
}

// Every call reaches the strand through one burst, so that the calls keep their order.
template <class F>
void TlsConnection::onStrand(F&& work) {
    if (!toStrand_->add(std::forward<F>(work))) return;
    asio::post(core_->executor(), [core = core_, burst = toStrand_] { core->runBurst(*burst); });
}

void TlsConnection::deliverState(State state, const std::optional<NetworkError>& error) {
    if (!stateHandler_) return;
    auto handler = stateHandler_;  // the handler may replace or remove itself
    handler(state, error);
}

void TlsConnection::start() {
    onStrand([](Core& core) { core.start(); });
}

void TlsConnection::receive(std::size_t maximumLength, ReceiveHandler handler) {
    onStrand([maximumLength, handler = std::move(handler)](Core& core) mutable {
        core.receive(maximumLength, std::move(handler));
    });
}

void TlsConnection::send(Bytes content, bool isFinal, SendCompletion completion) {
    if (!isFinal && core_->trySendNow(*toStrand_, content, completion)) return;
    onStrand([content = std::move(content), isFinal, completion = std::move(completion)](Core& core) mutable {
        core.send(std::move(content), isFinal, std::move(completion));
    });
}

void TlsConnection::cancel() {
    onStrand([](Core& core) { core.cancel(); });
}

void TlsConnection::forceCancel() {
    onStrand([](Core& core) { core.forceCancel(); });
}

void TlsConnection::setSendBacklogLimit(std::size_t bytes) {
    onStrand([bytes](Core& core) { core.setBacklogLimit(bytes); });
}

void TlsConnection::smoothedRoundTrip(RoundTripHandler handler) {
    onStrand([handler = std::move(handler)](Core& core) mutable { core.smoothedRoundTrip(std::move(handler)); });
}

}  // namespace quendrift::platform
