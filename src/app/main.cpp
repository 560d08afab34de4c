// The agent's process entry: no command-line arguments; runs until SIGTERM or SIGINT.

#include "core/HostIdentity.hpp"
#include "core/LocalFiles.hpp"
#include "core/QuendriftError.hpp"
#include "platform/AsioMainQueue.hpp"
#include "platform/Log.hpp"
#include "platform/Signals.hpp"

#include <csignal>

int main() {
    using namespace quendrift;
    Log log("lifecycle");
    AsioMainQueue queue;
    LocalFiles files(LocalFiles::defaultDirectory());

    try {
        auto identity = HostIdentity::load(files);
        log.info("host identity ready, fingerprint ", identity.fingerprint);
    } catch (const std::exception& error) {
        log.error("cannot load the host identity: ", localizedDescription(error));
    }

    SignalSource termination(queue, {SIGTERM, SIGINT}, [&](int signal) {
        log.info("terminating on signal ", signal);
        queue.stop();
    });
    queue.run();
    log.info("stopped");
    return 0;
}
