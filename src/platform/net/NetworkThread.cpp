/*
 * Runs one io_context on its own thread until it is stopped.
 */
#include "platform/net/NetworkThread.hpp"

#include <pthread.h>

namespace quendrift::platform {

NetworkThread::NetworkThread()
    : guard_(boost::asio::make_work_guard(context_)), thread_([this] {
          pthread_setname_np(pthread_self(), "quendrift-net");
          context_.run();
      }) {}

NetworkThread::~NetworkThread() { stop(); }

void NetworkThread::stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    // Dropping the guard alone would let run() go on until pending work finished.
    context_.stop();
    thread_.join();
}

}  // namespace quendrift::platform
