// quendrift-test-viewer: a LAN viewer for the terminal, built from the tests' viewer.
//
//   quendrift-test-viewer pair '<pairing link>' [--device FILE]
//   quendrift-test-viewer watch [--device FILE] [--out FILE] [--frames N] [--seconds S]
//
// "pair" asks the agent to register this viewer; the agent's user allows it at the agent's terminal.
// "watch" asks to see the screen (allowed there too), then writes every access unit it receives to the
// output file (raw H.264 or HEVC, Annex B: `ffplay stream.h264` shows it), acknowledges each frame as
// a viewer does, pings every 2 s, and ends with "disconnect" after N frames, S seconds or Ctrl-C.

#include "support/TestViewer.hpp"
#include "support/VideoDecoder.hpp"
#include "test-viewer/DeviceFile.hpp"
#include "test-viewer/ViewerLink.hpp"

#include "platform/sim/ManualQueue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quendrift;
using testing::TestViewer;
using tools::DeviceFile;
using tools::ViewerLink;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

// How often a watching viewer pings; the agent ends a viewer that stays silent for 10 s.
constexpr auto pingInterval = std::chrono::seconds(2);
// How long a request may wait for the agent's user to answer.
constexpr double answerTimeout = 120;

int usage() {
    std::cerr << "usage: quendrift-test-viewer pair '<pairing link>' [--device FILE]\n"
                 "       quendrift-test-viewer watch [--device FILE] [--out FILE] [--frames N] [--seconds S]\n";
    return 2;
}

// The viewer's own loop: the connection runs on a network thread and hands everything to this queue,
// which the waiting calls run.
struct Loop {
    sim::ManualQueue queue;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    std::thread network{[this] { io.run(); }};
    std::unique_ptr<TestViewer> viewer;

    ~Loop() {
        viewer.reset();
        work.reset();
        io.stop();
        network.join();
    }

    bool connect(const std::string& address, std::uint16_t port, const std::string& fingerprint) {
        try {
            viewer = TestViewer::connect(queue, io, port, {.fingerprint = fingerprint, .address = address});
        } catch (const std::exception& error) {
            std::cerr << error.what() << "\n";
            return false;
        }
        if (viewer->connected()) return true;
        std::cerr << "cannot connect to " << address << ":" << port << ": " << viewer->failure().value_or("closed")
                  << "\n";
        return false;
    }
};

std::string deviceName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !*host) return "Test viewer";
    return std::string("Test viewer on ") + host;
}

// An "error" or "ended" message, told to the user.
bool reportEnd(const Json& message) {
    auto type = message.value("type", "");
    if (type != "error" && type != "ended") return false;
    std::cout << "The agent answered " << type << " (" << message.value("code", "") << "): "
              << message.value("message", "") << "\n";
    return true;
}

int pair(const std::string& text, const std::filesystem::path& devicePath) {
    auto link = ViewerLink::parse(text);
    if (!link) {
        std::cerr << "not a pairing link: " << text << "\n";
        return 2;
    }
    Loop loop;
    if (!loop.connect(link->address, link->port, link->fingerprint)) return 1;
    loop.viewer->send({{"type", "pair"}, {"version", 1}, {"code", link->code}, {"name", deviceName()}});
    for (;;) {
        auto message = loop.viewer->nextMessage(answerTimeout);
        if (!message) {
            std::cerr << "no answer from the agent\n";
            return 1;
        }
        if (reportEnd(*message)) return 1;
        if ((*message)["type"] == "pending") {
            std::cout << "Waiting for the user of " << link->name << " to allow the pairing…\n";
            continue;
        }
        if ((*message)["type"] == "paired") {
            DeviceFile device{link->address, link->port, link->fingerprint, message->value("id", ""),
                              message->value("token", ""), message->value("name", link->name)};
            if (device.id.empty() || device.token.size() != 64) {
                std::cerr << "the agent's answer carries no usable device id and token\n";
                return 1;
            }
            device.save(devicePath);
            std::cout << "Paired with " << device.computerName << ". Saved in " << devicePath.string() << "\n";
            return 0;
        }
    }
}

struct WatchOptions {
    std::filesystem::path out = "stream.h264";
    std::optional<long> frames;
    std::optional<double> seconds;
};

// The header of a video packet: sequence, timestamp and key flag before the access unit.
constexpr std::size_t videoHeaderBytes = 13;

