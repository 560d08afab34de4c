/*
 * Runs SignalHTTP against a fake signalling server and checks both what reaches the wire and what
 * the caller gets back. SignalRig provides the server, a valid profile, the task queue and two
 * routes: rig.https over real TLS, and rig.memory, on which time limits follow the queue's virtual
 * clock. A test scripts a Fault before the request that is to meet it; requests without one get
 * the server's normal answer. Results come through rig.await, or through spawn where the test must
 * act while a request is open, and the server's journal then shows what was sent.
 */
#include "support/SignalRig.hpp"

#include "core/DefaultSignal.hpp"
#include "transport/Mailbox.hpp"
#include "transport/SignalErrors.hpp"
#include "transport/SignalHTTP.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace quendrift {
namespace {

using testing::CertificateSpec;
using testing::FakeSignalServer;
using testing::SignalRig;
using Fault = FakeSignalServer::Fault;
using HttpsKind = platform::HttpsError::Kind;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The return after it serves values outside the enumeration.
const char* kindName(HttpsKind kind) {
    switch (kind) {
        case HttpsKind::cancelled: return "cancelled";
        case HttpsKind::timedOut: return "timedOut";
        case HttpsKind::cannotConnect: return "cannotConnect";
        case HttpsKind::connectionLost: return "connectionLost";
        case HttpsKind::certificateRejected: return "certificateRejected";
        case HttpsKind::notHttp: return "notHttp";
        case HttpsKind::tooLarge: return "tooLarge";
    }
    return "?";
}

// What an operation ended with, as "<error type>: <text>", or "ok".
template <class T>
std::string outcome(SignalRig& rig, Task<T> task) {
    // Turning every ending into one string lets a table compare error type and message together.
    // Handlers are tried from the top, so std::exception has to stay last; placed earlier it would
    // take errors derived from it and report them as "other".
    try {
        // The value is thrown away, so "ok" means only that nothing was thrown. A reply without a
        // body also ends as "ok".
        rig.await(std::move(task));
        return "ok";
    } catch (const SignalServiceError& error) {
        return std::string("SignalServiceError: ") + error.what();
    } catch (const SignalError& error) {
        return std::string("SignalError: ") + error.what();
    } catch (const platform::HttpsError& error) {
        return std::string("HttpsError ") + kindName(error.kind()) + ": " + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// The texts are what users read, and the prefix comes from outcome(), so a changed error type
// fails as surely as changed wording. This one asks the user to check the server's access key and
// is expected for 401 and 403 alike.
const std::string accessDenied = "SignalServiceError: 시그널링 서버 액세스 키를 확인하세요.";
// Says that the ICE settings cannot be loaded, yet it is also the expected error for unusable
// host-key replies and for unsafe path identifiers.
const std::string invalidConfiguration = "SignalServiceError: ICE 설정을 불러올 수 없습니다.";
// Expected when the profile or the host-key bearer fails its rules, before anything is sent.
const std::string invalidAddress = "SignalError: 시그널링 주소가 유효하지 않습니다.";
// The general refusal, for statuses with no rule of their own such as 500, an unfollowed 302, or
// 404 outside the direct ICE list.
const std::string rejected = "SignalError: 시그널링 서버 요청이 거부되었습니다.";

// Short limits for real servers that never answer: the idle limit ends a silent reply, the total
// limit one that trickles.
platform::HttpsLimits shortLimits() {
    auto limits = SignalHTTP::defaultLimits();
    // A reply that trickles every 0.1 s stays below this limit, so only the 0.8 s total can end
    // it. The row delayed by 0.1 s fits within both.
    limits.idleSeconds = 0.3;
    limits.totalSeconds = 0.8;
    return limits;
}

// Two clients with the same profile play the two ends. They share only the token's digest and the
// request identifier, from which each works out the same mailbox address.
TEST(SignalHTTP, SealedOfferAndAnswerTravelThroughTheServerOverTls) {
    SignalRig rig;
    const std::string token = "device-token-of-the-viewer";
    const std::string digest = Mailbox::tokenDigest(token);
    const std::string request = "0B5A3F4C-2E1D-4B8A-9C7E-112233445566";
    SignalHTTP agent(rig.profile(), rig.https);
    SignalHTTP viewer(rig.profile(), rig.https);

    Json offer = {{"type", "offer"}, {"request", request}, {"sdp", "v=0 secret-sdp"}, {"directOnly", true}};
    rig.await(viewer.send(offer, Mailbox::tokenDigest(token), "offer"));
    EXPECT_EQ(rig.await(agent.receive(digest, "offer")), offer);
    // Reading takes the message out, so the second read of the same mailbox finds nothing and
    // yields nullopt, not an error.
    EXPECT_EQ(rig.await(agent.receive(digest, "offer")), std::nullopt) << "a mailbox gives each message once";

    Json answer = {{"type", "answer"}, {"sdp", "v=0 answer"}};
    rig.await(agent.send(answer, digest, Mailbox::answerDirection(request)));
    // The answer is already waiting at this point, but under its own direction; reading "offer"
    // must not pick it up.
    EXPECT_EQ(rig.await(viewer.receive(digest, "offer")), std::nullopt) << "directions are apart";
    EXPECT_EQ(rig.await(viewer.receive(digest, "answer/" + request)), answer);

    auto journal = rig.server.journal();
    // Two sends and four receives. Index 0 is the offer's POST, 1 and 2 the two reads of it, and 3
    // the answer's POST. Asserted first because the lines below index into the list.
    ASSERT_EQ(journal.size(), 6u);
    const auto& post = journal[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/v1/mail/" + Mailbox::address(digest, "offer"));
    EXPECT_EQ(post.bearer, rig.accessKey);
    EXPECT_EQ(post.contentType, "application/json");
    // The single field is the sealed text, so type, request and the other fields of the offer do
    // not travel beside it in the clear.
    EXPECT_EQ(post.json().size(), 1u);
    EXPECT_TRUE(post.json()["sealed"].is_string());
    EXPECT_EQ(post.body.find("secret-sdp"), std::string::npos) << "the server never sees the message";
    EXPECT_EQ(journal[1].method, "GET");
    EXPECT_EQ(journal[1].target, post.target);
    // The test writes this direction out by hand while the sender used answerDirection(), so the
    // two spellings have to agree.
    EXPECT_EQ(journal[3].target, "/v1/mail/" + Mailbox::address(digest, "answer/" + request));
}

// The path matters as much as the fault: a 404 means a configuration error on v1/ice?direct=1 and
// a plain refusal on v1/ice.
struct ReplyCase {
    const char* name;
    Fault fault;
    std::string path;
    std::string expected;
};

TEST(SignalHTTP, EachReplyOfTheServerMeetsItsRule) {
    SignalRig rig;
    // The body limit is inclusive: 140,000 bytes pass and 140,001 fail, whether or not the length
    // is declared. Oversized and non-HTTP replies surface as the configuration error, while a
    // dropped connection or a timeout keeps its HttpsError. The 302 points at a path the server
    // does answer, so a client that followed it would end "ok" with two requests.
    const ReplyCase cases[] = {
        {"401", Fault::reply(401), "v1/ice", accessDenied},
        {"403 on a mailbox", Fault::reply(403), "v1/mail/00", accessDenied},
        {"404 on the direct ICE list", Fault::reply(404), "v1/ice?direct=1", invalidConfiguration},
        {"404 elsewhere", Fault::reply(404), "v1/ice", rejected},
        {"500", Fault::reply(500, "{}"), "v1/ice", rejected},
        {"302, never followed", Fault::redirect(rig.server.endpoint() + "/v1/ice"), "v1/ice", rejected},
        {"a body of 140,000 bytes", Fault::padded(140'000), "v1/ice", "ok"},
        {"a declared body of 140,001 bytes", Fault::padded(140'001), "v1/ice", invalidConfiguration},
        {"140,001 bytes without a declared length", Fault::undeclared(140'001), "v1/ice", invalidConfiguration},
        {"140,000 bytes without a declared length", Fault::undeclared(140'000), "v1/ice", "ok"},
        {"a body that is not JSON", Fault::reply(200, "<html>hello</html>"), "v1/ice", invalidConfiguration},
        {"a JSON array", Fault::reply(200, "[]"), "v1/ice", invalidConfiguration},
        {"an empty 200", Fault::reply(200), "v1/ice", "ok"},
        {"a 204", Fault::reply(204), "v1/ice", "ok"},
        {"bytes that are no HTTP", Fault::garbage(), "v1/ice", invalidConfiguration},
        {"a closed connection", Fault::close(), "v1/ice", "HttpsError connectionLost: 서버와의 연결이 끊어졌습니다."},
        {"a silent server (idle limit)", Fault::silent(), "v1/ice", "HttpsError timedOut: 서버 응답 시간이 초과되었습니다."},
        {"a trickling reply (total limit)", Fault::drip(0.1), "v1/ice", "HttpsError timedOut: 서버 응답 시간이 초과되었습니다."},
        {"a slow reply within the limits", Fault::delay(0.1), "v1/ice", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, since the count below must cover this row's request alone.
        rig.server.clearJournal();
        rig.server.script(c.fault);
        SignalHTTP http(rig.profile(), rig.https, shortLimits());  // a new connection for each
        EXPECT_EQ(outcome(rig, http.request(c.path)), c.expected);
        EXPECT_EQ(rig.server.requestCount(), 1u) << "one request, nothing followed or retried";
    }
}

TEST(SignalHTTP, RepliesAreTheBodysObjectOrNothing) {
    SignalRig rig;
    SignalHTTP http(rig.profile(), rig.https);
    rig.server.script(Fault::padded(140'000));
    auto padded = rig.await(http.request("v1/ice"));
    ASSERT_TRUE(padded);
    // The body is {"pad":"..."}, whose braces, quotes, key and colon take 10 bytes, which leaves
    // 140,000 - 10 = 139,990 for the text. A reply cut short or padded on the way would miss this
    // number.
    EXPECT_EQ((*padded)["pad"].get<std::string>().size(), 139'990u);
    rig.server.script(Fault::reply(200));
    EXPECT_EQ(rig.await(http.request("v1/ice")), std::nullopt);
    rig.server.script(Fault::reply(200, R"({"a":[1,{"b":null}]})"));
    EXPECT_EQ(rig.await(http.request("v1/ice")), (Json{{"a", {1, {{"b", nullptr}}}}}));
}

// No real waiting here: the client uses its default limits and the test moves the clock itself.
TEST(SignalHTTP, LimitsRunOnTheQueueClockOverTheInMemoryRoute) {
    SignalRig rig;
    SignalHTTP http(rig.profile(), rig.memory);
    struct Case {
        const char* name;
        // Bytes arriving once a second keep restarting the 4 s idle limit, so the trickling reply
        // runs on until the 7 s total.
        Fault fault;
        double endsAfter;  // seconds of virtual time
    } cases[] = {{"silent: the 4 s idle limit", Fault::silent(), 4.0},
                 {"trickling: the 7 s total limit", Fault::drip(1), 7.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.server.script(c.fault);
        // Spawned and not awaited, because the test must look at the request just before and just
        // after its limit.
        auto handle = spawn(rig.queue, http.request("v1/ice"));
        // Steps to 0.01 s before the limit and then 0.01 s past it. For the silent server that is
        // 3.99 s, still open, and 4.01 s, finished, so a limit that fires early fails as well as
        // one that fires late.
        rig.queue.advance(c.endsAfter - 0.01);
        EXPECT_FALSE(handle.isFinished());
        rig.queue.advance(0.02);
        ASSERT_TRUE(handle.isFinished());
        try {
            // A finished task rethrows its error here; reaching the next line means that the
            // request was answered.
            handle.result();
            ADD_FAILURE() << "answered";
        } catch (const platform::HttpsError& error) {
            EXPECT_EQ(error.kind(), HttpsKind::timedOut);
        }
    }
}

// Selects the profile's pin: empty, the pin of the server's own certificate, or the pin of an
// unrelated certificate made for the row.
enum class PinChoice { none, server, other };

struct TrustCase {
    const char* name;
    CertificateSpec spec;  // the server's certificate; issued by the test authority when `issued`
    bool issued;
    PinChoice pin;
    std::string expected;
};

// Without a pin the certificate must come from the test authority; with a pin it must be the
// pinned one, and the authority no longer helps. Dates and host name count in both cases.
TEST(SignalHTTP, TrustsThePinnedLeafOrTheStoreAndTheHostName) {
    auto authority = testing::makeTestCertificate({.commonName = "Quendrift test authority", .authority = true});
    const std::string refused = "HttpsError certificateRejected: 서버 인증서를 신뢰할 수 없습니다.";
    // A failure under a pin ends as cancelled, while one without a pin ends as
    // certificateRejected. The two texts therefore also tell which of the two checks refused.
    const std::string cancelled = "HttpsError cancelled: 요청이 취소되었습니다.";
    CertificateSpec valid;
    CertificateSpec expired{.notBefore = -2 * 86400, .notAfter = -86400};
    // The address list is emptied along with the name change, so that no default entry can still
    // match the server.
    CertificateSpec otherName{.commonName = "other.example", .ipAddresses = {}, .dnsNames = {"other.example"}};
    const TrustCase cases[] = {
        {"an issued certificate without a pin", valid, true, PinChoice::none, "ok"},
        {"an expired issued certificate without a pin", expired, true, PinChoice::none, refused},
        {"an issued certificate for another name without a pin", otherName, true, PinChoice::none, refused},
        {"a self-signed certificate without a pin", valid, false, PinChoice::none, refused},
        {"a self-signed certificate with its pin", valid, false, PinChoice::server, "ok"},
        {"a trusted certificate with another pin", valid, true, PinChoice::other, cancelled},
        {"a self-signed certificate with another pin", valid, false, PinChoice::other, cancelled},
        {"an expired pinned certificate", expired, false, PinChoice::server, cancelled},
        {"a pinned certificate for another name", otherName, false, PinChoice::server, cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, so the issuer goes into a copy. It is a pointer to the local
        // authority, which has to live until the certificate is made.
        CertificateSpec spec = c.spec;
        if (c.issued) spec.issuer = &authority;
        FakeSignalServer::Options options;
        options.certificate = testing::makeTestCertificate(spec);
        // Each row needs its own server because the certificate is fixed in the options. The
        // authority is passed in as a trusted root on every row, so the self-signed rows fail for
        // want of an issuer and not for want of a root.
        SignalRig rig(std::move(options), std::vector<Bytes>{authority.der});
        RelayProfile profile = rig.profile();
        profile.certificatePin = c.pin == PinChoice::none     ? ""
                                 : c.pin == PinChoice::server ? rig.server.pin()
                                                              : testing::makeTestCertificate().pin();
        SignalHTTP http(profile, rig.https);
        EXPECT_EQ(outcome(rig, http.ice(true)), c.expected);
        if (c.expected != "ok") {
            // The certificate is judged during the handshake, so the access key in the request is
            // never sent to a server that fails the check.
            EXPECT_EQ(rig.server.requestCount(), 0u) << "no request byte before the trust";
        }
    }
}

// Every operation checks the profile for itself. Constructing the client with a bad one is
// allowed; the error appears when an operation runs.
TEST(SignalHTTP, AProfileThatFailsItsRulesSendsNothing) {
    SignalRig rig;
    RelayProfile valid = rig.profile();
    // Copies the valid profile and applies one edit, so each row breaks a single rule and a
    // failure points to that rule.
    auto with = [&](auto edit) {
        RelayProfile profile = valid;
        edit(profile);
        return profile;
    };
    const std::pair<const char*, RelayProfile> profiles[] = {
        {"http", with([](RelayProfile& p) { p.endpoint.replace(0, 5, "http"); })},
        {"a path", with([](RelayProfile& p) { p.endpoint += "/v1"; })},
        {"a query", with([](RelayProfile& p) { p.endpoint += "/?x=1"; })},
        {"a user", with([](RelayProfile& p) { p.endpoint.insert(8, "user@"); })},
        {"a pin of 63 digits", with([](RelayProfile& p) { p.certificatePin.pop_back(); })},
        {"a pin in upper case", with([](RelayProfile& p) { p.certificatePin[0] = 'A'; })},
        {"a key in upper case", with([](RelayProfile& p) { p.accessKey = std::string(64, 'A'); })},
        {"no key", with([](RelayProfile& p) { p.accessKey.clear(); })},
    };
    for (const auto& [name, profile] : profiles) {
        SCOPED_TRACE(name);
        SignalHTTP http(profile, rig.https);
        const std::string digest = Mailbox::tokenDigest("t");
        EXPECT_EQ(outcome(rig, http.receive(digest, "offer")), invalidAddress);
        EXPECT_EQ(outcome(rig, http.send(Json{{"type", "error"}}, digest, "answer/x")), invalidAddress);
        EXPECT_EQ(outcome(rig, http.ice(true)), invalidAddress);
        EXPECT_EQ(outcome(rig, http.revokeHostKey()), invalidAddress);
        EXPECT_EQ(outcome(rig, http.browserRoom({}, std::nullopt, Json::object())), invalidAddress);
        EXPECT_EQ(outcome(rig, http.createBrowserCall("r", "1", std::string(64, 'a'))), invalidAddress);
        EXPECT_EQ(outcome(rig, http.closeUnclaimedBrowserCall("c", std::string(64, 'a'), "1")), invalidAddress);
        // Issuing a key takes only endpoint and pin, as the profile's access key does not exist
        // yet at that stage. The two rows that spoil just the key therefore succeed here, and the
        // other six fail.
        EXPECT_EQ(outcome(rig, SignalHTTP::issueHostKey(profile.endpoint, profile.certificatePin,
                                                        std::string(64, '0'), rig.https)),
                  profile.endpoint == valid.endpoint && profile.certificatePin == valid.certificatePin ? "ok"
                                                                                                     : invalidAddress);
    }
    // Those successful issues are the only requests allowed to reach the server; a mailbox, ICE or
    // call request in the journal would mean that a bad profile was used.
    for (const auto& request : rig.server.journal()) EXPECT_EQ(request.target, "/v1/hosts");
}

// Follows one key through its life: issued under a bearer passed by the caller, used as the bearer
// of its own withdrawal, then refused.
TEST(SignalHTTP, IssuesAHostKeyWithThePlaceholderBearerAndRevokesIt) {
    SignalRig rig;
    const std::string placeholder(64, '0');
    RelayProfile issued = rig.await(SignalHTTP::issueHostKey(rig.server.endpoint(), rig.server.pin(), placeholder, rig.https));
    EXPECT_EQ(issued.endpoint, rig.server.endpoint());
    EXPECT_EQ(issued.certificatePin, rig.server.pin());
    EXPECT_FALSE(issued.relayOnly);
    // The result must be usable as it is, because the client below is built straight from it.
    EXPECT_TRUE(issued.isValid());
    EXPECT_TRUE(rig.server.hasAccessKey(issued.accessKey));
    auto journal = rig.server.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].method, "POST");
    EXPECT_EQ(journal[0].target, "/v1/hosts");
    EXPECT_EQ(journal[0].bearer, placeholder);
    EXPECT_EQ(journal[0].body, "{}");

    SignalHTTP http(issued, rig.https);
    rig.await(http.revokeHostKey());
    EXPECT_FALSE(rig.server.hasAccessKey(issued.accessKey));
    // The journal is read again here; the earlier copy does not grow with later requests.
    journal = rig.server.journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].method, "DELETE");
    EXPECT_EQ(journal[1].bearer, issued.accessKey);
    // The withdrawal is authorised by the very key it removes, so a repeat gets the access error
    // and does not count as done.
    EXPECT_EQ(outcome(rig, http.revokeHostKey()), accessDenied) << "a withdrawn key is refused";
}

TEST(SignalHTTP, HostKeyRepliesAndBearersThatCannotMakeAProfile) {
    SignalRig rig;
    const std::string placeholder(64, '0');
    // An empty fault leaves the server to its normal answer, and an empty bearer stands for none
    // being configured. The request count separates the two stages: replies are judged after one
    // request, whereas a bearer of the wrong form stops the call with none sent.
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::optional<std::string> bearer;
        std::string expected;
        std::size_t requests;
    } cases[] = {
        {"a key in upper case", Fault::reply(200, R"({"accessKey":")" + std::string(64, 'A') + "\"}"), placeholder,
         invalidConfiguration, 1},
        {"a key of 63 digits", Fault::reply(200, R"({"accessKey":")" + std::string(63, 'a') + "\"}"), placeholder,
         invalidConfiguration, 1},
        {"a key that is a number", Fault::reply(200, R"({"accessKey":7})"), placeholder, invalidConfiguration, 1},
        {"no key", Fault::reply(200, R"({"key":"x"})"), placeholder, invalidConfiguration, 1},
        {"no reply", Fault::reply(200), placeholder, invalidConfiguration, 1},
        {"a bearer the server does not take", std::nullopt, std::string(64, '1'), accessDenied, 1},
        {"no bearer configured", std::nullopt, std::nullopt, invalidAddress, 0},
        {"a bearer that is no key", std::nullopt, std::string("placeholder"), invalidAddress, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.server.clearJournal();
        // Scripted only when the row has a fault, so that the bearer rows meet the server's own
        // check.
        if (c.fault) rig.server.script(*c.fault);
        EXPECT_EQ(outcome(rig, SignalHTTP::issueHostKey(rig.server.endpoint(), rig.server.pin(), c.bearer, rig.https)),
                  c.expected);
        EXPECT_EQ(rig.server.requestCount(), c.requests);
    }
}

// The setting is read anew on each call, as the changing results show. The variable belongs to the
// whole process, so it is cleared first, to be free of the caller's environment, and again at the
// end, so that later tests see the default.
TEST(SignalHTTP, HostKeyBearerIsASettingWithABuiltInDefault) {
    ::unsetenv("QUENDRIFT_DEFAULT_SIGNAL_BEARER");
    EXPECT_EQ(DefaultSignal::hostKeyBearer(), std::string(64, '0')) << "the build's default";
    ::setenv("QUENDRIFT_DEFAULT_SIGNAL_BEARER", std::string(64, 'f').c_str(), 1);
    EXPECT_EQ(DefaultSignal::hostKeyBearer(), std::string(64, 'f'));
    ::setenv("QUENDRIFT_DEFAULT_SIGNAL_BEARER", "", 1);
    EXPECT_EQ(DefaultSignal::hostKeyBearer(), std::nullopt) << "set empty: no host key is ever requested";
    ::unsetenv("QUENDRIFT_DEFAULT_SIGNAL_BEARER");
}

TEST(SignalHTTP, IceServersForDirectAndRelayedRoutes) {
    SignalRig rig;
    SignalHTTP http(rig.profile(), rig.memory);
    using Servers = std::vector<SignalHTTP::IceServer>;
    // Entries without urls, with an empty list, or with a number among the addresses are dropped
    // whole, so "stun:a" is lost along with its neighbour 7. In the last entry only the numeric
    // username is discarded and its address stays.
    const Json mixed = Json::array({
        {{"urls", {"turn:relay.example:3478", "STUN:Stun.Example:3478"}}, {"username", "u"}, {"password", "p"}},
        {{"urls", {"turns:relay.example"}}, {"username", "u"}, {"credential", "c"}},
        {{"username", "no urls"}},
        {{"urls", Json::array()}},
        {{"urls", {"stun:a", 7}}},
        {{"urls", {"stuns:b"}}, {"username", 5}},
    });
    struct Case {
        const char* name;
        Json servers;
        bool directOnly;
        // For the direct route the first entry shrinks to its STUN address, matched without regard
        // to case but kept as spelled, and the turns entry disappears. For the relayed route the
        // secret is read from "password" only, so the entry that has "credential" ends with an
        // empty one. An empty server list is a valid result, unlike nullopt.
        std::optional<Servers> expected;  // nullopt: invalidConfiguration
    } cases[] = {
        {"direct only keeps STUN addresses as written, without credentials", mixed, true,
         Servers{{{"STUN:Stun.Example:3478"}, "", ""}, {{"stuns:b"}, "", ""}}},
        {"relayed keeps every address with its credentials", mixed, false,
         Servers{{{"turn:relay.example:3478", "STUN:Stun.Example:3478"}, "u", "p"},
                 {{"turns:relay.example"}, "u", ""},
                 {{"stuns:b"}, "", ""}}},
        {"an empty list", Json::array(), true, Servers{}},
        {"servers that is no array", Json::object(), true, std::nullopt},
        {"a server that is no object", Json::array({"stun:a"}), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.server.setIceServers(c.servers);
        // Needed for the look at journal entry 0 below, which must belong to this row.
        rig.server.clearJournal();
        if (c.expected) {
            EXPECT_EQ(rig.await(http.ice(c.directOnly)), *c.expected);
        } else {
            EXPECT_EQ(outcome(rig, http.ice(c.directOnly)), invalidConfiguration);
        }
        ASSERT_EQ(rig.server.requestCount(), 1u);
        EXPECT_EQ(rig.server.journal()[0].target, c.directOnly ? "/v1/ice?direct=1" : "/v1/ice");
    }
    rig.server.script(Fault::reply(200, R"({"other":[]})"));
    EXPECT_EQ(outcome(rig, http.ice(true)), invalidConfiguration) << "a reply without servers";
    // An empty reply is fine for a plain request, but ice() has to return a list and so treats it
    // as an error.
    rig.server.script(Fault::reply(204));
    EXPECT_EQ(outcome(rig, http.ice(true)), invalidConfiguration) << "no reply";
}

// Walks through a room and a call in the order the server requires, as each step uses identifiers
// or tokens from the reply before it. The journal is then compared request by request.
TEST(SignalHTTP, RoomAndCallRequestsCarryTheirBearersAndSegments) {
    SignalRig rig;
    SignalHTTP http(rig.profile(), rig.https);
    // No segments and no owner token: the request goes to the collection itself and carries the
    // profile's access key, because a room's owner token exists only after this reply.
    auto created = rig.await(http.browserRoom({}, std::nullopt, Json::object()));
    ASSERT_TRUE(created);
    const std::string room = (*created)["room"];
    const std::string owner = (*created)["ownerToken"];
    EXPECT_EQ(rig.await(http.browserRoom({room}, owner, std::nullopt)), (Json{{"state", "open"}}));
    // The guest joins through the server object directly, so this step makes no HTTP request and
    // leaves no journal entry.
    auto attempt = rig.server.guestJoin(room, *rig.server.guestToken(room), "Guest", "v=0");
    ASSERT_TRUE(attempt);
    EXPECT_EQ(rig.await(http.browserRoom({room, "approve"}, owner, Json{{"attempt", *attempt}})),
              (Json{{"state", "approved"}}));
    auto call = rig.await(http.createBrowserCall(room, *attempt, owner));
    ASSERT_TRUE(call);
    // A call has an owner token of its own. Closing it uses this one, while the room and the
    // creation of the call use the room's.
    const std::string callOwner = (*call)["ownerToken"];
    rig.await(http.closeUnclaimedBrowserCall((*call)["call"], callOwner, std::string(32, 'c')));
    EXPECT_TRUE(rig.server.openCalls().empty());
    // The room exists and only the bearer is wrong, so the error comes from the token check. The
    // request is still sent and counts as the sixth.
    EXPECT_EQ(outcome(rig, http.browserRoom({room}, std::string(64, 'e'), std::nullopt)), accessDenied);

    auto journal = rig.server.journal();
    // Stops the test unless there are exactly six, which keeps the loop below inside the expected
    // array.
    ASSERT_EQ(journal.size(), 6u);
    struct Expected {
        const char* method;
        std::string target;
        std::string bearer;
    } expected[] = {
        {"POST", "/collab/v1/rooms", rig.accessKey},
        {"GET", "/collab/v1/rooms/" + room, owner},
        {"POST", "/collab/v1/rooms/" + room + "/approve", owner},
        {"POST", "/collab/v1/calls", owner},
        {"POST", "/collab/v1/calls/" + (*call)["call"].get<std::string>() + "/close", callOwner},
        {"GET", "/collab/v1/rooms/" + room, std::string(64, 'e')},
    };
    for (std::size_t i = 0; i < journal.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(journal[i].method, expected[i].method);
        EXPECT_EQ(journal[i].target, expected[i].target);
        EXPECT_EQ(journal[i].bearer, expected[i].bearer);
    }
    // The body argument decides the method: an empty object is sent as a POST with "{}", while
    // nullopt makes a GET without a body.
    EXPECT_EQ(journal[0].body, "{}");
    EXPECT_TRUE(journal[1].body.empty());
    EXPECT_EQ(journal[3].json(), (Json{{"room", room}, {"attempt", *attempt}}));
    // The third argument of closeUnclaimedBrowserCall travels apart from the body, which stays
    // "{}".
    EXPECT_EQ(journal[4].callAttempt, std::string(32, 'c'));
    EXPECT_EQ(journal[4].body, "{}");
}

// Identifiers come from replies and are placed into paths, so an unfit one is refused outright and
// not escaped or trimmed.
TEST(SignalHTTP, IdentifiersFromRepliesEnterAPathOnlyAsWholeSafeSegments) {
    SignalRig rig;
    SignalHTTP http(rig.profile(), rig.memory);
    const std::string owner(64, 'a');
    // The last entry is one character over the limit of 128, which the end of the test shows to be
    // accepted. An already escaped slash is refused too, since % is not an allowed character.
    const std::string unsafe[] = {"", "..", "../../v1/hosts", "a/b", "a?b", "a#b", "a%2Fb", "a b", "é",
                                  std::string(129, 'a')};
    for (const auto& id : unsafe) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(SignalHTTP::isPathIdentifier(id));
        EXPECT_EQ(outcome(rig, http.browserRoom({id}, owner, std::nullopt)), invalidConfiguration);
        // Puts the bad identifier behind a good one, so checking only the first segment would not
        // be enough.
        EXPECT_EQ(outcome(rig, http.browserRoom({"0123", id}, owner, Json::object())), invalidConfiguration);
        EXPECT_EQ(outcome(rig, http.closeUnclaimedBrowserCall(id, owner, "1")), invalidConfiguration);
    }
    // A carriage return and line feed inside a bearer would end its header and begin another one.
    // The same is tried below on the call attempt.
    EXPECT_EQ(outcome(rig, http.browserRoom({"room"}, std::string("a\r\nX-Injected: 1"), std::nullopt)),
              invalidConfiguration);
    EXPECT_EQ(outcome(rig, http.closeUnclaimedBrowserCall("c", owner, "1\r\nX: y")), invalidConfiguration);
    // Covers every call above: refusal happens before a connection is used.
    EXPECT_EQ(rig.server.requestCount(), 0u);
    EXPECT_TRUE(SignalHTTP::isPathIdentifier(std::string(128, 'a')));
    EXPECT_TRUE(SignalHTTP::isPathIdentifier("0B5A3F4C-2e1d_x"));
}

// Two unanswered requests hold both allowed connections, and the third must wait until one of them
// is given up.
TEST(SignalHTTP, RequestsBeyondTheConnectionLimitWaitTheirTurn) {
    SignalRig rig;
    auto limits = SignalHTTP::defaultLimits();
    limits.connectionsPerHost = 2;
    // Both limits are raised far beyond the length of the test, so that a timeout cannot free a
    // connection in place of the cancel below.
    limits.idleSeconds = 30;
    limits.totalSeconds = 30;
    SignalHTTP http(rig.profile(), rig.https, limits);
    // One silent fault for each of the first two requests. The third finds none left and gets a
    // normal answer once it is sent.
    rig.server.script(Fault::silent());
    rig.server.script(Fault::silent());
    auto first = spawn(rig.queue, http.request("v1/ice"));
    auto second = spawn(rig.queue, http.request("v1/ice"));
    auto third = spawn(rig.queue, http.request("v1/ice"));
    rig.queue.runUntilIdle();  // the tasks start their requests
    // Only when both have arrived are the connections known to be taken; looking at the third
    // earlier would prove nothing.
    ASSERT_TRUE(rig.server.waitForRequests(2));
    rig.queue.runUntilIdle();
    EXPECT_FALSE(third.isFinished());
    first.cancel();
    ASSERT_TRUE(rig.queue.runUntil([&] { return third.isFinished(); }));
    EXPECT_TRUE(third.result().has_value()) << "the third ran once a connection was free";
    EXPECT_EQ(rig.server.requestCount(), 3u);
    EXPECT_FALSE(second.isFinished());
    // Ends the request that is still hanging, so that the test does not leave with one open.
    second.cancel();
    rig.queue.runUntil([&] { return second.isFinished(); });
    // Cancelling the task itself gives CancellationError. Releasing the client, tested further
    // down, gives an HttpsError of kind cancelled instead.
    EXPECT_THROW(first.result(), CancellationError);
}

TEST(SignalHTTP, KeepsItsConnectionAndSendsOnceMoreWhenTheServerHasClosedIt) {
    SignalRig rig;
    SignalHTTP http(rig.profile(), rig.https);
    // Lists, for each journaled request, the number of the connection it came in on; a repeated
    // number means that the connection was reused.
    auto connections = [&] {
        std::vector<std::size_t> numbers;
        for (const auto& request : rig.server.journal()) numbers.push_back(request.connection);
        return numbers;
    };
    rig.await(http.ice(true));
    rig.await(http.receive(Mailbox::tokenDigest("t"), "offer"));
    EXPECT_EQ(connections(), (std::vector<std::size_t>{1, 1}));

    // The request that meets this fault is still answered on connection 1, which then closes. The
    // next one finds the kept connection dead and goes out again on 2, and the last reuses 2. The
    // failed attempt leaves no journal entry, hence 1, 1, 1, 2, 2.
    rig.server.script(Fault::hangUp());
    EXPECT_EQ(outcome(rig, http.ice(true)), "ok") << "answered, then the server closed the kept connection";
    EXPECT_EQ(outcome(rig, http.ice(true)), "ok") << "sent again on a new connection";
    EXPECT_EQ(outcome(rig, http.ice(true)), "ok");
    EXPECT_EQ(connections(), (std::vector<std::size_t>{1, 1, 1, 2, 2}));

    // A refusal's body is not read, so its connection is not kept.
    rig.server.script(Fault::reply(500, "{}"));
    EXPECT_EQ(outcome(rig, http.ice(true)), rejected);
    EXPECT_EQ(outcome(rig, http.ice(true)), "ok");
    // The refused request came in on connection 2 and its successor on 3, so the refusal cost the
    // client its kept connection.
    EXPECT_EQ(connections(), (std::vector<std::size_t>{1, 1, 1, 2, 2, 2, 3}));
}

TEST(SignalHTTP, ReleasingTheClientCancelsWhatIsInFlight) {
    SignalRig rig;
    // Held by pointer so that the client can be destroyed while its request is still open.
    auto http = std::make_unique<SignalHTTP>(rig.profile(), rig.https);
    rig.server.script(Fault::silent());
    auto pending = spawn(rig.queue, http->receive(Mailbox::tokenDigest("t"), "offer"));
    rig.queue.runUntilIdle();
    // Waits until the request has reached the server; releasing the client sooner would test a
    // request that had not been sent.
    ASSERT_TRUE(rig.server.waitForRequests(1));
    http.reset();
    // The task outlives the client that created it and must still end, with an error its owner can
    // handle, and not hang.
    ASSERT_TRUE(rig.queue.runUntil([&] { return pending.isFinished(); }));
    try {
        pending.result();
        ADD_FAILURE() << "answered";
    } catch (const platform::HttpsError& error) {
        EXPECT_EQ(error.kind(), HttpsKind::cancelled);
    }
}

TEST(SignalHTTP, AnUnreachableServerFailsToConnect) {
    SignalRig rig;
    RelayProfile profile = rig.profile();
    // Starting and destroying a second server yields a port number on which nothing listens any
    // more, without having to fix one in the test.
    std::uint16_t closedPort;
    {
        FakeSignalServer other;  // a port that was just free again
        closedPort = other.port();
    }
    profile.endpoint = "https://127.0.0.1:" + std::to_string(closedPort);
    SignalHTTP http(profile, rig.https);
    EXPECT_EQ(outcome(rig, http.ice(true)), "HttpsError cannotConnect: 서버에 연결할 수 없습니다.");
}

}  // namespace
}  // namespace quendrift
