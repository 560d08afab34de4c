#pragma once

// The signaling road as the coordinator manages it: the remote settings it is configured from
// (remote.json), the one relay host of the current profile, and the host key that the built-in default
// server issues when the user configured no relay of their own.
//
// The relay path is in one of four states, which the settings alone decide:
//   automatic      no relay, not switched off: provisioning asks the default server for a key
//   automatic use  the issued key (automaticRelay true)
//   user relay     a profile the user entered
//   off            no relay, switched off by the user: nothing is asked of any server
// Every change of the relay profile replaces the relay host; what hangs on the old one (WebRTC viewers,
// their prompts and starts, a browser guest) ends first.
//
// Main queue only. The road's tasks hold it weakly; the requests they make are awaited, never
// abandoned, so that a key the server issued is either adopted or given back.

#include "core/LocalFiles.hpp"
#include "core/RemoteSettings.hpp"
#include "platform/Log.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quendrift {

namespace platform {
class HttpsClients;
}
class RelayHost;

class RelayRoad : public std::enable_shared_from_this<RelayRoad> {
public:
    // The waits between host-key requests after a failure: 60 s, doubling up to an hour, so that an
    // unreachable default server is asked about once an hour at most once it has been down a while.
    static constexpr double firstRetryDelay = 60;
    static constexpr double maxRetryDelay = 3600;

    // What the road asks of the coordinator.
    class Coordinator {
    public:
        // The published settings.
        virtual const RemoteSettings& settings() const = 0;
        // Publishes settings that were just stored, and what follows from them.
        virtual void publishSettings(const RemoteSettings& settings) = 0;
        // The user-facing notice line.
        virtual void notice(const std::string& text) = 0;
        // The relay status line ("" while no relay host runs).
        virtual void relayStatus(const std::string& text) = 0;
        // Ends everything that hangs on the current signaling configuration.
        virtual void endSignalingUsers() = 0;
        // Makes and starts the relay host of a valid profile, wired to the coordinator.
        virtual std::shared_ptr<RelayHost> startRelayHost(const RelayProfile& profile) = 0;
        // Closes a relay host before the road lets it go.
        virtual void closeRelayHost(RelayHost& relayHost) = 0;
        // Where provisioning stands may have changed (provisioning()).
        virtual void provisioningChanged() = 0;

    protected:
        ~Coordinator() = default;
    };

    // The built-in default server, read afresh at every use.
    struct DefaultServer {
        std::function<std::optional<std::string>()> endpoint;
        std::function<std::string()> pin;
        // The bearer of host-key requests; a secret, never logged.
        std::function<std::optional<std::string>()> bearer;
    };

    // Where provisioning stands, for the faces that show it.
    enum class Provisioning {
        idle,        // not needed, or not possible (no default server)
        requesting,  // a host-key request is under way
        waiting,     // the last request failed; the next one follows after the back-off
        refused,     // the default server cannot serve this agent (bad address, pin or reply): not asked again
    };

    // Why the last host-key request failed, or why none is asked, named by what a person can set right.
    // Each kind is logged once, when it first follows another outcome.
    enum class Failure {
        none,
        endpointInvalid,      // the default server's address is not an https address
        pinInvalid,           // its pin is not 64 lower-case hexadecimal digits
        bearerInvalid,        // the request bearer is missing or not 64 lower-case hexadecimal digits
        unreachable,          // no connection, no answer in time, or the connection broke
        pinMismatch,          // the server's certificate is not the one the pin names
        certificateRejected,  // without a pin, the system does not trust the server's certificate
        accessDenied,         // 401 or 403: the request bearer was refused
        redirected,           // 3xx: the address points elsewhere
        serverError,          // 5xx
        rejected,             // another status
        invalidReply,         // the answer is no host key
    };

    static std::shared_ptr<RelayRoad> make(MainQueue& queue, LocalFiles files,
                                           std::shared_ptr<platform::HttpsClients> https, DefaultServer defaults,
                                           Coordinator& coordinator);
    ~RelayRoad();
    RelayRoad(const RelayRoad&) = delete;
    RelayRoad& operator=(const RelayRoad&) = delete;

