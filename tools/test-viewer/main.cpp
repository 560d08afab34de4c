// quendrift-test-viewer: a LAN viewer for the terminal, built from the tests' viewer.
//
//   quendrift-test-viewer pair '<pairing link>' [--device FILE]
//   quendrift-test-viewer watch [--device FILE] [--out FILE] [--play] [--player COMMAND] [--sound FILE]
//                               [--frames N] [--seconds S] [--input -] [--wide PRESET]
//   quendrift-test-viewer remote [--device FILE] [--out FILE] [--frames N] [--seconds S] [--address A]
//
// "pair" asks the agent to register this viewer; the agent's user allows it at the agent's terminal.
// "watch" asks to see the screen (allowed there too), then writes every access unit it receives to the
// output file (raw H.264 or HEVC, Annex B: `ffplay stream.h264` shows it), acknowledges each frame as
// a viewer does, pings every 2 s, and ends with "disconnect" after N frames, S seconds or Ctrl-C.
// With --play it pipes the stream to a player instead (ffplay, or the shell COMMAND of --player, which
// reads the stream on its standard input), so the screen shows live; --out then writes the file too.
// With --sound it asks for the shared window's sound, listens once the agent offers it, and writes what
// arrives to FILE as a WAV (48 kHz, 16-bit, stereo).
// With --wide PRESET (2560x1080, 3440x1440, 3840x1080 or 5120x1440) it asks, once its first panel
// shows, for a second panel on a new wide virtual display of that size, and watches that panel instead
// (the first connection stays open beside it, as the second panel rides on it).
// It also keeps the signaling relay that the agent's "ready" names, for "remote".
// With "--input -" it reads pointer and keyboard commands from its standard input while it watches ("click 0.5 0.5",
// "scroll -40"; see test-viewer/InputCommands.hpp) and sends them as the viewer's "input" messages.
// "remote" does the same away from the LAN: it writes a sealed WebRTC offer into the device's mailbox
// on the agent's signaling server, takes the answer from it, and receives the screen as a WebRTC video
// track (a GStreamer webrtcbin gathering on --address, the computer's LAN address by default).

#include "support/TestViewer.hpp"
#include "support/VideoDecoder.hpp"
#include "test-viewer/DeviceFile.hpp"
#include "test-viewer/InputCommands.hpp"
#include "test-viewer/ViewerLink.hpp"

#include "webrtc/WebrtcbinViewer.hpp"

#include "core/Uuid.hpp"
#include "platform/Owned.hpp"
#include "platform/net/BeastHttpsClient.hpp"
#include "platform/net/NetworkThread.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "transport/Mailbox.hpp"
#include "transport/SignalHTTP.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <poll.h>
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
                 "       quendrift-test-viewer watch [--device FILE] [--out FILE] [--play] [--player COMMAND] "
                 "[--sound FILE] [--frames N] [--seconds S] [--input -] [--wide PRESET]\n"
                 "       quendrift-test-viewer remote [--device FILE] [--out FILE] [--frames N] [--seconds S] "
                 "[--address A]\n";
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
                              message->value("token", ""), message->value("name", link->name), {}, {}, {}};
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
    std::optional<std::filesystem::path> out;  // none: stream.h264, unless the stream is played
    std::optional<long> frames;
    std::optional<double> seconds;
    bool input = false;  // pointer and keyboard commands from standard input
    // The shell command that plays the stream from its standard input; none: the stream is not played.
    std::optional<std::string> player;
    std::optional<std::filesystem::path> sound;
    std::optional<std::string> wide;  // the wide display's preset for a second panel
};

// Lines typed on standard input, read without waiting; closed at the end of the input.
class StandardInputLines {
public:
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        while (open_) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            char buffer[1024];
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                open_ = false;
                break;
            }
            pending_.append(buffer, std::size_t(n));
        }
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return lines;
    }

private:
    bool open_ = true;
    std::string pending_;
};

// The player for a codec when --play names none: ffplay reading the raw stream, each picture shown as
// it arrives. It probes no further than the first picture (a still screen sends little, and a probe
// that waits for megabytes or seconds of it shows no window), keeps what it probed (nobuffer would
// drop the parameter sets with it, and a still screen sends no others), decodes without frame threads
// (low_delay: each thread holds a picture back) and shows every picture at once rather than at the
// frame rate its parser assumes (setpts=0: the stream has no timestamps, and a screen that changes
// faster than that rate would fall further behind with every second). Its own decoding complaints are
// not shown: the viewer counts the frames it cannot decode itself, and the delimiter after the last
// picture would end the stream with one about an access unit without a picture.
struct PlayerCommand {
    std::string command;
    // Written after each access unit: an access unit delimiter, which tells the player's parser that
    // the picture before it is whole (it would otherwise wait for the next picture's first bytes).
    std::string unitEnd;
};

