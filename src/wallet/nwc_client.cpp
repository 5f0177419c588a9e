// The NIP-47 client behind make_client(): the driver around ClientCore.
//
// Threads: the io_context may run on many threads. The core, the relay pool and the
// waiting coroutines belong to strand_. A wallet call is a coroutine spawned on the
// strand: it publishes the request and waits there for the core to hand it the answer,
// the time limit or the shutdown. The caller's cancellation reaches it on the strand
// (co_spawn dispatches it there) and ends the wait. The answer is decrypted and decoded
// back on the caller's executor, off the strand.

#include "wallet/client.hpp"

#include "common/async_event.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/unix_clock.hpp"
#include "wallet/client_core.hpp"
#include "wallet/event.hpp"
#include "wallet/filters.hpp"
#include "wallet/metrics.hpp"
#include "wallet/nip47.hpp"
#include "wallet/relay_pool.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace ostrand::wallet {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::unix_now;

namespace {

// Requests never wait longer than this, whatever the configured limit says.
constexpr std::chrono::seconds max_timeout = std::chrono::hours(24 * 365 * 10);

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

// An answer's content, still encrypted, with the cipher that opens it.
struct Answer {
    std::string content;
    std::shared_ptr<const Cipher> cipher;
};

class NwcClient final : public Wallet, public std::enable_shared_from_this<NwcClient> {
public:
    NwcClient(net::any_io_executor ex, Uri uri, Options options)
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

    // ---- any thread ----

    net::awaitable<Result<void>> subscribe_notifications() override {
        auto self = shared_from_this();
        co_return co_await net::co_spawn(strand_, self->do_subscribe(), net::use_awaitable);
    }
    net::awaitable<Result<GetInfoResult>> get_info() override {
        co_return co_await call(WalletMethod::get_info, nip47::encode_get_info(), &nip47::decode_get_info);
    }
    net::awaitable<Result<GetBalanceResult>> get_balance() override {
        co_return co_await call(WalletMethod::get_balance, nip47::encode_get_balance(),
                                &nip47::decode_get_balance);
    }
    net::awaitable<Result<PayInvoiceResult>> pay_invoice(PayInvoiceRequest req) override {
        co_return co_await call(WalletMethod::pay_invoice, nip47::encode_request(req), &nip47::decode_pay_invoice);
    }
    net::awaitable<Result<MakeInvoiceResult>> make_invoice(MakeInvoiceRequest req) override {
        co_return co_await call(WalletMethod::make_invoice, nip47::encode_request(req),
                                &nip47::decode_make_invoice);
    }
    net::awaitable<Result<Transaction>> lookup_invoice(LookupInvoiceRequest req) override {
        co_return co_await call(WalletMethod::lookup_invoice, nip47::encode_request(req),
                                &nip47::decode_lookup_invoice);
    }
    net::awaitable<Result<ListTransactionsResult>> list_transactions(ListTransactionsRequest req) override {
        co_return co_await call(WalletMethod::list_transactions, nip47::encode_request(req),
                                &nip47::decode_list_transactions);
    }

    net::awaitable<Result<void>> handle_notifications(NotificationHandler handler) override {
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
                log::debug("nwc", "Event content: {}", next->event.content);
                continue;
            }
            log::info("nwc", "Successfully parsed notification: {}", display_name(parsed->type));
            if (handler(*parsed) == Flow::stop) co_return Result<void>{};
        }
    }

    void shutdown() override { net::dispatch(strand_, [self = shared_from_this()] { self->do_shutdown(); }); }

    net::awaitable<Status> status() override {
        auto self = shared_from_this();
        co_return co_await net::co_spawn(strand_, self->make_status(), net::use_awaitable);
    }

    net::awaitable<void> close_connections() override {
        auto self = shared_from_this();
        co_await net::co_spawn(strand_, self->do_close(), net::use_awaitable);
    }

