/*
 * Sends wallet calls to the relays as encrypted events and hands the answers and notifications
 * back to callers. A call encodes its body, crosses to strand_ in exchange(), and waits in
 * request() until the core reports an outcome; decryption and decoding then run on the caller's
 * side. Traffic from the relays takes the opposite path: the callbacks from listener() feed the
 * core, and wake() turns the changes it returns into metrics and wake-ups. Shutdown sets stopped_,
 * which the coroutines on the strand test again after they have been suspended.
 */
#include "wallet/nwc_client.hpp"

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/unix_clock.hpp"
#include "wallet/event.hpp"
#include "wallet/nip47.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace ostrand::wallet {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::unix_now;

namespace {

// Requests never wait longer than this, whatever the configured limit says.
constexpr std::chrono::seconds max_timeout = std::chrono::hours(24 * 365 * 10);

// Keeps order and duplicates, so that index i here still names relay i of the URI; the relay
// indexes passed to the metrics and the core depend on that.
std::vector<std::string> shown_relay_urls(const std::vector<std::string>& urls) {
    std::vector<std::string> shown;
    for (const auto& url : urls) shown.push_back(shown_relay_url(url));
    return shown;
}

// A request's wait: its outcome, once the core hands it over.
struct Waiting {
    explicit Waiting(const Strand& strand) : answered(strand) {}
    std::optional<Result<std::string>> outcome;
    common::AsyncEvent answered;
};

// Uses the cipher queued with the event instead of asking the core for its current one, so it
// touches no strand state and can run on the caller's executor.
Result<Notification> parse_notification(const QueuedNotification& queued) {
    auto plaintext = queued.cipher->decrypt(queued.event.content);
    if (!plaintext) return plaintext.error();
    return nip47::decode_notification(*plaintext);
}

}  // namespace

// The initialisers depend on the order of the members in the class: keys_ reads uri_, filters_
// reads keys_, and core_ reads shown_relays_. The clamp turns a negative timeout into 0, which
// keeps the later cast to unsigned valid, and the upper bound of 315,360,000 seconds keeps the
// deadline sums from overflowing. Metrics given in the options are held by reference and must
// outlive the client.
NwcClient::NwcClient(net::any_io_executor ex, Uri uri, Options options)
    : strand_(net::make_strand(ex)),
      uri_(std::move(uri)),
      timeout_(std::clamp<std::chrono::seconds>(options.timeout, 0s, max_timeout)),
      own_metrics_(options.metrics ? nullptr : std::make_unique<Metrics>()),
      metrics_(options.metrics ? *options.metrics : *own_metrics_),
      keys_(uri_.secret),
      filters_(uri_.wallet_pubkey, keys_.public_key()),
      shown_relays_(shown_relay_urls(uri_.relays)),
      // The core knows relays by URL only to name them in log lines.
      core_(shown_relays_, uri_.wallet_pubkey, keys_.public_key(), unix_now()),
      setup_changed_(strand_),
      info_changed_(strand_),
      ready_changed_(strand_),
      notifications_changed_(strand_) {
    metrics_.define_relays(shown_relays_);
}

// The local shared pointer keeps the client alive until the coroutine on the strand has finished,
// even if the caller drops its own. The other public methods that spawn on the strand do the same.
net::awaitable<Result<void>> NwcClient::subscribe_notifications() {
    auto self = shared_from_this();
    co_return co_await net::co_spawn(strand_, self->do_subscribe(), net::use_awaitable);
}

// The measured time includes a wait for the setup, the decryption and the decoding, and an answer
// that fails to decode counts as an error. metrics_ is used here off the strand and in wake() on
// it, so it has to accept concurrent calls.
template <class T>
net::awaitable<Result<T>> NwcClient::call(WalletMethod method, std::string body, Result<T> (*decode)(std::string_view)) {
    const auto start = Clock::now();
    auto result = co_await exchange(std::move(body), decode);
    metrics_.request(method, result ? WalletOutcome::ok : wallet_outcome(result.error()), Clock::now() - start);
    co_return result;
}