PlayerCommand defaultPlayer(const std::string& codec) {
    const bool hevc = codec == "hevc";
    return {"exec ffplay -hide_banner -loglevel fatal -nostats -flags low_delay -probesize 32 -analyzeduration 0 "
            "-framedrop -vf setpts=0 -autoexit -window_title 'Quendrift test viewer' -f " +
                std::string(hevc ? "hevc" : "h264") + " -",
            hevc ? std::string("\x00\x00\x00\x01\x46\x01\x50", 7) : std::string("\x00\x00\x00\x01\x09\xf0", 6)};
}

// A player process reading the stream on its standard input. A player that ended (its window closed)
// takes nothing more; the watch goes on.
class Player {
public:
    explicit Player(PlayerCommand command) : pipe_(popen(command.command.c_str(), "w")), unitEnd_(std::move(command.unitEnd)) {
        if (!pipe_) std::cerr << "cannot start the player: " << command.command << "\n";
    }
    ~Player() = default;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void write(ByteView unit) {
        if (!pipe_ || ended_) return;
        if (std::fwrite(unit.data(), 1, unit.size(), pipe_.get()) != unit.size() ||
            std::fwrite(unitEnd_.data(), 1, unitEnd_.size(), pipe_.get()) != unitEnd_.size() ||
            std::fflush(pipe_.get()) != 0) {
            ended_ = true;
            std::cout << "The player ended; the stream is no longer played.\n";
        }
    }
    // Ends the stream; waits for the player to finish showing it.
    void close() { pipe_.reset(); }

private:
    platform::Owned<FILE, pclose> pipe_;
    std::string unitEnd_;
    bool ended_ = false;
};

// A WAV file of the sound packets as they arrive: 48 kHz, 16-bit little-endian, stereo. The sizes in
// the header are written again after every packet, so the file is complete whenever the viewer stops.
class WavWriter {
public:
    explicit WavWriter(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
        if (out_) writeHeader();
    }
    explicit operator bool() const { return bool(out_); }

    void append(ByteView pcm) {
        out_.seekp(0, std::ios::end);
        out_.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size()));
        dataBytes_ += pcm.size();
        writeHeader();
    }
    double seconds() const { return double(dataBytes_) / (48000 * 4); }

private:
    void writeHeader() {
        auto u32 = [](std::uint32_t v) {
            return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
        };
        auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8 & 0xFF)}; };
        const std::string header = "RIFF" + u32(std::uint32_t(36 + dataBytes_)) + "WAVE" + "fmt " + u32(16) + u16(1) +
                                   u16(2) + u32(48000) + u32(48000 * 4) + u16(4) + u16(16) + "data" +
                                   u32(std::uint32_t(dataBytes_));
        out_.seekp(0);
        out_.write(header.data(), std::streamsize(header.size()));
        out_.flush();
    }

    std::ofstream out_;
    std::uint64_t dataBytes_ = 0;
};

// The header of a video packet: sequence, timestamp and key flag before the access unit.
constexpr std::size_t videoHeaderBytes = 13;

// The device file at `devicePath`, or none with the reason on stderr.
std::optional<DeviceFile> loadDevice(const std::filesystem::path& devicePath) {
    try {
        return DeviceFile::load(devicePath);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return std::nullopt;
    }
}

