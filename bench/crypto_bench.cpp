// The cryptography that one GET /balance cannot do without, measured alone: the client
// signs its NIP-47 request, encrypts its body, and computes its id; the answer's id is
// computed, its signature checked and its body decrypted. bench/run adds these up into the
// floor that ostrand's CPU time per request is compared with:
//   floor = Sign + Verify + Nip44EncryptRequest + Nip44DecryptResponse + EventIdRequest
//           + EventIdResponse
// The other benchmarks (whole event build, whole event check, conversation key) are shown
// for orientation only; the conversation key is derived once per wallet connection.

#include "wallet/event.hpp"
#include "wallet/keys.hpp"
#include "wallet/nip44.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ostrand::wallet;

constexpr std::uint64_t created_at = 1700000000;
constexpr std::uint32_t kind_request = 23194;
constexpr std::uint32_t kind_response = 23195;

// What a client sends for get_balance and what a wallet answers, as plaintext.
const std::string request_body = R"({"method":"get_balance","params":{}})";
const std::string response_body = R"({"result_type":"get_balance","result":{"balance":1234000}})";

SecretKey key_from(std::uint8_t seed) {
    Bytes32 b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i + 1);
    if (!is_valid_secret(b)) throw std::logic_error("bench key is not a valid secret");
    return SecretKey(b);
}

template <typename T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error("bench setup failed: " + r.error().text());
    return std::move(*r);
}

// Keys, the conversation key and one request and one answer as they go over the wire.
struct Fixture {
    SecretKey client = key_from(1);
    SecretKey wallet = key_from(90);
    XOnlyPubkey client_pub = public_key(client);
    XOnlyPubkey wallet_pub = public_key(wallet);
    nip44::ConversationKey conversation = must(nip44::conversation_key(client, wallet_pub));
    std::vector<Tag> request_tags{{"p", to_hex(wallet_pub.bytes)},
                                  {"encryption", "nip44_v2"},
                                  {"expiration", std::to_string(created_at + 30)}};
    std::string request_payload = must(nip44::encrypt(request_body, conversation));
    Event request = make_event(client, created_at, kind_request, request_tags, request_payload);
    std::vector<Tag> response_tags{{"p", to_hex(client_pub.bytes)}, {"e", to_hex(request.id.bytes)}};
    Event response = make_event(wallet, created_at, kind_response, response_tags,
                                must(nip44::encrypt(response_body, conversation)));
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void Sign(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(sign_schnorr(f.client, f.request.id.bytes));
}
BENCHMARK(Sign);

void Verify(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        bool ok = verify_schnorr(f.response.pubkey, f.response.id.bytes, f.response.sig);
        if (!ok) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(Verify);

void Nip44EncryptRequest(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(nip44::encrypt(request_body, f.conversation));
}
BENCHMARK(Nip44EncryptRequest);

void Nip44DecryptResponse(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto plain = nip44::decrypt(f.response.content, f.conversation);
        if (!plain) state.SkipWithError("answer did not decrypt");
        benchmark::DoNotOptimize(plain);
    }
}
BENCHMARK(Nip44DecryptResponse);

void EventIdRequest(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(compute_id(f.request.pubkey, f.request.created_at, f.request.kind,
                                            f.request.tags, f.request.content));
}
BENCHMARK(EventIdRequest);

void EventIdResponse(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(compute_id(f.response.pubkey, f.response.created_at, f.response.kind,
                                            f.response.tags, f.response.content));
}
BENCHMARK(EventIdResponse);

// For orientation: the library's whole steps, which the floor above takes apart.
void MakeEvent(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(make_event(f.client, created_at, kind_request, f.request_tags, f.request_payload));
}
BENCHMARK(MakeEvent);

void VerifyEvent(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        bool ok = verify(f.response);
        if (!ok) state.SkipWithError("event did not verify");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(VerifyEvent);

void ConversationKey(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(nip44::conversation_key(f.client, f.wallet_pub));
}
BENCHMARK(ConversationKey);

}  // namespace

BENCHMARK_MAIN();
