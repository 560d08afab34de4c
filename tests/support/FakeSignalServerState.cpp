/*
 * Decides what the fake server answers and holds the mailboxes, rooms and calls its answers depend
 * on. handle() is the way in: under the mutex it journals the request, looks for a scripted fault
 * and, unless that fault replaces the answer, routes the request to the code that changes the
 * store. The routing helpers, join() among them, take no lock and count on their caller holding
 * it. park() and whenReleased() lock for themselves and belong after handle() has returned.
 */
#include "support/FakeSignalServerState.hpp"

#include "support/GuestPage.hpp"

#include "platform/crypto/Crypto.hpp"

#include <algorithm>
#include <chrono>

namespace quendrift::testing {

using Json = FakeSignalServer::Json;
using Fault = FakeSignalServer::Fault;
using Request = FakeSignalServer::Request;

namespace {

// Upper-case digits are refused, so one address can't appear in two spellings.
bool isLowerHex(const std::string& text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    // Starts past the leading slash, and the <= keeps an empty last part: "/v1/ice" gives "v1" and
    // "ice", "/collab/" gives "collab" and "". Handlers can therefore go by the number of parts.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

// Each byte becomes two characters, so 16 bytes give 32 and 32 give 64.
std::string FakeSignalServer::State::randomHex(std::size_t bytes) { return crypto::hexLower(crypto::secureRandom(bytes)); }

// Holds the lock from the journal entry to the finished answer, so requests take effect one at a
// time and a test woken by the notification sees the result, not a half-done change.
Fault FakeSignalServer::State::handle(const Request& request) {
    std::lock_guard lock(mutex);
    journal.push_back(request);
    journalGrew.notify_all();
    std::optional<Fault> scripted;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (request.target.starts_with(it->first)) {
            scripted = std::move(it->second);
            // A fault serves one request. Its contents are moved out first, because erase()
            // destroys the entry.
            faults.erase(it);
            break;
        }
    }
    // These two kinds alter how the real answer is delivered, so the request must still be routed.
    // The others replace the answer, and the store stays as it was: a scripted 500 on a mail POST
    // stores nothing.
    bool answers = scripted && (scripted->kind == Fault::Kind::delay || scripted->kind == Fault::Kind::hangUp);
    if (scripted && !answers) return *scripted;
    Fault answer = route(request);
    if (scripted) {
        // Status, headers and body remain those of the routed answer; just the manner of delivery
        // is taken over.
        answer.kind = scripted->kind;
        answer.seconds = scripted->seconds;
    }
    return answer;
}

Fault FakeSignalServer::State::jsonReply(int status, const Json& body) {
    return Fault::reply(status, body.dump(), {{"Content-Type", "application/json"}});
}

// Accepts an object with exactly the given keys, each a string, so callers can read them without
// further checks. The content type must match to the letter; a charset parameter is enough to
// fail.
std::optional<Json> FakeSignalServer::State::strictBody(const Request& request, std::initializer_list<const char*> keys) {
    if (request.contentType != "application/json") return std::nullopt;
    // With exceptions turned off, bad JSON yields a discarded value, which isn't an object and
    // fails the next test.
    Json body = Json::parse(request.body, nullptr, false);
    // Equal size plus the presence of each key rules out extra ones: {"attempt", "x"} has 2
    // members against 1 wanted. An empty key list still needs the body {}.
    if (!body.is_object() || body.size() != keys.size()) return std::nullopt;
    for (const char* key : keys)
        if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body;
}

const char* FakeSignalServer::State::phaseName(Room::Phase phase) {
    switch (phase) {
        case Room::Phase::open: return "open";
        case Room::Phase::pending: return "pending";
        case Room::Phase::approved: return "approved";
        case Room::Phase::closed: return "closed";
    }
    return "closed";
}

Json FakeSignalServer::State::ownerView(const Room& room) {
    // A scripted view wins over the phase for the owner only; the guest's read goes on showing the
    // real one.
    if (room.scripted) return *room.scripted;
    Json view{{"state", phaseName(room.phase)}};
    if (room.phase == Room::Phase::pending) {
        view["attempt"] = room.attempt;
        view["name"] = room.name;
        view["offer"] = room.offer;
        view["iceServers"] = room.guestIce;
    }
    return view;
}

std::variant<std::string, int> FakeSignalServer::State::join(Room& room, const std::string& name, const std::string& offer) {
    // One guest per room: a second join gets 409 and can't overwrite the attempt the owner is
    // looking at. The result is either the new attempt or an HTTP status.
    if (room.phase != Room::Phase::open) return 409;
    room.phase = Room::Phase::pending;
    room.attempt = randomHex(16);
    room.name = name;
    room.offer = offer;
    // A copy made at the join, so a later setIceServers() doesn't change what this room reports.
    room.guestIce = iceServers;
    return room.attempt;
}

// Goes by the number of parts: 3 makes a room, 4 is the owner's read, and 5 adds an action such as
// "approve". Making a room takes a host key, while the rest goes by the room's own tokens.
Fault FakeSignalServer::State::routeRoom(const Request& request, const std::vector<std::string>& parts, bool hostKey) {
    const std::string& method = request.method;
    if (parts.size() == 3) {
        if (method != "POST") return Fault::reply(405);
        if (!hostKey) return Fault::reply(401);
        if (!strictBody(request, {}) ) return Fault::reply(400);
        std::string id = randomHex(16);
        Room room;
        room.accessKey = request.bearer;
        room.ownerToken = randomHex(32);
        room.guestToken = randomHex(32);
        rooms[id] = room;
        // In seconds; expiresAt adds 600 and scales to milliseconds, so 1000.5 would become
        // 1600500.
        double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return jsonReply(200, Json{{"room", id},
                                   {"ownerToken", room.ownerToken},
                                   {"guestToken", room.guestToken},
                                   {"expiresAt", (now + 600) * 1000}});
    }
    auto found = rooms.find(parts[3]);
    if (found == rooms.end()) return Fault::reply(404);
    Room& room = found->second;
    if (request.bearer.empty()) return Fault::reply(401);
    // Empty for the plain read, also when the path ends in a slash.
    const std::string action = parts.size() == 5 ? parts[4] : "";
    if (parts.size() > 5) return Fault::reply(404);

    // The guest's side.
    if (action == "join" || action == "guest") {
        // The two tokens don't stand in for each other: the owner's is refused here, the guest's
        // on the owner's side.
        if (request.bearer != room.guestToken) return Fault::reply(403);
        if (action == "guest") {
            if (method != "GET") return Fault::reply(405);
            Json view{{"state", phaseName(room.phase)}};
            if (room.answer) view["answer"] = *room.answer;
            return jsonReply(200, view);
        }
        if (method != "POST") return Fault::reply(405);
        auto body = strictBody(request, {"name", "offer"});
        if (!body) return Fault::reply(400);
        auto joined = join(room, (*body)["name"], (*body)["offer"]);
        // join() hands back its 409 as a number, and a string means the guest is in.
        if (auto* status = std::get_if<int>(&joined)) return Fault::reply(*status);
        return jsonReply(200, Json{{"attempt", std::get<std::string>(joined)}});
    }

    // The owner's side.
    if (request.bearer != room.ownerToken) return Fault::reply(403);
    if (action.empty()) {
        if (method != "GET") return Fault::reply(405);
        if (!request.body.empty()) return Fault::reply(400);
        return jsonReply(200, ownerView(room));
    }
    if (method != "POST") return Fault::reply(405);
    if (action == "close") {
        if (!strictBody(request, {})) return Fault::reply(400);
        // Allowed in each phase and repeatable. The room stays in the map, so later owner actions
        // are told it is closed and do not get a 404.
        room.phase = Room::Phase::closed;
        return jsonReply(200, Json::object());
    }
    std::optional<Json> body;
    if (action == "approve" || action == "heartbeat") body = strictBody(request, {"attempt"});
    else if (action == "answer") body = strictBody(request, {"attempt", "answer"});
    else return Fault::reply(404);
    if (!body) return Fault::reply(400);
    // Comes after the body check, so a malformed request is still a 400, and before the phase
    // check, which would turn a closed room into a 409.
    if (room.phase == Room::Phase::closed) return jsonReply(200, Json{{"state", "closed"}});
    const bool approving = action == "approve";
    // approve wants a pending room, heartbeat and answer an approved one, and all three must name
    // the current attempt. A second approve is therefore a 409.
    if (room.phase != (approving ? Room::Phase::pending : Room::Phase::approved) ||
        (*body)["attempt"] != room.attempt)
        return Fault::reply(409);
    // A real change for approve only; for the other two the room is approved already.
    room.phase = Room::Phase::approved;
    if (action == "answer") room.answer = (*body)["answer"].get<std::string>();
    return jsonReply(200, Json{{"state", "approved"}});
}

// Uses up the first hold whose prefix matches and returns nullptr when none does, in which case
// the reply goes out at once. The notification is for waitForHeld(), which sleeps on the journal's
// condition.
std::shared_ptr<FakeSignalServer::State::Parked> FakeSignalServer::State::park(const Request& request) {
    std::lock_guard lock(mutex);
    for (auto it = holds.begin(); it != holds.end(); ++it) {
        if (request.target.starts_with(*it)) {
            holds.erase(it);
            auto made = std::make_shared<Parked>();
            parked.push_back(made);
            journalGrew.notify_all();
            return made;
        }
    }
    return nullptr;
}

void FakeSignalServer::State::whenReleased(const std::shared_ptr<Parked>& reply, std::function<void()> wake) {
    {
        std::lock_guard lock(mutex);
        // The flag is tested and the wake stored under one lock, so a release can't fall in
        // between and leave the wake behind. If the release came first, the wake runs here, after
        // unlocking.
        if (!reply->released) {
            reply->wake = std::move(wake);
            return;
        }
    }
    wake();
}

Fault FakeSignalServer::State::route(const Request& request) {
    const std::string path = request.path();
    const auto parts = segments(path);
    const std::string& method = request.method;
    // A null body means no content at all: neither text nor a Content-Type header, as the 204 and
    // error answers need.
    auto reply = [](int status, Json body = nullptr) {
        return Fault::reply(status, body.is_null() ? std::string() : body.dump(),
                            body.is_null() ? std::vector<std::pair<std::string, std::string>>{}
                                           : std::vector<std::pair<std::string, std::string>>{
                                                 {"Content-Type", "application/json"}});
    };
    bool hostKey = accessKeys.contains(request.bearer);

    if (path == "/v1/hosts") {
        if (method == "POST") {
            if (options.hostKeyBearer.empty() || request.bearer != options.hostKeyBearer) return reply(401);
            std::string key = randomHex(32);
            accessKeys.insert(key);
            return reply(200, Json{{"accessKey", key}});
        }
        if (method == "DELETE") {
            if (!hostKey) return reply(401);
            // Only the key goes; its mailboxes stay in the map but can't be reached over HTTPS
            // without it.
            accessKeys.erase(request.bearer);
            return reply(204);
        }
        return reply(405);
    }
    // Another method on this path falls through to the final 404, not a 405.
    if (path == "/v1/ice" && method == "GET") {
        if (!hostKey) return reply(401);
        return reply(200, Json{{"servers", iceServers}});
    }
    if (parts.size() == 3 && parts[0] == "v1" && parts[1] == "mail") {
        if (!hostKey) return reply(401);
        if (!isLowerHex(parts[2], 64)) return reply(404);
        // Made empty on first use, under the same "key/address" form putMail() writes, so two host
        // keys never share a mailbox.
        auto& box = mailboxes[request.bearer + "/" + parts[2]];
        if (method == "GET") {
            if (box.empty()) return reply(204);
            Json envelope = std::move(box.front());
            // Reading takes the envelope out for good, even if the reply is then delayed or its
            // connection hung up. A fault that replaces the answer leaves it in place.
            box.pop_front();
            return reply(200, envelope);
        }
        if (method == "POST") {
            Json envelope = Json::parse(request.body, nullptr, false);
            // Looser than strictBody(): further members are kept with the envelope, and the
            // content type isn't looked at.
            if (!envelope.is_object() || !envelope.contains("sealed") || !envelope["sealed"].is_string())
                return reply(400);
            // With the default capacity of 64 the 65th envelope is refused until one is read.
            if (box.size() >= options.mailboxCapacity) return reply(413);
            box.push_back(std::move(envelope));
            return reply(204);
        }
        return reply(405);
    }
    // The guest's page: the room and the token stay in the fragment, which never reaches the server.
    if (path == "/collab/" && method == "GET")
        return Fault::reply(200, guestPageHtml(), {{"Content-Type", "text/html; charset=utf-8"}});
    if (parts.size() >= 3 && parts[0] == "collab" && parts[1] == "v1" && parts[2] == "rooms")
        return routeRoom(request, parts, hostKey);
    if (parts.size() >= 3 && parts[0] == "collab" && parts[1] == "v1" && parts[2] == "calls") {
        if (method != "POST") return reply(405);
        if (request.bearer.empty()) return reply(401);
        if (parts.size() == 3) {
            auto body = strictBody(request, {"room", "attempt"});
            if (!body) return reply(400);
            auto room = rooms.find((*body)["room"].get<std::string>());
            if (room == rooms.end()) return reply(404);
            if (room->second.ownerToken != request.bearer) return reply(403);
            // A call needs a guest the owner has approved, named by the current attempt, so an
            // attempt of a pending or closed room is refused.
            if (room->second.phase != Room::Phase::approved || (*body)["attempt"] != room->second.attempt)
                return reply(409);
            std::string id = randomHex(16);
            // The call gets tokens of its own; closing it takes this owner token, not the room's.
            Call call{randomHex(32), randomHex(32)};
            calls[id] = call;
            double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            return reply(200, Json{{"call", id},
                                   {"ownerToken", call.ownerToken},
                                   {"guestToken", call.guestToken},
                                   {"expiresAt", (now + 600) * 1000}});
        }
        if (parts.size() == 5 && parts[4] == "close") {
            auto call = calls.find(parts[3]);
            if (call == calls.end()) return reply(404);
            if (call->second.ownerToken != request.bearer) return reply(403);
            if (!request.callAttempt || !isLowerHex(*request.callAttempt, 32)) return reply(400);
            // Erased and not marked, unlike a room, so a second close is a 404.
            calls.erase(call);
            return reply(204);
        }
    }
    return reply(404);
}

}  // namespace quendrift::testing