    // Stores the settings (their authorized routes) in remote.json and publishes them; a changed relay
    // profile reconfigures the relay. False, with the notice set, when they could not be stored: then
    // nothing was published.
    bool save(const RemoteSettings& settings);
    // Ends what hangs on the old configuration, closes the relay host and makes a new one when the
    // published relay profile is valid.
    void configure();
    // Starts asking the default server for a host key when no relay is configured, the user has not
    // switched the relay off, a default server exists and its address and pin are valid.
    void provisionIfNeeded();
    // The settings sheet's Save (a profile) and Off (none).
    void setRelay(const std::optional<RelayProfile>& profile);
    // The settings sheet's default-server button.
    void useDefaultRelay();

    // The agent stops: the relay host closes, no host key is asked for any more, and one still being
    // issued is given back instead of adopted. `done` runs once no host-key request or revocation is
    // under way, or after `limit` seconds, whichever comes first.
    void finish(double limit, std::function<void()> done);

    const std::shared_ptr<RelayHost>& relayHost() const { return relayHost_; }
    Provisioning provisioning() const;
    // Why provisioning waits or was refused; none while it requests, succeeded or is not needed.
    Failure failure() const;
    // When the next host-key request is due (uptime seconds), while provisioning waits.
    std::optional<double> nextRequest() const { return provisioningTask_ ? nextRequest_ : std::nullopt; }

private:
    RelayRoad(MainQueue& queue, LocalFiles files, std::shared_ptr<platform::HttpsClients> https,
              DefaultServer defaults, Coordinator& coordinator);

    // Host-key requests and revocations under way; it outlives the road, whose tasks hold it.
    struct KeyWork {
        int running = 0;
        std::vector<std::function<void()>> waiters;
        void begin() { ++running; }
        void end();
    };

    static Task<void> provision(std::weak_ptr<RelayRoad> weak, std::uint64_t id, std::string endpoint,
                                std::string pin, std::optional<std::string> bearer,
                                std::shared_ptr<platform::HttpsClients> https, std::shared_ptr<KeyWork> work);
    // The issued key arrives; `id` is the provisioning that asked for it.
    void adopt(const RelayProfile& issued, std::uint64_t id);
    // The default server refused to serve: provisioning ends for good for that server.
    void refused(const std::string& endpoint, std::uint64_t id);
    void waiting(std::uint64_t id, double until);
    // Records the failure of provisioning `id` (of the server `endpoint`) and logs a new kind once.
    void failed(std::uint64_t id, Failure failure, const std::string& endpoint, const std::string& detail);
    // Ends provisioning `id` when it is still the current one; a late task never touches a newer one.
    bool release(std::uint64_t id);
    void cancelProvisioning();
    void announce() { coordinator_.provisioningChanged(); }
    // Gives an access key back to its server; the outcome is not awaited and errors are ignored.
    void revoke(const RelayProfile& profile);
    static Task<void> revocation(RelayProfile profile, std::shared_ptr<platform::HttpsClients> https,
                                 std::shared_ptr<KeyWork> work);

    MainQueue& queue_;
    LocalFiles files_;
    std::shared_ptr<platform::HttpsClients> https_;
    DefaultServer defaults_;
    Coordinator& coordinator_;  // outlives the road
    const Log log_{"relay"};

    std::shared_ptr<RelayHost> relayHost_;
    std::shared_ptr<KeyWork> keyWork_ = std::make_shared<KeyWork>();
    bool finishing_ = false;
    TaskHandle<void> provisioningTask_;
    std::uint64_t provisioningID_ = 0;  // of the current provisioning task; 0 when none runs
    std::uint64_t lastProvisioningID_ = 0;
    bool requesting_ = false;
    std::optional<double> nextRequest_;
    std::set<std::string> refusedServers_;  // default servers that cannot serve this agent
    Failure failure_ = Failure::none;
    Failure logged_ = Failure::none;  // the kind last logged
};

}  // namespace quendrift
