// Whatever a server sends back over TLS, read by the agent's HTTPS client: the status line, headers,
// declared and chunked lengths, a body past the cap, a reply cut short. The input is the server's
// bytes after the request, written at once, then the connection is closed. Nothing may crash, the
// request ends (with a reply or an error) within its limits, a refusal comes without its body and no
// body is longer than the cap.

#include "support/TestCertificates.hpp"

#include "platform/net/BeastHttpsClient.hpp"
#include "platform/net/NetworkThread.hpp"
#include "platform/sim/ManualQueue.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace quendrift;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One TLS server on 127.0.0.1 for the whole run, on a thread of its own that serves each input's
// reply in turn (a thread made for every input cost as much as the reply).
struct Server {
    testing::TestCertificate certificate = testing::makeTestCertificate();
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> waiting;  // the reply of the next connection
    bool served = false;
    std::thread thread;

    Server() {
        auto pem = certificate.certificatePem();
        auto key = certificate.privateKeyPem();
        tls.use_certificate_chain(asio::buffer(pem));
        tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
        // No session is kept for a later connection (the client resumes none): each input then frees
        // all it took, and libFuzzer need not run it again to look for a leak.
        SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
        thread = std::thread([this] {
            for (;;) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return waiting.has_value(); });
                auto reply = std::move(*waiting);
                lock.unlock();
                serve(reply);
                lock.lock();
                waiting.reset();
                served = true;
                changed.notify_all();
            }
        });
    }

    // Has the next connection answered with `reply`.
    void offer(std::string reply) {
        std::lock_guard lock(mutex);
        waiting = std::move(reply);
        served = false;
        changed.notify_all();
    }
    // Waits until the offered reply was written and its connection closed.
    void waitServed() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return served; });
    }

    // Accepts one connection, reads the request head and answers with `reply`, then closes.
    void serve(const std::string& reply) {
        try {
            asio::ssl::stream<tcp::socket> stream(io, tls);
            acceptor.accept(stream.next_layer());
            stream.handshake(asio::ssl::stream_base::server);
            asio::streambuf request;
            asio::read_until(stream, request, "\r\n\r\n");
            asio::write(stream, asio::buffer(reply));
            // Closed without TLS's closing alert, which would wait for the client's.
            boost::system::error_code ignored;
            stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
            stream.lowest_layer().close(ignored);
        } catch (const std::exception&) {
        }
    }
};

// Lets the network thread run what the input's client left on it (its closed socket's aborted steps,
// the client's last release), so that the input ends having freed what it took and libFuzzer need not
// run it again to look for a leak.
void drain(platform::NetworkThread& network) {
    for (int round = 0; round < 4; ++round) {
        std::promise<void> ran;
        asio::post(network.context(), [&ran] { ran.set_value(); });
        ran.get_future().wait();
    }
}

// Asio's strands share a pool of mutexes that it makes the first time a strand draws each one, so
// that every input's client (a strand) would otherwise leave one behind until the pool is full; made
// beforehand, they are no input's.
platform::NetworkThread& startedNetwork() {
    static platform::NetworkThread network;
    for (int i = 0; i < 4096; ++i) (void)asio::make_strand(network.context());
    return network;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Kept to the end of the process: its thread waits for a reply that never comes.
    static Server& server = *new Server;
    static platform::NetworkThread& network = startedNetwork();
    const std::string reply(reinterpret_cast<const char*>(data), size);

    sim::ManualQueue queue;
    platform::HttpsLimits limits;
    limits.idleSeconds = 1;
    limits.totalSeconds = 2;
    limits.maxBodyBytes = 4096;
    std::optional<platform::HttpsResult> result;
    {
        server.offer(reply);
        platform::BeastHttpsClients clients(network.context(), queue);
        auto client = clients.make({server.certificate.pin()}, limits);
        platform::HttpsRequest request;
        request.host = "127.0.0.1";
        request.port = server.acceptor.local_endpoint().port();
        request.target = "/v1/hosts";
        auto transfer = client->start(request, [&](platform::HttpsResult r) { result = std::move(r); });
        // The limits run on the real clock here: the client's timers are the network thread's.
        if (!queue.runUntil([&] { return result.has_value(); }, 10)) std::abort();
        server.waitServed();
        client->invalidate();
        queue.runUntilIdle();
    }
    drain(network);
    queue.runUntilIdle();
    if (auto* response = std::get_if<platform::HttpsResponse>(&*result)) {
        if (response->body.size() > limits.maxBodyBytes) std::abort();
        if ((response->status < 200 || response->status > 299) && !response->body.empty()) std::abort();
    }
    return 0;
}
