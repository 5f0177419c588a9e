/*
 * Sends a payment to the wallet and ties its outcome to an Idempotency-Key, so that a repeated
 * request is answered from the key instead of simply paying again. pay_with_key() first asks the
 * key store for a verdict: some are answered at once, a fresh key goes to pay_once(), and a key
 * with an open outcome is looked up at the wallet before anything is sent. pay_once() takes the
 * invoice claim, the spend reservation and the key's asking state in that order, and only then
 * sends. KeyHold follows the key through all this and abandons it on destruction unless it was
 * kept, marked pending or forgotten.
 */
#include "routes/keyed_payment.hpp"

#include "routes/error_reply.hpp"
#include "routes/records.hpp"

#include "common/log.hpp"
#include "common/unix_clock.hpp"

#include <algorithm>

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when
// it inlines both (-Wmismatched-new-delete): a false positive, as in handlers.cpp.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrand::routes {

namespace net = boost::asio;
namespace idem = idempotency;

Decoded<std::optional<std::string>> request_key(const http::Request& req) {
    // All values of the header are passed on, so that a repeated header can be told apart and
    // refused with its own text.
    const auto values = req.header_values("idempotency-key");
    auto key = idem::parse_key(values);
    if (key) return *key;
    return http::Response::text(400, key.error() == idem::KeyError::several
                                         ? "Invalid Idempotency-Key: more than one"
                                         : "Invalid Idempotency-Key: 1 to 255 visible ASCII characters "
                                           "without '\"', bare or as a quoted string");
}

http::Response json_error(unsigned status, std::string_view text) {
    return http::Response::json(status, to_json(ErrorResponse{std::string(text)}));
}

// The text promises that nothing was paid, so it is returned here only before the request sends
// its payment.
http::Response keys_unavailable() {
    auto r = json_error(503, "idempotency keys cannot be reached now; nothing was paid, retry later");
    r.headers.emplace_back("retry-after", "5");
    return r;
}