int watch(const std::filesystem::path& devicePath, const WatchOptions& options) {
    DeviceFile device;
    try {
        device = DeviceFile::load(devicePath);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    Loop loop;
    if (!loop.connect(device.address, device.port, device.fingerprint)) return 1;
    loop.viewer->send({{"type", "connect"}, {"version", 1}, {"id", device.id}, {"token", device.token}});

    std::ofstream out(options.out, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "cannot write " << options.out.string() << "\n";
        return 1;
    }
    std::unique_ptr<testing::VideoDecoder> decoder;
    long frames = 0, pictures = 0, undecodable = 0;
    std::optional<Clock::time_point> started;
    auto lastPing = Clock::now();
    bool disconnecting = false;
    Clock::time_point disconnectSent;

    for (;;) {
        auto packet = loop.viewer->nextPacket(0.25);
        if (packet && packet->type == 1) {
            Json message = packet->json();
            auto type = message.value("type", "");
            if (reportEnd(message)) break;
            if (type == "pending") std::cout << "Waiting for the user of " << device.computerName << " to allow the share…\n";
            if (type == "ready" || type == "format") {
                std::cout << "Video " << type << ": " << message.value("width", 0) << "x" << message.value("height", 0)
                          << " " << message.value("codec", "") << " at " << message.value("fps", 0) << " fps\n";
                decoder = std::make_unique<testing::VideoDecoder>(message.value("codec", "") == "hevc"
                                                                      ? platform::VideoCodec::hevc
                                                                      : platform::VideoCodec::h264);
                if (!started) started = Clock::now();
            }
            if (type == "quality") std::cout << "Bitrate now " << message.value("bitrate", 0) << " b/s\n";
        } else if (packet && packet->type == 2 && packet->body.size() > videoHeaderBytes) {
            const auto& b = packet->body;
            std::uint32_t sequence = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
            ByteView accessUnit(b.data() + videoHeaderBytes, b.size() - videoHeaderBytes);
            out.write(reinterpret_cast<const char*>(accessUnit.data()), std::streamsize(accessUnit.size()));
            ++frames;
            if (decoder) {
                try {
                    pictures += long(decoder->decode(accessUnit).size());
                } catch (const std::exception&) {
                    ++undecodable;
                }
            }
            loop.viewer->send({{"type", "ack"}, {"sequence", sequence}});
        }

        if (loop.viewer->end() != TestViewer::End::open) {
            std::cout << "The agent closed the connection.\n";
            break;
        }
        auto now = Clock::now();
        if (started && now - lastPing >= pingInterval && !disconnecting) {
            lastPing = now;
            auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
            loop.viewer->send({{"type", "ping"}, {"version", 1}, {"time", millis}});
        }
        bool enough = (options.frames && frames >= *options.frames) ||
                      (options.seconds && started && now - *started >= std::chrono::duration<double>(*options.seconds));
        if ((interrupted || enough) && !disconnecting) {
            loop.viewer->send({{"type", "disconnect"}, {"userInitiated", true}});
            disconnecting = true;
            disconnectSent = now;
        }
        if (disconnecting && now - disconnectSent > std::chrono::seconds(5)) {
            std::cout << "No answer to the disconnect.\n";
            break;
        }
    }
    std::cout << frames << " frames received, " << pictures << " pictures decoded";
    if (undecodable) std::cout << ", " << undecodable << " frames not decodable";
    std::cout << "; stream written to " << options.out.string() << "\n";
    return frames > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string command = args[0];

    std::map<std::string, std::string> flags;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0) {
            if (i + 1 >= args.size()) return usage();
            flags[args[i]] = args[i + 1];
            ++i;
        } else {
            positional.push_back(args[i]);
        }
    }
    try {
        std::filesystem::path devicePath = flags.contains("--device") ? std::filesystem::path(flags["--device"]) : DeviceFile::defaultPath();
        if (command == "pair" && positional.size() == 1) return pair(positional[0], devicePath);
        if (command == "watch" && positional.empty()) {
            WatchOptions options;
            if (flags.contains("--out")) options.out = flags["--out"];
            if (flags.contains("--frames")) options.frames = std::stol(flags["--frames"]);
            if (flags.contains("--seconds")) options.seconds = std::stod(flags["--seconds"]);
            return watch(devicePath, options);
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return usage();
}
