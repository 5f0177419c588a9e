/*
 * Keeps the wallet client's counters in atomics and writes them out as metric families. Requests
 * are counted in arrays indexed by enum value, and the label tables use the same indexes to name
 * them. Relay events go through relay_slot to the table that define_relays last published, so that
 * call has to come before relay counts can register. render reads the counters while others may be
 * adding to them, so one scrape is not a snapshot of a single moment.
 */
#include "wallet/metrics.hpp"

#include "common/utf8.hpp"

namespace ostrand::wallet {

namespace {

// Position is meaning: entry i names the enum value i, so pay_invoice, value 2, reads the third
// string. A new method needs the enum, the count and this table changed together; a count raised
// alone leaves an empty label.
constexpr std::string_view wallet_method_labels[wallet_method_count] = {
    "get_info", "get_balance", "pay_invoice", "make_invoice", "lookup_invoice", "list_transactions",
    "pay_keysend", "make_hold_invoice", "settle_hold_invoice", "cancel_hold_invoice",
};

// Same order as WalletOutcome. Entries 0 to 2 are the client's own outcomes and wallet codes start
// at 3, a split wallet_outcome_from_code relies on. "other" (2) and "OTHER" (13) differ only in
// case.
constexpr std::string_view wallet_outcome_labels[wallet_outcome_count] = {
    "ok",           "timeout",         "other",
    "RATE_LIMITED", "NOT_IMPLEMENTED", "INSUFFICIENT_BALANCE", "QUOTA_EXCEEDED", "RESTRICTED",
    "UNAUTHORIZED", "INTERNAL",        "UNSUPPORTED_ENCRYPTION", "PAYMENT_FAILED", "NOT_FOUND",
    "OTHER",
};

constexpr std::string_view drop_reason_labels[drop_reason_count] = {
    "bad_signature", "wrong_author", "wrong_addressee", "undecodable"};

// N is deduced from the table, so a value cast from outside the enum gives an empty label instead
// of a read past the end.
template <class E, std::size_t N>
std::string_view pick(const std::string_view (&table)[N], E e) {
    const auto i = static_cast<std::size_t>(e);
    return i < N ? table[i] : std::string_view{};
}

// Has no range check, unlike pick: callers use the result directly as an array index, so the enum
// value must be a declared one.
template <class E>
constexpr std::size_t index(E e) { return static_cast<std::size_t>(e); }

// Relaxed order is enough because no other data is published through a counter; the addition
// itself is still atomic, so no count is lost.
void inc(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t load(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

std::string_view label(WalletMethod m) { return pick(wallet_method_labels, m); }
std::string_view label(WalletOutcome o) { return pick(wallet_outcome_labels, o); }
std::string_view label(DropReason r) { return pick(drop_reason_labels, r); }

// The search starts at index 3, so a wallet that sends "timeout" is not mistaken for the client's
// own timeout and ends as wallet_other. "NOT_FOUND" matches at 12. The comparison is
// case-sensitive.
WalletOutcome wallet_outcome_from_code(std::string_view code) {
    for (std::size_t i = index(WalletOutcome::rate_limited); i < wallet_outcome_count; ++i)
        if (wallet_outcome_labels[i] == code) return static_cast<WalletOutcome>(i);
    return WalletOutcome::wallet_other;
}

WalletOutcome wallet_outcome(const Error& error) {
    switch (error.code()) {
        case errc::wallet_error: return wallet_outcome_from_code(error.wallet_code());
        case errc::timeout: return WalletOutcome::timeout;
        default: return WalletOutcome::other;
    }
}

Metrics::~Metrics() = default;

// The count and the duration are two separate updates, so a scrape between them can show a request
// whose duration is not there yet.
void Metrics::request(WalletMethod method, WalletOutcome outcome, std::chrono::nanoseconds elapsed) {
    inc(requests_[index(method)][index(outcome)]);
    durations_[index(method)].observe(elapsed);
}

// Shifted by one to keep 0 for "none yet": the enum value 0 is stored as 1, and encryption()
// subtracts the 1 again.
void Metrics::set_encryption(Encryption e) {
    encryption_.store(static_cast<std::uint8_t>(1 + index(e)), std::memory_order_relaxed);
}

std::optional<Encryption> Metrics::encryption() const {
    // Loaded once, so the test for 0 and the conversion see the same value.
    const auto e = encryption_.load(std::memory_order_relaxed);
    if (e == 0) return std::nullopt;
    return static_cast<Encryption>(e - 1);
}

void Metrics::define_relays(std::vector<std::string> urls) {
    // Serialises writers only; the counting methods and render read relays_ without this lock.
    std::lock_guard lock(relays_mutex_);
    if (const RelayTable* current = relays_.load(std::memory_order_acquire);
        current && current->size == urls.size()) {
        bool same = true;
        for (std::size_t i = 0; i < urls.size() && same; ++i) same = current->slots[i].url == urls[i];
        if (same) return;
    }
    // A different list gets a new table whose counters start at zero; the counts in the previous
    // table are no longer rendered.
    auto table = std::make_unique<RelayTable>();
    table->size = urls.size();
    table->slots = std::make_unique<RelaySlot[]>(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) table->slots[i].url = utf8_lossy(urls[i]);
    // The release store pairs with the acquire loads in relay_slot and render: whoever sees the
    // pointer also sees the size and URLs filled in above.
    relays_.store(table.get(), std::memory_order_release);
    // Moving the unique_ptr does not move the table, so the pointer just published stays good.
    relay_tables_.push_back(std::move(table));
}

// Gives null before the first define_relays and for numbers past the end: with two relays, 0 and 1
// have slots and 2 has none. The table is const, but constness does not pass through its
// unique_ptr, so the slot's counters can still be changed.
Metrics::RelaySlot* Metrics::relay_slot(std::size_t relay) const {
    const RelayTable* table = relays_.load(std::memory_order_acquire);
    if (!table || relay >= table->size) return nullptr;
    return &table->slots[relay];
}

void Metrics::relay_state(std::size_t relay, bool connected) {
    if (auto* slot = relay_slot(relay)) {
        // The gauge is overwritten while the counter adds on each call, so reporting the same
        // state twice counts twice.
        slot->connected.store(connected ? 1 : 0, std::memory_order_relaxed);
        inc(connected ? slot->connects : slot->disconnects);
    }
}

void Metrics::relay_auth_answered(std::size_t relay) {
    if (auto* slot = relay_slot(relay)) inc(slot->auth_answered);
}

void Metrics::relay_event_dropped(std::size_t relay, DropReason reason) {
    if (auto* slot = relay_slot(relay)) inc(slot->dropped[index(reason)]);
}

void Metrics::relay_notifications_closed(std::size_t relay) {
    if (auto* slot = relay_slot(relay)) inc(slot->notifications_closed);
}

void Metrics::render(metrics::TextWriter& w) const {
    using Type = metrics::TextWriter::Type;
    w.family("ostrand_wallet_requests_total",
             "NIP-47 requests by method and outcome: ok, timeout, other (a failure on our side or "
             "the relays'), or the wallet's error code.",
             Type::counter);
    // Combinations still at zero are skipped, which keeps the 140 possible series (10 methods by
    // 14 outcomes) down to those that occurred.
    for (std::size_t method = 0; method < wallet_method_count; ++method)
        for (std::size_t outcome = 0; outcome < wallet_outcome_count; ++outcome)
            if (auto v = load(requests_[method][outcome]))
                w.sample("ostrand_wallet_requests_total",
                         {{"method", wallet_method_labels[method]},
                          {"outcome", wallet_outcome_labels[outcome]}},
                         v);
    w.family("ostrand_wallet_request_duration_seconds", "Duration of NIP-47 requests by method.",
             Type::histogram);
    for (std::size_t method = 0; method < wallet_method_count; ++method) {
        // One read supplies the counts and the sum. The sum is in nanoseconds and written in
        // seconds: 1500000000 becomes 1.5.
        const auto s = durations_[method].read();
        if (s.count() == 0) continue;
        w.histogram("ostrand_wallet_request_duration_seconds", {{"method", wallet_method_labels[method]}},
                    metrics::duration_buckets.data(), metrics::duration_buckets.size(), s.counts.data(),
                    static_cast<double>(s.sum_ns) / 1e9);
    }
    w.family("ostrand_wallet_encryption_info",
             "The encryption negotiated with the wallet (absent before negotiation).", Type::gauge);
    // The value is a constant 1; the information is in the label.
    if (const auto e = encryption())
        w.sample("ostrand_wallet_encryption_info", {{"encryption", name(*e)}}, std::uint64_t{1});

    // Loaded once for all the relay families below, so they describe the same table even if
    // define_relays replaces it meanwhile. With no table the count is 0, and the lambda, which
    // does not check for null, is not called.
    const RelayTable* relays = relays_.load(std::memory_order_acquire);
    const std::size_t relay_count = relays ? relays->size : 0;
    auto relay = [&](std::size_t i) -> const RelaySlot& { return relays->slots[i]; };
    w.family("ostrand_relay_connected", "Whether the relay is connected (1) or not (0).", Type::gauge);
    for (std::size_t i = 0; i < relay_count; ++i)
        w.sample("ostrand_relay_connected", {{"relay", relay(i).url}},
                 static_cast<std::uint64_t>(relay(i).connected.load(std::memory_order_relaxed)));
    w.family("ostrand_relay_connects_total", "Connections made to the relay (the first one included).",
             Type::counter);
    for (std::size_t i = 0; i < relay_count; ++i)
        w.sample("ostrand_relay_connects_total", {{"relay", relay(i).url}}, load(relay(i).connects));
    w.family("ostrand_relay_disconnects_total", "Connections to the relay that were lost.",
             Type::counter);
    for (std::size_t i = 0; i < relay_count; ++i)
        w.sample("ostrand_relay_disconnects_total", {{"relay", relay(i).url}},
                 load(relay(i).disconnects));
    w.family("ostrand_relay_auth_challenges_answered_total",
             "NIP-42 AUTH challenges from the relay that were answered.", Type::counter);
    for (std::size_t i = 0; i < relay_count; ++i)
        w.sample("ostrand_relay_auth_challenges_answered_total", {{"relay", relay(i).url}},
                 load(relay(i).auth_answered));
    w.family("ostrand_relay_events_dropped_total",
             "Events from the relay that were not acted on, by reason.", Type::counter);
    // Zeros are written here, unlike for requests, so each defined relay shows all four reasons
    // from the start.
    for (std::size_t i = 0; i < relay_count; ++i)
        for (std::size_t reason = 0; reason < drop_reason_count; ++reason)
            w.sample("ostrand_relay_events_dropped_total",
                     {{"relay", relay(i).url}, {"reason", drop_reason_labels[reason]}},
                     load(relay(i).dropped[reason]));
    // Shown once counted: a relay that never closed it adds no series.
    w.family("ostrand_relay_notification_subscription_closed_total",
             "Times the relay closed the notification subscription (CLOSED other than for AUTH).",
             Type::counter);
    for (std::size_t i = 0; i < relay_count; ++i)
        if (const auto n = load(relay(i).notifications_closed); n != 0)
            w.sample("ostrand_relay_notification_subscription_closed_total", {{"relay", relay(i).url}}, n);
}

}  // namespace ostrand::wallet
