#pragma once

// The agent's end of the signaling road for paired phone viewers away from the LAN. While a valid
// relay profile is configured the coordinator owns one relay host, which
//   - asks the signaling server every 30 s for its direct ICE servers (the status line follows),
//   - every 0.95 s takes one message from the "offer" mailbox of every registered device, all devices
//     at once, and drops what is not a fresh, well-formed request of a device that is still registered,
//   - turns an "offer" into a direct-only WebRTC host peer and hands it to the coordinator's offer
//     handler, which starts the share request,
//   - answers a "directProbe" with a small data-only peer that tells the viewer, over its readiness
//     channel, how the computer would treat a share request of the device right now,
//   - refuses unusable requests with an "error" in the request's reply mailbox.
//
// Main queue only. Its loops, the probes' callbacks and the refusal tasks hold it weakly: the owner
// calls close() before it lets the relay host go. Peers handed to the coordinator are the coordinator's;
// close() ends only the probes.

#include "core/RegisteredDevice.hpp"
#include "core/RelayProfile.hpp"
#include "core/Uuid.hpp"
#include "host/relay/DirectProbeScreen.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Task.hpp"
#include "platform/webrtc/Engine.hpp"
#include "transport/SignalHTTP.hpp"
#include "webrtc/RTCHostPeer.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendrift {

class EngineHostPeer;

class RelayHost : public std::enable_shared_from_this<RelayHost> {
public:
    // What the relay host needs of the platform.
    struct Environment {
        MainQueue* queue = nullptr;
        std::shared_ptr<platform::webrtc::Engine> engine;
        // The platform's video encoders as the engine takes them: the frame-identity encoders of shared
        // windows wrap them. None: shared windows use the engine's own (which carry no frame identity).
        std::shared_ptr<platform::webrtc::FrameEncoderFactory> frameEncoders;
        std::shared_ptr<platform::HttpsClients> https;
        std::shared_ptr<const platform::Interfaces> interfaces;
        // Where the peers' engine objects are released; a queue of the main queue's when absent.
        std::shared_ptr<SerialQueue> teardown;
        // Seconds since 1970: the clock the viewers' "time" is read against. The system clock when absent.
        std::function<double()> wallClock;

        static Environment of(MainQueue& queue, const platform::Platform& platform);
    };

    // What the relay host asks of, and hands to, the coordinator. Each holds the coordinator weakly.
    struct Callbacks {
        // The registered devices now.
        std::function<std::vector<RegisteredDevice>()> devices;
        // Each new status line for the dashboard.
        std::function<void(const std::string&)> status;
        // How the computer would treat the device's share request now; nothing sends no reply.
        std::function<Task<std::optional<DirectProbeScreen>>(RegisteredDevice)> inspectDirectProbe;
        // A new peer with its device (the current record) and whether the viewer resumes a share.
        std::function<void(std::shared_ptr<RTCHostPeer>, RegisteredDevice, bool resume)> offer;
    };

    // Outcome of the last ICE-configuration check.
    enum class DirectSetup { checking, configured, configuredWithoutSTUN, accessDenied, invalidConfiguration, unreachable };

    static constexpr double iceCheckInterval = 30;
    static constexpr double pollInterval = 0.95;
    // A request is remembered this long after its date; the same request within it is ignored.
    static constexpr double seenLifetime = 100;
    // A request's "time" must lie strictly within this many seconds of the computer's clock.
    static constexpr double timeWindow = 60;
    static constexpr std::size_t sdpLimit = 65000;  // bytes of UTF-8

    // Makes the relay host and its signaling client; starts nothing.
    static std::shared_ptr<RelayHost> make(Environment environment, RelayProfile profile, Callbacks callbacks);
    ~RelayHost();
    RelayHost(const RelayHost&) = delete;
    RelayHost& operator=(const RelayHost&) = delete;

    // Reports "시그널링 설정 확인 중" and starts the ICE check and the mailbox poll, both at once. Does
    // nothing while they run.
    void start();
    // Stops both loops and closes every direct probe at once. The relay host stays usable for nothing
    // but revokeDirectProbe, which then does nothing.
    void close();
    // Ends the device's direct probe, if one runs (the device was removed).
    void revokeDirectProbe(const std::string& deviceID);

    const RelayProfile& profile() const { return profile_; }
    DirectSetup directSetup() const { return directSetup_; }
    // Whether the last pass reached at least one mailbox; absent before the first pass with devices and
    // while no device is registered.
    std::optional<bool> mailboxReachable() const { return mailboxReachable_; }
    // The last status line reported.
    const std::string& status() const { return status_; }
    bool isRunning() const { return static_cast<bool>(pollTask_); }
    // Whether a direct probe of the device runs.
    bool hasDirectProbe(const std::string& deviceID) const { return directProbes_.count(deviceID) > 0; }

    // A factory of the engine's peer connections. With `windowPosition` its H.264 encoders write each
    // frame's identity into the stream; with `directOnly` no candidate is gathered on loopback or VPN
    // adapters. The browser guest's peers are made with it too.
    static std::shared_ptr<platform::webrtc::PeerConnectionFactory> makeFactory(
        platform::webrtc::Engine& engine, const std::shared_ptr<platform::webrtc::FrameEncoderFactory>& frameEncoders,
        bool directOnly, bool windowPosition);

private:
    RelayHost(Environment environment, RelayProfile profile, Callbacks callbacks);

    struct Fetched {
        RegisteredDevice device;
        std::optional<Json> message;
        bool succeeded = false;
    };
    struct AnswerSlot;

    static Task<void> iceLoop(std::weak_ptr<RelayHost> weak);
    static Task<void> pollLoop(std::weak_ptr<RelayHost> weak);
    static Task<void> poll(std::weak_ptr<RelayHost> weak);
    static Task<void> fetch(std::shared_ptr<const SignalHTTP> http, RegisteredDevice device,
                            std::shared_ptr<std::vector<Fetched>> into);
    void process(const Fetched& fetched, double now);
    void takeOffer(const Json& message, const RegisteredDevice& device, const std::string& request, const Uuid& uuid,
                   double time, const std::string& sdp);
    void startDirectProbe(const Json& message, const RegisteredDevice& device, const std::string& request,
                          const std::string& sdp);
    static Task<void> answerProbe(std::weak_ptr<RelayHost> weak, std::weak_ptr<EngineHostPeer> peer,
                                  RegisteredDevice device, std::string nonce);
    // Sends {"type": "error", "code": code} (with "message" when given) to the request's reply mailbox;
    // the outcome is not awaited.
    void refuse(const RegisteredDevice& device, const std::string& request, const std::string& code,
                std::optional<std::string> message = std::nullopt);
    void reportStatus();
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> directFactory();
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> windowPositionFactory();
    double wallNow() const;

    Environment environment_;
    MainQueue& queue_;
    RelayProfile profile_;
    std::shared_ptr<const SignalHTTP> http_;
    Callbacks callbacks_;
    bool closed_ = false;
    TaskHandle<void> pollTask_;
    TaskHandle<void> readinessTask_;
    DirectSetup directSetup_ = DirectSetup::checking;
    std::optional<bool> mailboxReachable_;
    std::string status_;
    std::map<std::string, double> seen_;  // "<device id>/<REQUEST UUID>" → seconds since 1970
    std::map<std::string, std::shared_ptr<EngineHostPeer>> directProbes_;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> directFactory_;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> windowPositionFactory_;
};

}  // namespace quendrift
