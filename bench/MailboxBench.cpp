// The sealed mailbox's cost over the cipher it wraps: one message sealed and opened (JSON text, key
// derivation, AES-256-GCM, base64, the envelope object, and the parse on the way back) against raw
// AES-256-GCM sealing and opening of the same JSON text under one fixed key.
//
//   - MailboxSealOpen/<bytes>: Mailbox::seal then Mailbox::open of an offer whose SDP makes the
//     message that long; its counter "vsRawAesGcm" is its time per message divided by the raw time on
//     the same buffer, measured in the same run.
//   - RawAesGcm/<bytes>: aes256GcmSeal then aes256GcmOpen of the message's JSON text.

#include "transport/Mailbox.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace quendrift {
namespace {

using Clock = std::chrono::steady_clock;

const std::string digest = Mailbox::tokenDigest("benchmark-device-token");

Json offerOfSize(std::size_t bytes) {
    Json message = {{"type", "offer"},
                    {"request", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                    {"time", 1.7e9},
                    {"directOnly", true},
                    {"sdp", ""}};
    std::size_t overhead = message.dump().size();
    message["sdp"] = std::string(bytes > overhead ? bytes - overhead : 0, 'a');
    return message;
}

// Seconds per raw seal and open of `text`, over `rounds`.
double rawSecondsPerMessage(const std::string& text, std::int64_t rounds) {
    auto key = Mailbox::payloadKey(digest, "offer");
    Bytes nonce = crypto::secureRandom(12);
    auto start = Clock::now();
    for (std::int64_t i = 0; i < rounds; ++i) {
        auto sealed = crypto::aes256GcmSeal(key, nonce, asBytes(text));
        auto opened = crypto::aes256GcmOpen(key, nonce, sealed.ciphertext, sealed.tag);
        benchmark::DoNotOptimize(opened);
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / double(rounds);
}

void MailboxSealOpen(benchmark::State& state) {
    Json message = offerOfSize(std::size_t(state.range(0)));
    const std::string text = message.dump();
    auto start = Clock::now();
    for (auto _ : state) {
        Json envelope = Mailbox::seal(message, digest, "offer");
        Json opened = Mailbox::open(envelope, digest, "offer");
        benchmark::DoNotOptimize(opened);
    }
    double mailbox = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
    state.counters["vsRawAesGcm"] = mailbox / rawSecondsPerMessage(text, state.iterations());
}

void RawAesGcm(benchmark::State& state) {
    const std::string text = offerOfSize(std::size_t(state.range(0))).dump();
    auto key = Mailbox::payloadKey(digest, "offer");
    Bytes nonce = crypto::secureRandom(12);
    for (auto _ : state) {
        auto sealed = crypto::aes256GcmSeal(key, nonce, asBytes(text));
        auto opened = crypto::aes256GcmOpen(key, nonce, sealed.ciphertext, sealed.tag);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}

// A probe or a short refusal, a typical offer, and the largest SDP a viewer may send.
BENCHMARK(MailboxSealOpen)->Arg(256)->Arg(8 * 1024)->Arg(65 * 1024);
BENCHMARK(RawAesGcm)->Arg(256)->Arg(8 * 1024)->Arg(65 * 1024);

}  // namespace
}  // namespace quendrift

BENCHMARK_MAIN();
