// The LAN road's two ends for the bench drivers: the agent's TLS listener and Peer on a production
// main queue of its own thread (with the capture queue's hand-overs noted), and a blocking OpenSSL
// client as the viewer.
#pragma once

#include "core/HostIdentity.hpp"
#include "platform/linux/asio/AsioMainQueue.hpp"
#include "platform/Clock.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/Owned.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/net/SystemNetwork.hpp"
#include "platform/sim/RecordingAdvertiser.hpp"
#include "transport/LAN.hpp"
#include "transport/Peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace quendrift::bench {

using namespace std::chrono_literals;

// ---- The viewer's end: a blocking OpenSSL client -------------------------------------------------

class TlsReader {
public:
    explicit TlsReader(std::uint16_t port) {
        context_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(context_.get(), TLS1_3_VERSION);
        // Loopback, against the agent's own throwaway certificate of this run.
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
        fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect");
        int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_fd(ssl_.get(), fd_.get());
        if (SSL_connect(ssl_.get()) != 1) throw std::runtime_error("TLS handshake failed");
    }

    // Reads LAN packets until `onPacket` says stop or the stream ends; each one with the time its last
    // byte arrived.
    void run(const std::function<bool(std::uint8_t type, const std::uint8_t* body, std::size_t size, double at)>& onPacket) {
        std::vector<std::uint8_t> buffer(1 << 20);
        std::size_t begin = 0, end = 0;
        for (;;) {
            if (buffer.size() - end < 64 * 1024) {
                std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                end -= begin;
                begin = 0;
                if (buffer.size() - end < 64 * 1024) buffer.resize(buffer.size() * 2);
            }
            std::size_t got = 0;
            if (SSL_read_ex(ssl_.get(), buffer.data() + end, buffer.size() - end, &got) != 1) return;
            end += got;
            const double at = clock::uptime();
            while (end - begin >= 4) {
                const std::uint8_t* p = buffer.data() + begin;
                const std::size_t length = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
                if (end - begin < 4 + length) {
                    if (4 + length > buffer.size()) buffer.resize(4 + length + 64 * 1024);
                    break;
                }
                if (!onPacket(p[4], p + 5, length - 1, at)) return;
                begin += 4 + length;
            }
        }
    }

private:
    // Released in the reverse order: the session, its socket, the context.
    platform::Owned<SSL_CTX, SSL_CTX_free> context_;
    platform::FileDescriptor fd_;
    platform::Owned<SSL, SSL_free> ssl_;
};

inline std::uint64_t readBigEndian64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// ---- The agent's end ------------------------------------------------------------------------------

// The production main queue, except that the capture queue notes when each job was handed to it: the
// moment a captured picture leaves the capture source for the capture queue, where the measured path
// begins.
class HandOverQueue final : public SerialQueue {
public:
    explicit HandOverQueue(std::shared_ptr<SerialQueue> inner) : inner_(std::move(inner)) {}
    void async(std::function<void()> fn) override {
        const double handed = clock::uptime();
        inner_->async([this, handed, fn = std::move(fn)] {
            {
                std::lock_guard lock(mutex_);
                // Keyed by when the job started: the frame timestamp taken inside it is not earlier.
                handOvers_[clock::uptime()] = handed;
            }
            fn();
        });
    }
    const std::string& label() const override { return inner_->label(); }
    bool isCurrent() const override { return inner_->isCurrent(); }

    // When the job that submitted the picture of a frame with `timestampMicros` was handed over, and
    // when it started.
    struct Job {
        double handed, started;
    };
    std::optional<Job> handedOver(std::uint64_t timestampMicros) {
        std::lock_guard lock(mutex_);
        auto it = handOvers_.upper_bound(double(timestampMicros) / 1e6 + 1e-6);
        if (it == handOvers_.begin()) return std::nullopt;
        --it;
        return Job{it->second, it->first};
    }

private:
    std::shared_ptr<SerialQueue> inner_;
    std::mutex mutex_;
    std::map<double, double> handOvers_;
};

class MeasuredMainQueue final : public MainQueue {
public:
    explicit MeasuredMainQueue(AsioMainQueue& inner) : inner_(inner) {}
    void post(std::function<void()> fn) override { inner_.post(std::move(fn)); }
    WorkItem after(double seconds, std::function<void()> fn) override { return inner_.after(seconds, std::move(fn)); }
    double now() const override { return inner_.now(); }
    double continuousNow() const override { return inner_.continuousNow(); }
    bool isCurrent() const override { return inner_.isCurrent(); }
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override {
        auto queue = inner_.makeSerialQueue(label);
        if (label != "dev.quendrift.video") return queue;
        capture = std::make_shared<HandOverQueue>(std::move(queue));
        return capture;
    }
    std::shared_ptr<HandOverQueue> capture;

private:
    AsioMainQueue& inner_;
};

// Where the agent's sockets run: on the main queue's network thread, as the agent runs them, or, with
// QUENDRIFT_BENCH_SOCKETS=main, on the main queue's own thread (the agent's threading until 2026-12-18),
// to compare the two.
inline boost::asio::io_context& socketContext(AsioMainQueue& asio) {
    const char* where = std::getenv("QUENDRIFT_BENCH_SOCKETS");
    return where && std::string_view(where) == "main" ? asio.context() : asio.networkContext();
}

// The agent's LAN end on its own main thread: a TLS listener on 127.0.0.1 and the Peer of the one viewer.
struct AgentRig {
    AsioMainQueue asio;
    MeasuredMainQueue queue{asio};
    platform::SystemNetwork network{socketContext(asio), queue, std::make_shared<sim::RecordingAdvertiser>()};
    HostIdentity identity = HostIdentity::ephemeral();
    std::shared_ptr<platform::Listener> listener;
    std::shared_ptr<Peer> peer;
    std::thread thread;
    std::uint16_t port = 0;

    template <class F>
    auto onMain(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio.post([&task] { task(); });
        return result.get();
    }

    AgentRig() {
        thread = std::thread([this] { asio.run(); });
        onMain([this] {
            listener = LAN::listener(identity, network, {127, 0, 0, 1}, 0);
            listener->setNewConnectionHandler([this](std::shared_ptr<platform::Connection> connection) {
                peer = Peer::make(queue, std::move(connection), nullptr, nullptr);
                peer->start();
                peer->deadline(1e6);
            });
            listener->start();
        });
        while (!port) {
            std::this_thread::sleep_for(1ms);
            port = onMain([this] { return listener->port().value_or(0); });
        }
    }
    ~AgentRig() {
        onMain([this] {
            if (peer) peer->close(true);
            peer.reset();
            listener->cancel();
            listener.reset();
        });
        asio.stop();
        thread.join();
    }

    void waitForPeer() {
        while (!onMain([this] { return peer != nullptr; })) std::this_thread::sleep_for(1ms);
    }
};


}  // namespace quendrift::bench
