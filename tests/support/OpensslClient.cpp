/*
 * Reads a server's certificate fingerprint through the openssl command line, on a second thread,
 * while the calling thread keeps the manual queue running so that the server can answer.
 */
#include "support/OpensslClient.hpp"

#include "platform/Owned.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <thread>

namespace quendrift::testing {

namespace {

std::string readFingerprint(std::uint16_t port) {
    std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                          " -tls1_3 </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null";
    std::string output;
    if (platform::Owned<FILE, pclose> pipe{popen(command.c_str(), "r")}) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    }
    // The text has the form "sha256 Fingerprint=AB:CD:…"; what follows the equals sign is reduced
    // to "abcd…". Without an equals sign no certificate was read, and the result is empty.
    auto equals = output.find('=');
    if (equals == std::string::npos) return {};
    std::string fingerprint;
    for (char c : output.substr(equals + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) fingerprint += static_cast<char>(std::tolower(c));
    return fingerprint;
}

}  // namespace

std::string opensslFingerprint(sim::ManualQueue& queue, std::uint16_t port) {
    std::atomic<bool> finished = false;
    std::string fingerprint;
    std::thread client([&] {
        fingerprint = readFingerprint(port);
        // Set after the fingerprint is stored, and before the post, so that the woken queue finds
        // its condition true.
        finished = true;
        queue.post([] {});  // wakes the waiting queue
    });
    queue.runUntil([&] { return finished.load(); }, 30);
    client.join();
    return fingerprint;
}

}  // namespace quendrift::testing
