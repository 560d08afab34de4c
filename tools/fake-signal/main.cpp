// quendrift-fake-signal: the tests' fake signaling server as a program, so that a person can run the
// remote road on one machine, and a browser guest's page can meet the agent in a collaboration room
// (the guest joins with POST /collab/v1/rooms/<room>/join and reads the answer at …/guest, bearing the
// guest token of the invitation link).
//
//   quendrift-fake-signal [--listen ADDRESS] [--port N] [--access-key KEY]... [--host-key-bearer TEXT] [--quiet]
//
// It listens on 127.0.0.1, or on the IPv4 address of --listen (an address of this computer that a
// browser guest elsewhere reaches: the guest's WebRTC peer never uses loopback), port N or a free one,
// with a fresh throw-away certificate made for that address, and prints its
// address, the certificate's pin, one access key it accepts and the environment that makes an agent
// ask it for a host key. Every request is printed (method, path, status) unless --quiet. Ctrl-C ends it;
// nothing is kept: mailboxes, keys and rooms live in memory.

#include "support/FakeSignalServer.hpp"

#include "core/DefaultSignal.hpp"
#include "support/TestCertificates.hpp"

#include <arpa/inet.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: quendrift-fake-signal [--listen ADDRESS] [--port N] [--access-key KEY]... "
                 "[--host-key-bearer TEXT] [--quiet]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using quendrift::testing::FakeSignalServer;
    FakeSignalServer::Options options;
    options.log = true;
    options.hostKeyBearer = quendrift::DefaultSignal::hostKeyBearer().value_or("");
    std::vector<std::string> accessKeys;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        bool hasValue = i + 1 < argc;
        if (argument == "--port" && hasValue) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) return usage();
            options.port = static_cast<std::uint16_t>(port);
        } else if (argument == "--listen" && hasValue) {
            // One literal IPv4 address, the one the endpoint names: an unspecified address names no server.
            in_addr parsed{};
            options.address = argv[++i];
            if (inet_pton(AF_INET, options.address.c_str(), &parsed) != 1 || parsed.s_addr == htonl(INADDR_ANY)) {
                std::cerr << "quendrift-fake-signal: --listen takes one IPv4 address of this computer, such as 10.77.0.1\n";
                return usage();
            }
        } else if (argument == "--access-key" && hasValue) {
            accessKeys.push_back(argv[++i]);
        } else if (argument == "--host-key-bearer" && hasValue) {
            options.hostKeyBearer = argv[++i];
        } else if (argument == "--quiet") {
            options.log = false;
        } else {
            return usage();
        }
    }

    // Ctrl-C and SIGTERM are taken by sigwait below, on this thread only.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    try {
        quendrift::testing::CertificateSpec certificate;
        certificate.commonName = options.address;
        certificate.ipAddresses = {options.address};
        options.certificate = quendrift::testing::makeTestCertificate(certificate);
        FakeSignalServer server(options);
        for (const auto& key : accessKeys) server.addAccessKey(key);
        std::string key = accessKeys.empty() ? server.issueAccessKey() : accessKeys.front();
        std::cout << "endpoint    " << server.endpoint() << "\n"
                  << "pin         " << server.pin() << "\n"
                  << "access key  " << key << "\n\n"
                  << "An agent asks this server for its host key when started with:\n"
                  << "  QUENDRIFT_DEFAULT_SIGNAL=" << server.endpoint()
                  << " QUENDRIFT_DEFAULT_SIGNAL_PIN=" << server.pin() << "\n"
                  << (options.hostKeyBearer.empty() ? "(host keys are not issued: no host-key bearer is set)\n" : "")
                  << std::endl;
        int signal = 0;
        sigwait(&stops, &signal);
        std::cout << "stopped" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "quendrift-fake-signal: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
