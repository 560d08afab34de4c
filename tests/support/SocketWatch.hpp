#pragma once

#include "platform/sim/ManualQueue.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

namespace quendrift::testing {

// Wakes a manual queue each time one of the test's own sockets turns readable or is reset. What the
// agent's network thread does to a socket posts nothing to the queue, so a runUntil over the sockets'
// state would otherwise look again only when its wall-time limit ran out; with the watch it looks again
// on each change. A socket that changed is not watched further.
class SocketWatch {
public:
    SocketWatch(sim::ManualQueue& queue, const std::vector<int>& sockets) : stop_(::eventfd(0, EFD_CLOEXEC)) {
        std::vector<pollfd> watched;
        for (int fd : sockets) watched.push_back({fd, POLLIN, 0});
        watched.push_back({stop_, POLLIN, 0});
        thread_ = std::thread([&queue, watched = std::move(watched)]() mutable {
            for (;;) {
                if (::poll(watched.data(), watched.size(), -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (watched.back().revents) return;
                for (auto& w : watched)
                    if (w.revents) w.fd = -1;  // poll leaves negative descriptors alone
                queue.post([] {});
            }
        });
    }
    ~SocketWatch() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
    }
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

private:
    int stop_;
    std::thread thread_;
};

}  // namespace quendrift::testing