int watch(const std::filesystem::path& devicePath, const WatchOptions& options) {
    auto loaded = loadDevice(devicePath);
    if (!loaded) return 1;
    DeviceFile& device = *loaded;
    Loop loop;
    if (!loop.connect(device.address, device.port, device.fingerprint)) return 1;
    Json connect{{"type", "connect"}, {"version", 1}, {"id", device.id}, {"token", device.token}};
    if (options.sound) connect["appAudio"] = true;
    if (options.wide) connect["workspaceDynamic"] = true;
    loop.viewer->send(connect);
    // With --wide: the second panel's connection, watched instead of the first once it is asked for.
    Loop widePanel;
    TestViewer* watched = loop.viewer.get();

    const std::optional<std::filesystem::path> outPath =
        options.out ? options.out : options.player ? std::nullopt : std::optional<std::filesystem::path>("stream.h264");
    std::ofstream out;
    if (outPath) {
        out.open(*outPath, std::ios::binary | std::ios::trunc);
        if (!out) {
            std::cerr << "cannot write " << outPath->string() << "\n";
            return 1;
        }
    }
    std::unique_ptr<WavWriter> sound;
    if (options.sound) {
        sound = std::make_unique<WavWriter>(*options.sound);
        if (!*sound) {
            std::cerr << "cannot write " << options.sound->string() << "\n";
            return 1;
        }
    }
    std::unique_ptr<Player> player;
    long soundPackets = 0;
    std::unique_ptr<testing::VideoDecoder> decoder;
    long frames = 0, pictures = 0, undecodable = 0;
    std::optional<Clock::time_point> started;
    auto lastPing = Clock::now();
    bool firstPanelReady = false;  // the first connection's session has begun
    bool disconnecting = false;
    Clock::time_point disconnectSent;
    StandardInputLines typed;
    // A person (or a program) typing commands reads the answers as they come, even through a pipe.
    if (options.input) std::cout << std::unitbuf << tools::inputCommandHelp;

    for (;;) {
        if (options.input && started && !disconnecting) {
            for (const auto& line : typed.take()) {
                std::string why;
                if (auto message = tools::inputCommand(line, why)) {
                    watched->send(*message);
                    std::cout << "Sent " << message->dump() << "\n" << std::flush;
                } else if (line.find_first_not_of(" \t\r") != std::string::npos) {
                    std::cout << why << "\n" << std::flush;
                }
            }
        }
        if (watched != loop.viewer.get()) {
            // The first panel keeps flowing beside the watched one: its frames are acknowledged, unread.
            while (auto first = loop.viewer->nextPacket(0)) {
                if (first->type == 1 && reportEnd(first->json())) break;
                if (first->type == 2 && first->body.size() > videoHeaderBytes) {
                    const auto& b = first->body;
                    std::uint32_t sequence =
                        std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
                    loop.viewer->send({{"type", "ack"}, {"sequence", sequence}});
                }
            }
        }
        auto packet = watched->nextPacket(options.input ? 0.05 : 0.25);
        if (packet && packet->type == 1) {
            Json message = packet->json();
            auto type = message.value("type", "");
            if (reportEnd(message)) break;
            if (watched == loop.viewer.get() && type == "ready") firstPanelReady = true;
            if (options.wide && watched == loop.viewer.get() && type == "ready") {
                auto workspace = message.find("workspace");
                if (workspace == message.end() || !workspace->is_string()) {
                    std::cout << "The agent offers no further panels with this share.\n";
                    break;
                }
                if (!widePanel.connect(device.address, device.port, device.fingerprint)) return 1;
                widePanel.viewer->send({{"type", "connect"}, {"version", 1}, {"id", device.id}, {"token", device.token},
                                        {"display", 2}, {"workspace", *workspace},
                                        {"workspaceWideMode", *options.wide}});
                watched = widePanel.viewer.get();
                std::cout << "Asked for a second panel on a wide display of " << *options.wide << ".\n";
                continue;
            }
            if (type == "pending" && message.value("reason", "") == "preparing-wide")
                std::cout << "The agent is making the wide display…\n";
            if (auto relay = message.find("relay"); relay != message.end() && relay->is_object() &&
                                                     relay->value("endpoint", "") != device.relayEndpoint) {
                device.relayEndpoint = relay->value("endpoint", "");
                device.relayAccessKey = relay->value("accessKey", "");
                device.relayPin = relay->value("certificatePin", "");
                device.save(devicePath);
                std::cout << "The agent's signaling relay is " << device.relayEndpoint << "; \"remote\" can use it.\n";
            }
            if (type == "pending") std::cout << "Waiting for the user of " << device.computerName << " to allow the share…\n";
            if (type == "ready" || type == "format") {
                std::cout << "Video " << type << ": " << message.value("width", 0) << "x" << message.value("height", 0)
                          << " " << message.value("codec", "") << " at " << message.value("fps", 0) << " fps\n"
                          << std::flush;
                decoder = std::make_unique<testing::VideoDecoder>(message.value("codec", "") == "hevc"
                                                                      ? platform::VideoCodec::hevc
                                                                      : platform::VideoCodec::h264);
                if (!started) started = Clock::now();
                if (options.player && !player)
                    player = std::make_unique<Player>(options.player->empty() ? defaultPlayer(message.value("codec", ""))
                                                                              : PlayerCommand{*options.player, {}});
                if (sound && type == "ready") {
                    if (message.value("appAudio", false) == true) {
                        watched->send({{"type", "listenAppAudio"}, {"enabled", true}});
                        std::cout << "Listening to the shared sound.\n";
                    } else {
                        std::cout << "The agent offers no sound with this share (allow it with the share, for a "
                                     "window whose application plays).\n";
                    }
                }
            }
            if (type == "appAudio" && message.value("enabled", true) == false)
                std::cout << "The agent switched the sound off.\n";
            if (type == "quality") std::cout << "Bitrate now " << message.value("bitrate", 0) << " b/s\n";
        } else if (packet && packet->type == 3 && sound) {
            sound->append(packet->body);
            ++soundPackets;
        } else if (packet && packet->type == 2 && packet->body.size() > videoHeaderBytes) {
            const auto& b = packet->body;
            std::uint32_t sequence = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
            ByteView accessUnit(b.data() + videoHeaderBytes, b.size() - videoHeaderBytes);
            if (outPath) out.write(reinterpret_cast<const char*>(accessUnit.data()), std::streamsize(accessUnit.size()));
            if (player) player->write(accessUnit);
            ++frames;
            if (decoder) {
                try {
                    pictures += long(decoder->decode(accessUnit).size());
                } catch (const std::exception&) {
                    ++undecodable;
                }
            }
            watched->send({{"type", "ack"}, {"sequence", sequence}});
        }

        if (watched->end() != TestViewer::End::open) {
            // After this viewer's own disconnect the agent closes the connection as it was asked to.
            std::cout << (disconnecting ? "This viewer ended the share; the agent closed the connection.\n"
                                        : "The agent closed the connection.\n");
            break;
        }
        auto now = Clock::now();
        // Each connection pings from its "ready" on, as a phone does (before it, anything a waiting
        // viewer sends ends its request): the first panel's connection keeps pinging while a second
        // panel's start (a wide display being made) takes longer than the agent's silence limit.
        if ((firstPanelReady || started) && now - lastPing >= pingInterval && !disconnecting) {
            lastPing = now;
            auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
            const Json ping{{"type", "ping"}, {"version", 1}, {"time", millis}};
            if (firstPanelReady) loop.viewer->send(ping);
            if (watched != loop.viewer.get() && started) watched->send(ping);
        }
        bool enough = (options.frames && frames >= *options.frames) ||
                      (options.seconds && started && now - *started >= std::chrono::duration<double>(*options.seconds));
        if ((interrupted || enough) && !disconnecting) {
            watched->send({{"type", "disconnect"}, {"userInitiated", true}});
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
    if (outPath) std::cout << "; stream written to " << outPath->string();
    std::cout << "\n";
    if (sound)
        std::cout << soundPackets << " sound packets (" << sound->seconds() << " s) written to "
                  << options.sound->string() << "\n";
    player.reset();  // the player shows the rest of the stream and ends
    return frames > 0 ? 0 : 1;
}

// The remote road: the sealed offer through the signaling server, the answer back, then the screen as
// a WebRTC video track and the control messages on the "quendrift-control" channel.
int remote(const std::filesystem::path& devicePath, const WatchOptions& options, const std::string& address) {
    auto loaded = loadDevice(devicePath);
    if (!loaded) return 1;
    DeviceFile& device = *loaded;
    if (device.relayEndpoint.empty()) {
        std::cerr << "no signaling relay known: \"watch\" once over the LAN while the agent has a relay\n";
        return 1;
    }
    sim::ManualQueue queue;
    platform::NetworkThread network;
    auto https = std::make_shared<platform::BeastHttpsClients>(network.context(), queue);
    SignalHTTP http(RelayProfile{device.relayEndpoint, device.relayAccessKey, device.relayPin, false}, https);
    auto run = [&queue](auto task) {
        auto handle = spawn(queue, std::move(task));
        if (!queue.runUntil([&] { return handle.isFinished(); }, 15)) throw std::runtime_error("the signaling server did not answer");
        return handle.result();
    };
    const std::string digest = Mailbox::tokenDigest(device.token);

    testing::WebrtcbinViewer::Options viewerOptions;
    viewerOptions.address = address.empty() ? device.address : address;
    viewerOptions.videoCodecs = {{102, "H264", "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1"}};
    testing::WebrtcbinViewer viewer(viewerOptions);
    const std::string request = Uuid::random().uuidString();
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json offer{{"type", "offer"}, {"request", request}, {"time", now}, {"sdp", viewer.offer()}, {"directOnly", true}};
    run(http.send(offer, digest, std::string(Mailbox::offerDirection)));
    std::cout << "Offer sent through " << device.relayEndpoint << "\n";

    auto deadline = Clock::now() + std::chrono::duration<double>(answerTimeout);
    for (;;) {
        if (interrupted || Clock::now() > deadline) return 1;
        std::optional<Json> reply = run(http.receive(digest, Mailbox::answerDirection(request)));
        if (!reply) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        if (reportEnd(*reply)) return 1;
        auto type = reply->value("type", "");
        if (type == "pending") std::cout << "Waiting for the user of " << device.computerName << " to allow the share…\n";
        if (type != "answer") continue;
        if (auto refused = viewer.setAnswer(reply->value("sdp", ""))) {
            std::cerr << "the agent's answer was refused: " << *refused << "\n";
            return 1;
        }
        break;
    }
    if (!viewer.waitUntil([&] { return viewer.channelOpen("quendrift-control"); }, std::chrono::seconds(20))) {
        std::cerr << "the WebRTC connection did not open\n";
        return 1;
    }
    std::cout << "Connected over WebRTC.\n";

    const std::filesystem::path outPath = options.out.value_or("stream.h264");
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    std::unique_ptr<testing::VideoDecoder> decoder;
    std::size_t messagesSeen = 0, unitsSeen = 0;
    long frames = 0, pictures = 0;
    std::optional<Clock::time_point> started;
    auto lastPing = Clock::now();
    for (;;) {
        auto messages = viewer.received("quendrift-control");
        for (; messagesSeen < messages.size(); ++messagesSeen) {
            Json message = Json::parse(messages[messagesSeen], nullptr, false);
            if (!message.is_object()) continue;
            if (reportEnd(message)) {
                std::cout << frames << " frames received, " << pictures << " pictures decoded\n";
                return frames > 0 ? 0 : 1;
            }
            auto type = message.value("type", "");
            if (type == "ready" || type == "format") {
                std::cout << "Video " << type << ": " << message.value("width", 0) << "x" << message.value("height", 0)
                          << " " << message.value("codec", "") << "\n";
                decoder = std::make_unique<testing::VideoDecoder>(platform::VideoCodec::h264);
                if (!started) started = Clock::now();
            }
        }
        auto units = viewer.accessUnits();
        for (; unitsSeen < units.size(); ++unitsSeen) {
            const auto& unit = units[unitsSeen];
            out.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
            ++frames;
            if (decoder) {
                try {
                    pictures += long(decoder->decode(ByteView(unit)).size());
                } catch (const std::exception&) {
                }
            }
        }
        auto now = Clock::now();
        if (now - lastPing >= pingInterval) {
            lastPing = now;
            auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
            viewer.send("quendrift-control", Json{{"type", "ping"}, {"version", 1}, {"time", millis}}.dump());
        }
        bool enough = (options.frames && frames >= *options.frames) ||
                      (options.seconds && started && now - *started >= std::chrono::duration<double>(*options.seconds));
        if (interrupted || enough) {
            viewer.send("quendrift-control", Json{{"type", "disconnect"}, {"userInitiated", true}}.dump());
            viewer.waitUntil([] { return false; }, std::chrono::milliseconds(500));
            break;
        }
        viewer.waitUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    std::cout << frames << " frames received, " << pictures << " pictures decoded; stream written to "
              << outPath.string() << "\n";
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
        if (args[i] == "--play") {
            flags[args[i]] = "";
        } else if (args[i].rfind("--", 0) == 0) {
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
            if (flags.contains("--play")) options.player = "";
            if (flags.contains("--player")) options.player = flags["--player"];
            if (flags.contains("--sound")) options.sound = flags["--sound"];
            if (flags.contains("--wide")) options.wide = flags["--wide"];
            if (flags.contains("--frames")) options.frames = std::stol(flags["--frames"]);
            if (flags.contains("--seconds")) options.seconds = std::stod(flags["--seconds"]);
            if (flags.contains("--input")) {
                if (flags["--input"] != "-") return usage();
                options.input = true;
            }
            return watch(devicePath, options);
        }
        if (command == "remote" && positional.empty()) {
            WatchOptions options;
            if (flags.contains("--out")) options.out = flags["--out"];
            if (flags.contains("--frames")) options.frames = std::stol(flags["--frames"]);
            if (flags.contains("--seconds")) options.seconds = std::stod(flags["--seconds"]);
            return remote(devicePath, options, flags.contains("--address") ? flags["--address"] : std::string());
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return usage();
}
