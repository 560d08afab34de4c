#pragma once

// The fake signaling server's store and the service's rules: access keys, mailboxes, collaboration
// rooms and calls, the journal of requests, and the faults and holds a test scripts. Both ways of
// reaching the server (its HTTPS side and the in-memory route) hand each request to it.

#include "support/FakeSignalServer.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quendrift::testing {

struct FakeSignalServer::State {
    // A random token of `bytes` bytes, in lower-case hex.
    static std::string randomHex(std::size_t bytes);

    // A collaboration room: its owner's and its guest's tokens, where the guest's join stands, and
    // what a test scripted as the owner's read answer.
    struct Room {
        enum class Phase { open, pending, approved, closed };
        std::string accessKey;
        std::string ownerToken;
        std::string guestToken;
        Phase phase = Phase::open;
        std::string attempt;  // the guest's join attempt, from its join on
        std::string name;
        std::string offer;
        Json guestIce;
        std::optional<std::string> answer;  // the owner's answer for `attempt`
        std::optional<Json> scripted;       // setRoom(): what the owner's read answers from now on
    };
    // A reply parked by a hold until the test releases it.
    struct Parked {
        bool released = false;
        std::function<void()> wake;
    };
    struct Call {
        std::string ownerToken;
        std::string guestToken;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable journalGrew;
    Options options;
    std::optional<TestCertificate> certificate;
    std::set<std::string> accessKeys;
    Json iceServers = Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}});
    std::map<std::string, std::deque<Json>> mailboxes;  // access key + "/" + address
    std::map<std::string, Room> rooms;
    std::map<std::string, Call> calls;
    std::deque<std::pair<std::string, Fault>> faults;
    std::vector<Request> journal;
    std::deque<std::string> holds;                   // target prefixes of replies still to park
    std::vector<std::shared_ptr<Parked>> parked;     // parked replies, until released

    // Takes the request into the journal and decides what happens to it.
    Fault handle(const Request& request);

    // ---- Collaboration rooms ------------------------------------------------------------------------
    // The owner's side bears the access key (create) or the room's owner token (everything else); the
    // guest's side bears the guest token. Bodies are exactly the keys the protocol names, all strings.

    static Fault jsonReply(int status, const Json& body);

    // The body as an object of exactly `keys`, each a string; nullopt otherwise.
    static std::optional<Json> strictBody(const Request& request, std::initializer_list<const char*> keys);

    static const char* phaseName(Room::Phase phase);

    // What the owner's read answers.
    static Json ownerView(const Room& room);

    // A guest's join: the room goes "pending" with a new attempt. The attempt, or the status refusing it.
    std::variant<std::string, int> join(Room& room, const std::string& name, const std::string& offer);

    Fault routeRoom(const Request& request, const std::vector<std::string>& parts, bool hostKey);

    // A reply to park instead of sending now, when a hold names the request; else null.
    std::shared_ptr<Parked> park(const Request& request);
    // Runs `wake` once the parked reply is released (at once when it already is).
    void whenReleased(const std::shared_ptr<Parked>& reply, std::function<void()> wake);

    Fault route(const Request& request);
};

}  // namespace quendrift::testing
