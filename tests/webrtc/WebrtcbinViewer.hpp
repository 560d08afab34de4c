#pragma once

// The viewer's end for the GStreamer engine's tests: a second webrtcbin that offers (video to receive,
// the data channels it opens), gathers on the test's own address, takes the answer, and keeps what
// arrives: channel messages, and the video's access units as a decoder takes them.

#include "platform/Bytes.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift::testing {

class WebrtcbinViewer {
public:
    struct Channel {
        std::string label;
        bool ordered = true;
        std::optional<int> maxPacketLifeTime;
    };
    struct Options {
        std::string address = "127.0.0.1";
        // Video codecs offered, in the viewer's order of preference: payload type, encoding name and
        // format parameters. Empty: no video section.
        struct Codec {
            int payloadType;
            std::string name;
            std::string parameters;  // "packetization-mode=1;profile-level-id=42e01f"
        };
        std::vector<Codec> videoCodecs{{96, "VP8", ""},
                                       {102, "H264", "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1"}};
        std::vector<Channel> channels{{"quendrift-control", true, std::nullopt}};
        // What the receiver's jitter buffer holds back, milliseconds (the element's default: 200).
        unsigned latencyMs = 200;
    };

    explicit WebrtcbinViewer(Options options);
    ~WebrtcbinViewer();

    // The offer with every candidate gathered; waits (really) for the gathering to complete.
    std::string offer();
    // Applies the answer; the error text when refused.
    std::optional<std::string> setAnswer(const std::string& sdp);

    // Waits (really) until the condition holds or the time runs out; true when it holds.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

    bool channelOpen(const std::string& label) const;
    bool everOpened() const;
    void send(const std::string& label, const std::string& text);
    std::vector<std::string> received(const std::string& label) const;
    std::vector<Bytes> accessUnits() const;
    // When each access unit arrived, in the same order.
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;
    // When the video packets of an access unit (by its place in accessUnits()) were read from the
    // viewer's socket, before SRTP decryption: its first and its last (marked) packet. For measuring
    // what the sender adds, apart from the viewer's own decryption, jitter buffer and depacketizing.
    struct WireArrival {
        std::chrono::steady_clock::time_point first, last;
    };
    std::optional<WireArrival> wireArrival(std::size_t unit) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quendrift::testing
