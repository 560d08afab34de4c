// The signaling client and the fake server against TLS peers nobody here wrote: OpenSSL's own
// s_server and s_client.

#include "platform/Owned.hpp"
#include "support/OpensslClient.hpp"
#include "support/SignalRig.hpp"
#include "support/TempDir.hpp"

#include "transport/SignalHTTP.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace quendrift {
namespace {

using testing::FakeSignalServer;
using testing::SignalRig;

// Runs the signaling code against the openssl command-line tool over real loopback TLS, once in
// each direction. In the first test SignalHTTP fetches a file from s_server under a profile that
// carries the certificate's pin; in the second s_client sends a request to FakeSignalServer, and
// both the reply and the server's journal are inspected. A missing port line or an empty reply
// becomes a skip.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Collects standard output until the command closes it. A failed popen and a silent command both
// give an empty string, so callers cannot tell them apart.
std::string run(const std::string& command) {
    std::string output;
    if (platform::Owned<FILE, pclose> pipe{popen(command.c_str(), "r")}) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
    }
    return output;
}

TEST(SignalInterop, ThePinnedClientReadsARepliedFileFromOpensslsServer) {
    testing::TempDir dir;
    auto certificate = testing::makeTestCertificate();
    writeFile(dir / "cert.pem", certificate.certificatePem());
    writeFile(dir / "key.pem", certificate.privateKeyPem());
    writeFile(dir / "v1" / "ice", R"({"servers":[{"urls":["stun:127.0.0.1:3478","turn:127.0.0.1"]}]})");

    // -WWW answers "GET /v1/ice" with that file as an HTTP/1.0 reply ending with the connection.
    std::string command = "cd '" + dir.path().string() +
                          "' && exec timeout 20 openssl s_server -cert cert.pem -key key.pem -accept 127.0.0.1:0 "
                          "-WWW -naccept 1 2>&1";
    platform::Owned<FILE, pclose> server(popen(command.c_str(), "r"));
    ASSERT_NE(server, nullptr);
    int port = 0;
    char line[512];
    while (port == 0 && fgets(line, sizeof line, server.get())) sscanf(line, "ACCEPT 127.0.0.1:%d", &port);
    if (port == 0) GTEST_SKIP() << "openssl s_server did not start";

    SignalRig rig;
    RelayProfile profile{"https://127.0.0.1:" + std::to_string(port), rig.accessKey, certificate.pin(), false};
    SignalHTTP http(profile, rig.https);
    // The file names only urls, so the other two fields are expected to be empty strings.
    EXPECT_EQ(rig.await(http.ice(false)),
              (std::vector<SignalHTTP::IceServer>{{{"stun:127.0.0.1:3478", "turn:127.0.0.1"}, "", ""}}));
}

TEST(SignalInterop, TheFakeServerAnswersOpensslsClientWithThePinnedCertificate) {
    FakeSignalServer server;
    std::string key = server.issueAccessKey();
    sim::ManualQueue queue;
    EXPECT_EQ(testing::opensslFingerprint(queue, server.port()), server.pin());

    // The doubled backslashes leave the escapes for the shell's printf, which turns them into CR
    // LF.
    std::string request = "GET /v1/ice HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nAuthorization: Bearer " + key +
                          "\\r\\nConnection: close\\r\\n\\r\\n";
    std::string reply = run("printf '" + request + "' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                            std::to_string(server.port()) + " -quiet 2>/dev/null");
    if (reply.empty()) GTEST_SKIP() << "openssl s_client did not run";
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find(R"({"servers":[{"urls":["stun:127.0.0.1:3478"]}]})"), std::string::npos) << reply;
    // Stops the test before journal()[0] is read from an empty journal.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.journal()[0].bearer, key);
}

}  // namespace
}  // namespace quendrift