template <class T>
net::awaitable<Result<T>> NwcClient::exchange(std::string body, Result<T> (*decode)(std::string_view)) {
    auto self = shared_from_this();
    auto answer = co_await net::co_spawn(strand_, self->request(std::move(body)), net::use_awaitable);
    if (!answer) co_return answer.error();
    // The cipher comes with the answer because the core's current one may have changed since the
    // request was encrypted.
    auto plaintext = answer->cipher->decrypt(answer->content);
    if (!plaintext) co_return Error(errc::encryption, "Can't decrypt response: " + plaintext.error().text());
    auto result = decode(*plaintext);
    // The caller still gets this error, and the request is not sent again; only later calls can
    // profit from a new negotiation. The dispatch is needed because this code is off the strand.
    if (!result && result.error().wallet_code() == "UNSUPPORTED_ENCRYPTION")
        net::dispatch(strand_, [self = shared_from_this()] { self->on_unsupported_encryption(); });
    co_return result;
}

net::awaitable<Result<GetInfoResult>> NwcClient::get_info() {
    co_return co_await call(WalletMethod::get_info, nip47::encode_get_info(), &nip47::decode_get_info);
}

// Goes straight to exchange(), so this call is neither timed nor counted in the metrics.
net::awaitable<Result<GetBudgetResult>> NwcClient::get_budget() {
    co_return co_await exchange(nip47::encode_get_budget(), &nip47::decode_get_budget);
}

net::awaitable<Result<GetBalanceResult>> NwcClient::get_balance() {
    co_return co_await call(WalletMethod::get_balance, nip47::encode_get_balance(),
                            &nip47::decode_get_balance);
}

// A time limit error does not prove that the invoice is unpaid: the request may have reached the
// wallet before the wait ended.
net::awaitable<Result<PayInvoiceResult>> NwcClient::pay_invoice(PayInvoiceRequest req) {
    co_return co_await call(WalletMethod::pay_invoice, nip47::encode_request(req), &nip47::decode_pay_invoice);
}

net::awaitable<Result<MakeInvoiceResult>> NwcClient::make_invoice(MakeInvoiceRequest req) {
    co_return co_await call(WalletMethod::make_invoice, nip47::encode_request(req),
                            &nip47::decode_make_invoice);
}

net::awaitable<Result<Transaction>> NwcClient::lookup_invoice(LookupInvoiceRequest req) {
    co_return co_await call(WalletMethod::lookup_invoice, nip47::encode_request(req),
                            &nip47::decode_lookup_invoice);
}

net::awaitable<Result<ListTransactionsResult>> NwcClient::list_transactions(ListTransactionsRequest req) {
    co_return co_await call(WalletMethod::list_transactions, nip47::encode_request(req),
                            &nip47::decode_list_transactions);
}

net::awaitable<Result<PayKeysendResult>> NwcClient::pay_keysend(PayKeysendRequest req) {
    co_return co_await call(WalletMethod::pay_keysend, nip47::encode_request(req), &nip47::decode_pay_keysend);
}

net::awaitable<Result<MakeHoldInvoiceResult>> NwcClient::make_hold_invoice(MakeHoldInvoiceRequest req) {
    co_return co_await call(WalletMethod::make_hold_invoice, nip47::encode_request(req),
                            &nip47::decode_make_hold_invoice);
}

net::awaitable<Result<void>> NwcClient::settle_hold_invoice(SettleHoldInvoiceRequest req) {
    co_return co_await call(WalletMethod::settle_hold_invoice, nip47::encode_request(req),
                            &nip47::decode_settle_hold_invoice);
}

net::awaitable<Result<void>> NwcClient::cancel_hold_invoice(CancelHoldInvoiceRequest req) {
    co_return co_await call(WalletMethod::cancel_hold_invoice, nip47::encode_request(req),
                            &nip47::decode_cancel_hold_invoice);
}

