#pragma once
// A payment that is safe to retry: the flow every route that moves money shares
// (POST /pay, POST /keysend, POST /pay/lnurl). A route decodes its body, says how
// to send its payment and how the wallet finds it again, and pay_with_key does
// the rest:
//   - without an Idempotency-Key (or without Payments), the payment is sent once
//     and the wallet's answer is the reply;
//   - with one, the key is taken first: a kept reply is replayed, a key in use
//     answers 409, a key used for another body 422;
//   - a payment whose answer did not come in time is looked up (by its payment
//     hash or invoice): settled -> 200 with the wallet's preimage, otherwise 202
//     "pending"; a retry of a pending key looks it up again and pays again only
//     when the first request can no longer be carried out (idempotency::after_lookup).
// A key may keep one value with it from its first request (`kept`: for keysend,
// the preimage ostrand made), so a retry, after a restart too, sends and looks up
// the same payment, never a new one.
//
// Replies: the route's success reply is {"preimage","fees_paid"} (PayResponse);
// wallet errors through error_reply; the key's own answers as below. Runs on the
// caller's executor; every coroutine's arguments are the caller's named objects.

#include "routes/app_state.hpp"
#include "routes/body_reader.hpp"
#include "routes/idempotency.hpp"
#include "routes/budget.hpp"
#include "routes/payments.hpp"

#include "http/message.hpp"
#include "wallet/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrand::routes {

// The request's Idempotency-Key, nullopt without one, or the 400 that answers it.
Decoded<std::optional<std::string>> request_key(const http::Request& req);

// {"error": text} with `status`.
http::Response json_error(unsigned status, std::string_view text);

// 503: the keys cannot be reached, so nothing was sent.
http::Response keys_unavailable();

// The reply to a keyed request that is not to run: a replay, 409 or 422 (counted).
// Nullopt for run and resolve.
std::optional<http::Response> answer_from_key(Payments& payments, idempotency::Decision& decision);

// A key taken for a request: released on every way out. A request that ends
// without a decision after the wallet was asked (an exception, a dropped task)
// leaves the key pending, never free: its payment may have gone out.
class KeyHold {
public:
    // `claimed`: the key was just claimed for a first request, whose expiration the
    // claim already holds; a later request (a resolve, a payment again) renews it.
    KeyHold(Payments& payments, std::string scope, std::string key, bool claimed)
        : payments_(payments), scope_(std::move(scope)), key_(std::move(key)), claimed_(claimed) {}
    KeyHold(const KeyHold&) = delete;
    KeyHold& operator=(const KeyHold&) = delete;
    ~KeyHold();

    const std::string& key() const { return key_; }
    // Before a wallet request that may pay: false when the key cannot be held for
    // it (the store is away, or another instance took the key): it must not go out.
    boost::asio::awaitable<bool> asking(std::uint64_t expires_at);
    // The first request's expiration, taken over with the key.
    void took_over(std::uint64_t expires_at) {
        asked_ = true;
        expires_at_ = expires_at;
    }
    std::uint64_t expires_at() const { return expires_at_; }
    boost::asio::awaitable<void> keep(const http::Response& r);
    boost::asio::awaitable<void> pending();
    boost::asio::awaitable<void> forget();

private:
    Payments& payments_;
    std::string scope_;
    std::string key_;
    bool claimed_ = false;
    bool asked_ = false;
    bool done_ = false;
    std::uint64_t expires_at_ = 0;
};

// One payment as its route describes it.
struct Payment {
    // Sends the payment once; called again only when a lookup showed that the first
    // can no longer be carried out.
    std::function<boost::asio::awaitable<wallet::Result<wallet::PayInvoiceResult>>()> send;
    // How the wallet finds the payment after a time-out (payment hash or invoice).
    wallet::LookupInvoiceRequest lookup;
    // An invoice (with the amount asked) that no other payment through this process
    // may pay at the same time: 409 while one does. Nullopt: nothing claimed.
    std::optional<std::string> claim_invoice;
    std::optional<std::uint64_t> claim_amount;
    // What it spends, for the caller's credential's cap and budget.
    Spend spend;
};

// The route's payment given the value its key keeps: on a new key (or without a
// key) the `proposed` value, on a key taken over the value its first request kept
// (empty when that request kept none).
using PaymentFor = std::function<Payment(const std::string& kept)>;

struct KeyedRequest {
    const http::Request& req;
    std::string_view body;  // the raw body: with method and path, the key's fingerprint
    const std::string& scope;
    const std::optional<std::string>& key;
    std::string proposed;  // the value a new key keeps ("" for none)
    // The caller's credential (null with open access): its cap and budget apply.
    const credentials::Credential* credential = nullptr;
    // The route could not prepare a new payment (an LNURL service that failed): this
    // reply answers a request that would run one, and its key is freed. A kept reply
    // is still replayed, and a first request's unknown outcome still looked up with
    // the value it kept.
    std::optional<http::Response> unavailable = std::nullopt;
};

boost::asio::awaitable<http::Response> pay_with_key(const AppState& state, const KeyedRequest& request,
                                                    const PaymentFor& payment);

}  // namespace ostrand::routes
