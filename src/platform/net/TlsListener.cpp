/*
 * Accepts TCP connections on an IPv4 address and hands them to the main queue as server-side TLS
 * connections whose handshake has not begun. The public calls and the destructor only post to the
 * Core's strand, where the acceptor, the retry timer, the flags and the map of waiting connections
 * are used, so none of these needs a lock. States and connections travel the other way as
 * MainQueue jobs that hold weak references. One accept is outstanding at a time: its completion
 * sets up the connection and then asks for the next, until cancel() ends the chain.
 */
#include "platform/net/TlsListener.hpp"

#include "platform/Log.hpp"
#include "platform/net/TlsConnection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <map>

namespace quendrift::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// After a failed accept (out of descriptors, for one), wait this long before the next, instead of spinning.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);
}  // namespace

// The acceptor. Every member function runs on its strand.
class TlsListener::Core : public std::enable_shared_from_this<Core> {
public:
    Core(asio::io_context& io, MainQueue& queue, tls::SslCtxPtr context, Endpoint required)
        : io_(io),
          strand_(asio::make_strand(io)),
          acceptor_(strand_),
          retry_(strand_),
          queue_(queue),
          context_(std::move(context)),
          required_(std::move(required)) {}

    // Weak because the listener owns the Core through core_: a strong pointer here would make a
    // cycle that keeps both alive.
    std::weak_ptr<TlsListener> owner;
    asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

    // Each step runs only while `error` is still clear, so the first failure is the one reported,
    // and a failed start leaves the acceptor closed.
    void start() {
        if (started_) return;
        started_ = true;
        Ipv4 address{};
        std::copy_n(required_.address.begin(), 4, address.begin());
        tcp::endpoint local(asio::ip::address_v4(address), required_.port);
        boost::system::error_code error;
        acceptor_.open(local.protocol(), error);
        // Must come before bind(): it lets a restarted program take the port while old connections
        // on it are still in TIME_WAIT.
        if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor_.bind(local, error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            // Only a system-category value is passed on as a code; a number from another category
            // would mean something else, so it becomes 0 and the message alone tells the cause.
            const int code = error.category() == boost::system::system_category() ? error.value() : 0;
            report(State::failed, NetworkError{error.message(), code}, std::nullopt);
            return;
        }
        // The port is read back from the socket, since a required port of 0 lets the system choose
        // one. This is posted before the first accept, hence ahead of any connection.
        report(State::ready, std::nullopt, acceptor_.local_endpoint(error).port());
        acceptNext();
    }

    void cancel() {
        // Both cancel() and the destructor lead here; the flag makes the second run do nothing, so
        // `cancelled` is posted once.
        if (cancelled_) return;
        cancelled_ = true;
        boost::system::error_code ignored;
        // Closing ends the outstanding accept with operation_aborted, and cancelling the timer
        // gives its wait an error, so neither leads to another accept.
        acceptor_.close(ignored);
        retry_.cancel();
        unclaimed_.clear();
        report(State::cancelled, std::nullopt, std::nullopt);
    }

    // The main queue took (or dropped) a connection: the listener stops holding it.
    void claimed(TlsConnection* connection) { unclaimed_.erase(connection); }

private:
    void acceptNext() {
        if (cancelled_) return;
        // Each accepted socket gets a strand of its own, so connections do not queue behind one
        // another or the acceptor. The captured `self` keeps the Core alive while the accept is
        // pending.
        acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](const boost::system::error_code& error,
                                                                                   tcp::socket socket) {
            self->accepted(error, std::move(socket));
        });
    }

    void accepted(const boost::system::error_code& error, tcp::socket socket) {
        // The flag is checked as well as the error: an accept may already have succeeded when
        // cancel() ran, and its socket is then closed by going out of scope.
        if (cancelled_ || error == asio::error::operation_aborted) return;
        if (error) {
            log_.error("accepting a connection failed: ", error.message());
            retry_.expires_after(acceptRetryDelay);
            retry_.async_wait([self = shared_from_this()](const boost::system::error_code& waited) {
                if (!waited) self->acceptNext();
            });
            return;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // A connection that cannot be made costs only itself: the exception stops here and the
        // next accept still follows.
        try {
            auto connection = TlsConnection::make(std::move(socket), context_.get(), TlsConnection::Role::server, queue_);
            // Until the main queue takes it, the connection is held here, on the I/O side, so that no
            // main-queue job ever owns a socket that could outlive its io_context.
            unclaimed_.emplace(connection.get(), connection);
            std::weak_ptr<TlsConnection> weakConnection = connection;
            queue_.post([owner = owner, weakConnection, core = weak_from_this(), raw = connection.get()] {
                auto listener = owner.lock();
                auto connection = weakConnection.lock();
                if (listener && connection) listener->deliver(connection);
                // Runs whether or not the delivery took place, or the entry would stay in the map.
                // The erase goes back to the strand that owns the map, and `raw` serves only as a
                // key.
                if (auto strong = core.lock())
                    asio::post(strong->strand_, [strong, raw] { strong->claimed(raw); });
            });
        } catch (const std::exception& failure) {
            log_.error("cannot set up a TLS session: ", failure.what());
        }
        acceptNext();
    }

    void report(State state, std::optional<NetworkError> error, std::optional<std::uint16_t> port) {
        queue_.post([owner = owner, state, error = std::move(error), port] {
            if (auto listener = owner.lock()) listener->report(state, error, port);
        });
    }

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    MainQueue& queue_;
    tls::SslCtxPtr context_;
    Endpoint required_;
    bool started_ = false;
    bool cancelled_ = false;
    std::map<TlsConnection*, std::shared_ptr<TlsConnection>> unclaimed_;
    Log log_{"lan"};
};

// The owner link can be set only once a shared_ptr to the listener exists, and it must be set
// before start() posts work that reads it.
std::shared_ptr<TlsListener> TlsListener::make(asio::io_context& io, MainQueue& queue, tls::SslCtxPtr context,
                                               Ipv4 localBind, std::uint16_t port,
                                               std::shared_ptr<ServiceAdvertiser> advertiser) {
    Endpoint required = Endpoint::v4(localBind, port);
    std::shared_ptr<TlsListener> listener(new TlsListener(required, std::move(advertiser)));
    listener->core_ = std::make_shared<Core>(io, queue, std::move(context), required);
    listener->core_->owner = listener;
    return listener;
}

TlsListener::~TlsListener() {
    // The job holds its own reference to the Core, which therefore outlives the listener until the
    // acceptor is closed. The owner has expired by then, so the `cancelled` state reaches nobody.
    asio::post(core_->strand(), [core = core_] { core->cancel(); });
}

void TlsListener::start() {
    asio::post(core_->strand(), [core = core_] { core->start(); });
}

void TlsListener::cancel() {
    asio::post(core_->strand(), [core = core_] { core->cancel(); });
}

}  // namespace quendrift::platform