// The handler runs on the caller's executor, and the next notification is fetched only after it
// returns, so a slow handler delays the following ones but does not block the strand. Shutdown and
// Flow::stop both end the loop with success.
net::awaitable<Result<void>> NwcClient::handle_notifications(NotificationHandler handler) {
    auto self = shared_from_this();
    for (;;) {
        auto next = co_await net::co_spawn(strand_, self->next_notification(), net::use_awaitable);
        if (!next) co_return Result<void>{};
        log::info("nwc", "Processing wallet notification event");
        auto parsed = parse_notification(*next);
        if (!parsed) {
            metrics_.relay_event_dropped(next->relay, DropReason::undecodable);
            // One bad event must not end relaying: report it and go on.
            log::error("nwc", "Failed to parse notification: {}", parsed.error().text());
            // This is the content as received, still encrypted, not the plaintext.
            log::debug("nwc", "Event content: {}", next->event.content);
            continue;
        }
        log::info("nwc", "Successfully parsed notification: {}", display_name(parsed->type));
        if (handler(*parsed) == Flow::stop) co_return Result<void>{};
    }
}

net::awaitable<Status> NwcClient::status() {
    auto self = shared_from_this();
    co_return co_await net::co_spawn(strand_, self->make_status(), net::use_awaitable);
}

net::awaitable<void> NwcClient::close_connections() {
    auto self = shared_from_this();
    co_await net::co_spawn(strand_, self->do_close(), net::use_awaitable);
}

net::awaitable<Result<Answer>> NwcClient::request(std::string body) {
    // A cancellation ends one wait of the setup (which goes on for the other callers)
    // or the wait for the answer: it is checked here, not thrown.
    co_await net::this_coro::throw_if_cancelled(false);
    auto cancelled = [](const net::cancellation_state& state) {
        return state.cancelled() != net::cancellation_type::none;
    };
    if (stopped_) co_return Error::premature_exit();
    if (core_.setup_stage() != SetupStage::ready) {
        // The first calls wait for the connections; later ones find them set up.
        auto ready = co_await ensure_setup();
        // A shutdown may have happened during the wait, and it is tested before the setup's own
        // result so that the caller sees a premature exit and not a setup error.
        if (stopped_) co_return Error::premature_exit();
        if (!ready) co_return ready.error();
    }
    if (cancelled(co_await net::this_coro::cancellation_state)) co_return Error::premature_exit();
    // One copy serves the encryption, the tag that names it and the answer, so a change of cipher
    // during the wait cannot mix two of them.
    const auto cipher = core_.cipher();
    const auto now = unix_now();
    auto content = cipher->encrypt(body);
    if (!content) co_return content.error();
    Event event = make_event(keys_, now, nip47::kind_request,
                             filters_.request_tags(cipher->name(), now + static_cast<std::uint64_t>(timeout_.count())),
                             std::move(*content));
    // Shared with the core's waiter, which may outlive this frame when the io_context
    // stops first.
    auto waiting = std::make_shared<Waiting>(strand_);
    // The limit starts after the setup: with a timeout of 30 s and a setup of 5 s, the caller may
    // wait 35 s. The steady clock keeps it independent of changes to the system time.
    const auto deadline = Clock::now() + timeout_;
    // Registered before publishing, so that an answer always finds its waiter. The callback stores
    // the outcome before it signals, because the loop below tests the outcome and not the signal.
    if (!core_.add_request(event.id, deadline, [waiting](Result<std::string> r) {
            waiting->outcome = std::move(r);
            waiting->answered.set();
        }))
        co_return Error(errc::signing, "request event id already in use");
    pool_->publish(event);
    // Cancellation and expiry also end through the core's callback, so the loop has a single exit.
    // An outcome that is already stored wins over a deadline that has just passed. With a timeout
    // of 0 the request is published and then expires without a wait.
    while (!waiting->outcome) {
        if (cancelled(co_await net::this_coro::cancellation_state))
            core_.fail_request(event.id, Error::premature_exit());
        else if (Clock::now() >= deadline)
            core_.expire(Clock::now());  // this wait's, and any other due by now
        else
            co_await waiting->answered.wait_until(deadline);
    }
    // Done for failures as well as answers; the pool is tested again because the coroutine was
    // suspended in between.
    if (pool_) pool_->retire(event.id);
    auto& got = *waiting->outcome;
    if (!got) co_return got.error();
    co_return Answer{std::move(*got), cipher};
}

