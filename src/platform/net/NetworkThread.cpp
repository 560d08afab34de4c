#include "platform/net/NetworkThread.hpp"

namespace quendrift::platform {

NetworkThread::NetworkThread() : guard_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

NetworkThread::~NetworkThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
}

}  // namespace quendrift::platform