namespace {

// The marker header is added on the way out; the reply given to the store in KeyHold::keep() does
// not carry it.
http::Response replayed(idem::StoredReply stored) {
    http::Response r;
    r.status = stored.status;
    r.headers = std::move(stored.headers);
    r.headers.emplace_back("idempotent-replayed", "true");
    r.body = std::move(stored.body);
    return r;
}

idem::StoredReply to_stored(const http::Response& r) { return {r.status, r.headers, r.body}; }

// Both callers mark the key pending first and do not keep this reply, so a later request is not
// answered with a stored 202.
http::Response pending_reply() {
    auto r = http::Response::json(202, R"({"state":"pending"})");
    r.headers.emplace_back("retry-after", "5");
    return r;
}

// What the wallet says of a payment whose answer did not come.
struct Found {
    // Starts undecided, so a Found that no lookup has filled claims neither a paid nor an unpaid
    // invoice. Callers dereference tx and its preimage on settled, which look_up_payment() returns
    // only with both present.
    idem::Lookup lookup = idem::Lookup::undecided;
    std::optional<wallet::Transaction> tx;  // when settled
};
net::awaitable<Found> look_up_payment(const AppState& state, wallet::LookupInvoiceRequest lookup) {
    auto tx = co_await state.wallet->lookup_invoice(std::move(lookup));
    if (!tx) {
        // Only the wallet's own NOT_FOUND counts as unknown; any other error, a time-out for
        // instance, says nothing about the payment and stays undecided.
        const bool unknown = tx.error().code() == wallet::errc::wallet_error && tx.error().wallet_code() == "NOT_FOUND";
        co_return Found{unknown ? idem::Lookup::unknown : idem::Lookup::undecided, std::nullopt};
    }
    // The reply to the client needs the preimage, so a settled payment without one falls through
    // to undecided.
    if (tx->state == wallet::TransactionState::settled && tx->preimage)
        co_return Found{idem::Lookup::settled, std::move(*tx)};
    if (tx->state == wallet::TransactionState::failed) co_return Found{idem::Lookup::failed, std::nullopt};
    co_return Found{idem::Lookup::undecided, std::nullopt};
}

std::string_view lookup_name(idem::Lookup l) {
    switch (l) {
        case idem::Lookup::settled: return "settled";
        case idem::Lookup::failed: return "failed";
        case idem::Lookup::unknown: return "unknown to the wallet";
        case idem::Lookup::undecided: return "not decided";
    }
    return "not decided";
}

// One payment, and with a key its definite answer: the wallet's reply, or after a
// time-out the wallet's word from a lookup, or 202 while neither tells.
net::awaitable<http::Response> pay_once(const AppState& state, const Payment& payment, KeyHold* hold,
                                        const credentials::Credential* credential) {
    // An empty claim alone is ambiguous: it may mean that none was wanted or that the invoice is
    // taken. This flag tells the two apart. The claim object lives until the coroutine ends, past
    // the wallet's answer and any lookup.
    const bool claiming = state.payments && payment.claim_invoice;
    auto claim = claiming ? state.payments->claim_invoice(*payment.claim_invoice, payment.claim_amount)
                          : std::optional<Payments::InvoiceClaim>{};
    if (claiming && !claim) {
        if (hold) co_await hold->forget();
        co_return json_error(409, "a payment of this invoice is already in progress");
    }
    // The credential's cap and budget, before the wallet is asked; a refusal frees the key.
    auto spend = co_await SpendGuard::begin(state, credential, payment.spend);
    if (!spend) {
        if (hold) co_await hold->forget();
        co_return std::move(spend.error());
    }
    if (hold) {
        const auto timeout = static_cast<std::uint64_t>(state.payments->settings().wallet_timeout.count());
        // Must come before send(): it makes the hold remember that a payment may be out, and until
        // when, which the destructor passes on if the coroutine ends early. state.payments is set
        // here, since pay_with_key() makes a hold only when it is.
        const bool held = co_await hold->asking(common::unix_now() + timeout);
        if (!held) {
            co_await spend->refused();  // nothing goes out: the reservation goes too
            co_return keys_unavailable();
        }
    }
    auto paid = co_await payment.send();
    if (paid) {
        co_await spend->paid(paid->fees_paid);
        auto reply = json_reply(PayResponse{std::move(paid->preimage), paid->fees_paid});
        if (hold) co_await hold->keep(reply);
        co_return reply;
    }
    // After these two errors the payment may still have gone through, so the spend is not released
    // as refused. Every other error is taken as a definite no.
    const bool unclear = paid.error().code() == wallet::errc::timeout || paid.error().code() == wallet::errc::premature_exit;
    if (unclear) co_await spend->unknown();
    else co_await spend->refused();
    // Without a key an unclear error is answered directly and no lookup follows. With one, a
    // definite error is kept, so a repeat gets the same error and not a new attempt.
    if (!hold || !unclear) {
        auto reply = error_reply(ApiError{paid.error()}, state.limit_statuses);
        if (hold) co_await hold->keep(reply);
        co_return reply;
    }
    state.payments->count(KeyMetrics::Outcome::lookup);
    Found found = co_await look_up_payment(state, payment.lookup);
    log::info(routes_log_target, "Idempotency-Key {}: no answer to the payment in time; the wallet says {}",
              hold->key(), lookup_name(found.lookup));
    if (found.lookup == idem::Lookup::settled) {
        co_await spend->paid_as_found(found.tx->amount, found.tx->fees_paid);
        auto reply = json_reply(PayResponse{std::move(*found.tx->preimage), found.tx->fees_paid});
        co_await hold->keep(reply);
        co_return reply;
    }
    // A lookup that says failed or unknown ends here too: this request does not pay again, and
    // leaves that choice to a later one with the same key.
    co_await hold->pending();
    state.payments->count(KeyMetrics::Outcome::pending);
    co_return pending_reply();
}

}  // namespace

// Empty means that the caller has to act, by paying (run) or by asking the wallet (resolve). The
// stored reply is moved out of the decision, which must not be replayed twice.
std::optional<http::Response> answer_from_key(Payments& payments, idem::Decision& decision) {
    switch (decision.verdict) {
        case idem::Verdict::replay:
            payments.count(KeyMetrics::Outcome::replayed);
            return replayed(std::move(*decision.reply));
        case idem::Verdict::in_progress: {
            payments.count(KeyMetrics::Outcome::conflict);
            auto r = json_error(409, "a request with this Idempotency-Key is in progress");
            r.headers.emplace_back("retry-after", "1");
            return r;
        }
        case idem::Verdict::mismatch:
            payments.count(KeyMetrics::Outcome::mismatch);
            return json_error(422, "this Idempotency-Key was used for a different request");
        case idem::Verdict::run:
        case idem::Verdict::resolve: return std::nullopt;
    }
    return std::nullopt;
}

KeyHold::~KeyHold() {
    // Reached with done_ unset when an exception or a dropped coroutine cuts the work short, or
    // when asking() was refused. A destructor cannot co_await, so this is a plain call; asked_
    // tells the store whether a payment may be out.
    if (!done_) payments_.keys().abandon(scope_, key_, asked_, expires_at_);
}