// Gives one entry per relay of the URI even before a pool exists: three relays and no pool yield
// three times false.
net::awaitable<Status> NwcClient::make_status() {
    std::vector<bool> connected;
    for (std::size_t i = 0; i < uri_.relays.size(); ++i)
        connected.push_back(!stopped_ && pool_ && i < pool_->size() && pool_->connected(i));
    co_return core_.status(connected, unix_now());
}

// The condition is tested again after each wake-up, since another consumer may have taken the
// notification first. After a shutdown the result is empty, which ends handle_notifications().
net::awaitable<std::optional<QueuedNotification>> NwcClient::next_notification() {
    while (!stopped_ && !core_.has_notification()) co_await notifications_changed_.wait();
    if (stopped_) co_return std::nullopt;
    co_return core_.next_notification();
}

// The pool is closed before stopped_ is set. If a shutdown runs during that wait, the call below
// returns at once.
net::awaitable<void> NwcClient::do_close() {
    if (!stopped_ && pool_) co_await pool_->close();
    do_shutdown();
}

// Can be called repeatedly. stopped_ is set first so that whatever the later steps wake already
// sees it.
void NwcClient::do_shutdown() {
    if (stopped_) return;
    stopped_ = true;
    core_.close_requests(Error::premature_exit());
    if (pool_) pool_->stop();
    core_.clear_notifications();
    // Without this, a coroutine waiting in next_notification() would sleep on, as no further relay
    // event would come to wake it.
    for (auto* event : {&setup_changed_, &info_changed_, &ready_changed_, &notifications_changed_})
        event->set();
    log::debug("nwc", "Relay connections shut down");
}

// The callbacks hold weak pointers because the client owns the pool: strong ones would form a
// cycle and keep both alive. Once the client is gone they do nothing.
RelayPool::Listener NwcClient::listener() {
    std::weak_ptr<NwcClient> weak = weak_from_this();
    RelayPool::Listener l;
    l.on_message = [weak](std::size_t relay, std::string_view raw, const relay::Message& m) {
        if (auto self = weak.lock()) self->wake(relay, self->core_.on_message(relay, raw, m, unix_now()));
    };
    l.on_dropped = [weak](std::size_t relay, std::string_view raw, std::string_view reason) {
        if (auto self = weak.lock()) self->wake(relay, self->core_.on_dropped(relay, raw, reason));
    };
    l.on_state = [weak](std::size_t relay, bool connected) {
        if (auto self = weak.lock()) {
            self->metrics_.relay_state(relay, connected);
            self->wake(relay, self->core_.on_state(relay, connected, unix_now()));
        }
    };
    l.on_auth_answered = [weak](std::size_t relay) {
        if (auto self = weak.lock()) self->metrics_.relay_auth_answered(relay);
    };
    return l;
}

// Must run on the strand. A new encryption is adopted before the waiters are notified, so that
// they resume with it in place.
void NwcClient::wake(std::size_t relay, const ClientCore::Changes& changes) {
    if (changes.dropped) metrics_.relay_event_dropped(relay, *changes.dropped);
    if (changes.notifications_closed) metrics_.relay_notifications_closed(relay);
    if (changes.encryption) adopt_info();
    if (changes.info) info_changed_.notify_all();
    if (changes.readiness) ready_changed_.notify_all();
    if (changes.notifications) notifications_changed_.notify_all();
}

// The client must be owned by a shared_ptr, as its methods call shared_from_this(). Nothing
// connects here; the first request starts the setup.
std::shared_ptr<Wallet> make_client(net::any_io_executor ex, Uri uri, Options options) {
    return std::make_shared<NwcClient>(std::move(ex), std::move(uri), options);
}

}  // namespace ostrand::wallet