private:
    static Result<Notification> parse_notification(const QueuedNotification& queued) {
        auto plaintext = queued.cipher->decrypt(queued.event.content);
        if (!plaintext) return plaintext.error();
        return nip47::decode_notification(*plaintext);
    }

    // Times and counts the call under `method`; the answer is opened on the caller's
    // executor.
    template <class T>
    net::awaitable<Result<T>> call(WalletMethod method, std::string body, Result<T> (*decode)(std::string_view)) {
        const auto start = Clock::now();
        auto result = co_await exchange(std::move(body), decode);
        metrics_.request(method, result ? WalletOutcome::ok : wallet_outcome(result.error()), Clock::now() - start);
        co_return result;
    }

    template <class T>
    net::awaitable<Result<T>> exchange(std::string body, Result<T> (*decode)(std::string_view)) {
        auto self = shared_from_this();
        auto answer = co_await net::co_spawn(strand_, self->request(std::move(body)), net::use_awaitable);
        if (!answer) co_return answer.error();
        auto plaintext = answer->cipher->decrypt(answer->content);
        if (!plaintext) co_return Error(errc::encryption, "Can't decrypt response: " + plaintext.error().text());
        auto result = decode(*plaintext);
        if (!result && result.error().wallet_code() == "UNSUPPORTED_ENCRYPTION")
            net::dispatch(strand_, [self = shared_from_this()] { self->on_unsupported_encryption(); });
        co_return result;
    }

    // ---- on strand_ only from here on ----

    // One request and its answer: the answer's content, the time limit, "premature exit"
    // (shutdown, the caller's cancellation) or why nothing was sent.
    net::awaitable<Result<Answer>> request(std::string body) {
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
            if (stopped_) co_return Error::premature_exit();
            if (!ready) co_return ready.error();
        }
        if (cancelled(co_await net::this_coro::cancellation_state)) co_return Error::premature_exit();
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
        const auto deadline = Clock::now() + timeout_;
        if (!core_.add_request(event.id, deadline, [waiting](Result<std::string> r) {
                waiting->outcome = std::move(r);
                waiting->answered.set();
            }))
            co_return Error(errc::signing, "request event id already in use");
        pool_->publish(event);
        while (!waiting->outcome) {
            if (cancelled(co_await net::this_coro::cancellation_state))
                core_.fail_request(event.id, Error::premature_exit());
            else if (Clock::now() >= deadline)
                core_.fail_request(event.id, Error::timeout());
            else
                co_await waiting->answered.wait_until(deadline);
        }
        if (pool_) pool_->retire(event.id);
        auto& got = *waiting->outcome;
        if (!got) co_return got.error();
        co_return Answer{std::move(*got), cipher};
    }

    net::awaitable<Status> make_status() {
        std::vector<bool> connected;
        for (std::size_t i = 0; i < uri_.relays.size(); ++i)
            connected.push_back(!stopped_ && pool_ && i < pool_->size() && pool_->connected(i));
        co_return core_.status(connected, unix_now());
    }

    net::awaitable<Result<void>> do_subscribe() {
        if (core_.setup_stage() != SetupStage::ready) log::info("nwc", "Subscribing to wallet notifications...");
        auto ready = co_await ensure_setup();
        if (ready && !subscribed_logged_) {
            subscribed_logged_ = true;
            log::info("nwc", "Successfully subscribed to notifications");
        }
        co_return ready;
    }

    // Connects, negotiates and subscribes once; concurrent callers share the attempt.
    net::awaitable<Result<void>> ensure_setup() {
        if (stopped_) co_return shut_down_error();
        if (core_.setup_stage() == SetupStage::ready) co_return Result<void>{};
        if (core_.setup_stage() != SetupStage::idle) {
            for (auto attempt = setup_attempt_; !stopped_ && attempt == setup_attempt_;)
                co_await setup_changed_.wait();
            if (stopped_) co_return shut_down_error();
            if (core_.setup_stage() == SetupStage::ready) co_return Result<void>{};
            co_return last_setup_error_.value_or(shut_down_error());
        }
        auto result = co_await run_setup();
        ++setup_attempt_;
        if (!result) {
            core_.setup_failed();
            last_setup_error_ = result.error();
            if (pool_) pool_->stop();
            pool_.reset();
            notifications_placed_ = false;
        }
        setup_changed_.notify_all();
        co_return result;
    }

    // Does what the core's setup table says until it says ready or fail.
    net::awaitable<Result<void>> run_setup() {
        pool_ = std::make_unique<RelayPool>(strand_, uri_.relays, uri_.secret, listener());
        core_.begin_setup(Clock::now(), timeout_);
        pool_->start();
        for (;;) {
            auto step = core_.next_setup_step(setup_view());
            switch (step.what) {
                case SetupStep::Do::wait_for_relays: co_await pool_->changes().wait_until(step.until); break;
                case SetupStep::Do::wait_for_info: co_await info_changed_.wait_until(step.until); break;
                case SetupStep::Do::wait_for_subscriptions: co_await ready_changed_.wait_until(step.until); break;
                case SetupStep::Do::ask_info:
                    for (auto i : step.ask)
                        if (pool_->request_once(i, std::string(ClientCore::info_sub), filters_.info()))
                            core_.info_asked(i);
                    break;
                case SetupStep::Do::decide:
                    if (auto decided = decide_encryption(); !decided) co_return decided.error();
                    break;
                case SetupStep::Do::subscribe:
                    if (step.watch_info) watch_info();
                    pool_->subscribe(std::string(ClientCore::responses_sub),
                                     [f = filters_, t = timeout_] { return f.responses(unix_now(), t); });
                    subscribe_notifications_filter();
                    break;
                case SetupStep::Do::ready:
                    if (step.unconfirmed) log::debug("nwc", "No relay confirmed the subscriptions yet; going on");
                    co_return Result<void>{};
                case SetupStep::Do::fail: co_return setup_error(step.failure);
            }
        }
    }

    SetupView setup_view() const {
        SetupView view{.now = Clock::now(), .stopped = stopped_, .relays = {}};
        for (std::size_t i = 0; i < pool_->size(); ++i)
            view.relays.push_back(pool_->connected(i) ? RelayLink::connected
                                  : pool_->failed(i)  ? RelayLink::failed
                                                      : RelayLink::connecting);
        return view;
    }

    Error setup_error(SetupFailure failure) const {
        switch (failure) {
            case SetupFailure::unreachable: return Error(errc::relay, "no relay reachable: " + pool_->failure_summary());
            case SetupFailure::lost_every_relay:
                return Error(errc::relay, "lost every relay while subscribing: " + pool_->failure_summary());
            case SetupFailure::shut_down: break;
        }
        return shut_down_error();
    }

    // The negotiation is over: its encryption, from the wallet's info event or assumed.
    // Without an info event the REQ stays open, and is placed on every relay that
    // connects, until the event arrives (adopt_info).
    Result<void> decide_encryption() {
        auto encryption = core_.finish_negotiation();
        metrics_.set_encryption(encryption);
        if (core_.watching_info())
            pool_->keep(std::string(ClientCore::info_sub), [f = filters_.info()] { return f; });
        else
            pool_->close_subscription(std::string(ClientCore::info_sub));
        auto cipher = Cipher::create(encryption, uri_.secret, uri_.wallet_pubkey);
        if (!cipher) return cipher.error();
        core_.set_cipher(*cipher);
        return {};
    }

    void watch_info() {
        pool_->subscribe(std::string(ClientCore::info_sub), [f = filters_.info()] { return f; });
    }

    // Places (or places again) the notification subscription; its kind is the current
    // cipher's, asked at each placement.
    void subscribe_notifications_filter() {
        notifications_placed_ = true;
        pool_->subscribe(std::string(ClientCore::notifications_sub),
                         [weak = weak_from_this(), f = filters_,
                          k = core_.cipher()->notification_kind()](std::size_t relay) {
                             std::optional<std::uint64_t> since;
                             auto kind = k;
                             if (auto self = weak.lock()) {
                                 since = self->core_.notifications_since(
                                     relay, unix_now(), self->core_.setup_stage() != SetupStage::ready);
                                 if (const auto& cipher = self->core_.cipher()) kind = cipher->notification_kind();
                             }
                             return f.notifications(kind, since);
                         });
    }

    // The wallet refused our encryption: ask the relays for its info event again.
    void on_unsupported_encryption() {
        if (stopped_ || !pool_ || !core_.renegotiate(unix_now())) return;
        watch_info();
    }

    // An info event came while watching: take its encryption, end the watch.
    void adopt_info() {
        auto decided = core_.finish_watch();
        if (!decided || stopped_ || !pool_) return;
        metrics_.set_encryption(*decided);
        pool_->close_subscription(std::string(ClientCore::info_sub));
        const auto& current = core_.cipher();
        if (current && current->name() == name(*decided)) return;
        auto cipher = Cipher::create(*decided, uri_.secret, uri_.wallet_pubkey);
        if (!cipher) {
            log::error("nwc", "Cannot use {} encryption: {}", name(*decided), cipher.error().text());
            return;
        }
        log::debug("nwc", "Switching to {} encryption", name(*decided));
        core_.set_cipher(*cipher);
        // Not placed yet: the setup places it with the new kind.
        if (notifications_placed_) subscribe_notifications_filter();
    }

    net::awaitable<std::optional<QueuedNotification>> next_notification() {
        while (!stopped_ && !core_.has_notification()) co_await notifications_changed_.wait();
        if (stopped_) co_return std::nullopt;
        co_return core_.next_notification();
    }

    net::awaitable<void> do_close() {
        if (!stopped_ && pool_) co_await pool_->close();
        do_shutdown();
    }

    void do_shutdown() {
        if (stopped_) return;
        stopped_ = true;
        core_.close_requests(Error::premature_exit());
        if (pool_) pool_->stop();
        core_.clear_notifications();
        for (auto* event : {&setup_changed_, &info_changed_, &ready_changed_, &notifications_changed_})
            event->set();
        log::debug("nwc", "Relay connections shut down");
    }

    static Error shut_down_error() { return Error(errc::relay, "the relay connections were shut down"); }

    RelayPool::Listener listener() {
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

    void wake(std::size_t relay, const ClientCore::Changes& changes) {
        if (changes.dropped) metrics_.relay_event_dropped(relay, *changes.dropped);
        if (changes.notifications_closed) metrics_.relay_notifications_closed(relay);
        if (changes.encryption) adopt_info();
        if (changes.info) info_changed_.notify_all();
        if (changes.readiness) ready_changed_.notify_all();
        if (changes.notifications) notifications_changed_.notify_all();
    }

    Strand strand_;
    const Uri uri_;
    const std::chrono::seconds timeout_;
    const std::unique_ptr<Metrics> own_metrics_;
    Metrics& metrics_;
    const KeyPair keys_;  // derived once: each request then costs one signature
    const Filters filters_;
    // The relay URLs as they may be shown (no user info, query or fragment), in URI order.
    const std::vector<std::string> shown_relays_;

    ClientCore core_;
    std::unique_ptr<RelayPool> pool_;
    bool notifications_placed_ = false;  // on pool_
    bool stopped_ = false;
    std::uint64_t setup_attempt_ = 0;
    std::optional<Error> last_setup_error_;
    bool subscribed_logged_ = false;
    common::AsyncEvent setup_changed_;
    common::AsyncEvent info_changed_;
    common::AsyncEvent ready_changed_;
    common::AsyncEvent notifications_changed_;
};

}  // namespace

std::shared_ptr<Wallet> make_client(net::any_io_executor ex, Uri uri, Options options) {
    return std::make_shared<NwcClient>(std::move(ex), std::move(uri), options);
}

}  // namespace ostrand::wallet
