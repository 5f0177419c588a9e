// Makes payment_received notifications as a wallet publishes them, signed and NIP-44
// encrypted ahead of time, so that the store bench can hand them to the relay as fast as it
// takes them: the test wallet in Node needs milliseconds of pure-JS cryptography for each.
//
//   notify_events WALLET_SECRET_HEX CLIENT_PUBKEY_HEX COUNT FILE
//
// Writes COUNT lines to FILE, each one event (kind 23197, "p" tag of the client) as JSON;
// every notification a settled incoming payment of 1 sat with its own random preimage and
// payment hash, created now. Prints {"count","seconds","first_hash"} on stdout.

#include "common/hex.hpp"
#include "wallet/event.hpp"
#include "wallet/keys.hpp"
#include "wallet/nip44.hpp"

#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace ostrand::wallet;

int usage() {
    std::cerr << "usage: notify_events WALLET_SECRET_HEX CLIENT_PUBKEY_HEX COUNT FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return usage();
    const auto secret = parse_hex32(argv[1]);
    const auto client = parse_hex32(argv[2]);
    const long count = std::strtol(argv[3], nullptr, 10);
    if (!secret || !client || count < 1 || !is_valid_secret(*secret) || !is_valid_xonly(*client)) return usage();

    const KeyPair wallet{SecretKey(*secret)};
    XOnlyPubkey client_key;
    client_key.bytes = *client;
    const auto conversation = nip44::conversation_key(SecretKey(*secret), client_key);
    if (!conversation) {
        std::cerr << "notify_events: no conversation key\n";
        return 1;
    }
    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "notify_events: cannot write " << argv[4] << "\n";
        return 1;
    }

    const auto started = std::chrono::steady_clock::now();
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::string client_hex = to_hex(client_key.bytes);
    std::string first_hash;
    for (long i = 0; i < count; ++i) {
        Bytes32 preimage;
        random_bytes(preimage);
        Bytes32 hash;
        SHA256(preimage.data(), preimage.size(), hash.data());
        const std::string hash_hex = to_hex(hash);
        if (i == 0) first_hash = hash_hex;
        const std::string plaintext =
            R"({"notification_type":"payment_received","notification":{"type":"incoming","state":"settled",)"
            R"("invoice":"lnbc10n1bench","description":"store bench )" +
            std::to_string(i + 1) + R"(","preimage":")" + to_hex(preimage) + R"(","payment_hash":")" + hash_hex +
            R"(","amount":1000,"fees_paid":0,"created_at":)" + std::to_string(now) +
            R"(,"expires_at":)" + std::to_string(now + 3600) + R"(,"settled_at":)" + std::to_string(now) + "}}";
        auto content = nip44::encrypt(plaintext, *conversation);
        if (!content) {
            std::cerr << "notify_events: encryption failed\n";
            return 1;
        }
        const Event event = make_event(wallet, now, 23197, {{"p", client_hex}}, std::move(*content));
        out << to_json(event) << '\n';
    }
    out.close();
    if (!out) {
        std::cerr << "notify_events: writing " << argv[4] << " failed\n";
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << R"({"count":)" << count << R"(,"seconds":)" << seconds << R"(,"first_hash":")" << first_hash
              << "\"}\n";
    return 0;
}