net::awaitable<bool> KeyHold::asking(std::uint64_t expires_at) {
    // The exchange clears claimed_, so a set flag spares one store call only; a later asking()
    // goes to the store and can be refused, leaving asked_ and the expiry untouched.
    if (!std::exchange(claimed_, false)) {
        const bool held = co_await payments_.keys().asking(scope_, key_, expires_at);
        if (!held) co_return false;
    }
    asked_ = true;
    // The expiry never moves back: with 1000 held, 900 changes nothing and 1060 replaces it.
    expires_at_ = std::max(expires_at_, expires_at);
    co_return true;
}

net::awaitable<void> KeyHold::keep(const http::Response& r) {
    // Set before the co_await, so that a failure or destruction while waiting does not abandon the
    // key on top of this call. pending() and forget() do the same.
    done_ = true;
    const auto stored = to_stored(r);
    co_await payments_.keys().complete(scope_, key_, stored);
}

net::awaitable<void> KeyHold::pending() {
    done_ = true;
    co_await payments_.keys().mark_pending(scope_, key_, expires_at_);
}

net::awaitable<void> KeyHold::forget() {
    done_ = true;
    co_await payments_.keys().forget(scope_, key_);
}

net::awaitable<http::Response> pay_with_key(const AppState& state, const KeyedRequest& request,
                                            const PaymentFor& payment_for) {
    // With a null hold, pay_once() stores nothing and the payment is not protected against a
    // repeat.
    if (!request.key || !state.payments) {
        if (request.unavailable) co_return *request.unavailable;
        const Payment payment = payment_for(request.proposed);
        co_return co_await pay_once(state, payment, nullptr, request.credential);
    }

    auto& payments = *state.payments;
    payments.keyed();
    const std::string& name = *request.key;
    // Method, path and body go with the key to the store, so that a key reused for another request
    // can be noticed.
    const auto fp = idem::fingerprint(request.req.method, request.req.path(), request.body);
    auto decided = co_await payments.keys().begin(request.scope, name, fp, request.proposed);
    if (!decided) co_return keys_unavailable();
    auto& decision = *decided;
    if (auto answer = answer_from_key(payments, decision)) co_return std::move(*answer);
    if (decision.verdict == idem::Verdict::run) {
        KeyHold hold(payments, request.scope, name, true);
        // Looked at only after the verdict, so a finished key still gets its stored reply when no
        // new payment can be made. Nothing was sent, so the key is forgotten.
        if (request.unavailable) {
            co_await hold.forget();
            co_return *request.unavailable;
        }
        const Payment payment = payment_for(request.proposed);
        co_return co_await pay_once(state, payment, &hold, request.credential);
    }

    // The first request's outcome was not known (or its instance ended before it
    // finished): ask the wallet before anything else, about the first request's
    // payment.
    const Payment payment = payment_for(decision.kept);
    KeyHold hold(payments, request.scope, name, false);
    // Carries the first request's expiry into this hold, for pending() or the destructor to hand
    // back.
    hold.took_over(decision.request_expires_at);
    payments.count(KeyMetrics::Outcome::lookup);
    // A payment that names neither hash nor invoice cannot be found again: it stays
    // pending rather than risk a second payment.
    Found found;
    if (payment.lookup.payment_hash || payment.lookup.invoice) found = co_await look_up_payment(state, payment.lookup);
    const auto next = idem::after_lookup(found.lookup, common::unix_now(), decision.request_expires_at);
    log::info(routes_log_target, "Idempotency-Key {}: pending payment looked up, the wallet says {}; {}", hold.key(),
              lookup_name(found.lookup),
              next == idem::Next::answer_paid ? "answered as paid"
              : next == idem::Next::pay_again ? "paying again"
                                              : "still pending");
    switch (next) {
        case idem::Next::answer_paid: {
            // The amount and the fees both count: 1000 with 3 in fees settles 1003. This must come
            // before the preimage is moved into the reply.
            co_await settle_held(state, request.credential, payment.spend, found.tx->amount + found.tx->fees_paid);
            auto reply = json_reply(PayResponse{std::move(*found.tx->preimage), found.tx->fees_paid});
            co_await hold.keep(reply);
            co_return reply;
        }
        case idem::Next::pay_again:
            // pay_once() makes a reservation of its own, so the one held for the first attempt
            // goes first; otherwise the same payment would weigh on the budget twice.
            co_await release_held(state, request.credential, payment.spend);
            co_return co_await pay_once(state, payment, &hold, request.credential);
        case idem::Next::still_pending: break;
    }
    co_await hold.pending();
    payments.count(KeyMetrics::Outcome::pending);
    co_return pending_reply();
}

}  // namespace ostrand::routes
