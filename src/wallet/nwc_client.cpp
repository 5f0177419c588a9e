// The NIP-47 client behind make_client(): the driver around ClientCore.
//
// Threads: the io_context may run on many threads. The core, the relay pool and the
// waiting coroutines belong to strand_. A wallet call is one asynchronous operation:
// it hops to the strand, publishes the request and registers its waiter in the core;
// the answer, the time limit, a shutdown or the caller's cancellation completes it back
// on the caller's executor, where the answer is decrypted and decoded, off the strand.

#include "wallet/client.hpp"

#include "common/async_event.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/redact.hpp"
#include "common/unix_clock.hpp"
#include "wallet/client_core.hpp"
#include "wallet/event.hpp"
#include "wallet/nip47.hpp"
#include "wallet/relay_pool.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

namespace ostrand::wallet {

namespace net = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view responses_sub = ClientCore::responses_sub;
constexpr std::string_view notifications_sub = ClientCore::notifications_sub;
constexpr std::string_view info_sub = ClientCore::info_sub;
constexpr std::uint64_t clock_skew_secs = ClientCore::clock_skew_secs;
// Requests never wait longer than this, whatever the configured limit says.
constexpr std::chrono::seconds max_timeout = std::chrono::hours(24 * 365 * 10);

using common::unix_now;

std::vector<std::string> shown_relay_urls(const std::vector<std::string>& urls) {
    std::vector<std::string> shown;
    for (const auto& url : urls) shown.push_back(shown_relay_url(url));
    return shown;
}

json::object responses_filter(const std::string& wallet_hex, const std::string& client_hex,
                              std::chrono::seconds timeout) {
    // Reach back far enough for the answers to requests still in flight when a
    // relay comes back.
    auto back = static_cast<std::uint64_t>(std::min<std::chrono::seconds>(timeout, 1h).count()) +
                clock_skew_secs;
    auto now = unix_now();
    return json::object{{"kinds", json::array{nip47::kind_response}},
                        {"authors", json::array{json::string(wallet_hex)}},
                        {"#p", json::array{json::string(client_hex)}},
                        {"since", now > back ? now - back : 0}};
}

json::object notifications_filter(const std::string& wallet_hex, const std::string& client_hex,
                                  std::uint32_t kind, std::optional<std::uint64_t> since) {
    json::object filter{{"kinds", json::array{kind}},
                        {"authors", json::array{json::string(wallet_hex)}},
                        {"#p", json::array{json::string(client_hex)}}};
    if (since) filter["since"] = *since;
    return filter;
}

// An answer's content, still encrypted, with the cipher that opens it.
struct Answer {
    std::string content;
    std::shared_ptr<const Cipher> cipher;
};

class NwcClient;
// The caller of request `id` gave up: ends its wait on the client's strand. Any thread.
void cancel_request(const std::weak_ptr<NwcClient>& client, const EventId& id);

// A wallet call in flight, whatever its completion handler. Owned by the driver from
// the hop to the strand until complete().
class RequestOp {
public:
    explicit RequestOp(std::string body) : body_(std::move(body)) {}
    virtual ~RequestOp() = default;
    RequestOp(const RequestOp&) = delete;
    RequestOp& operator=(const RequestOp&) = delete;

    // Hands `outcome` to the caller on its executor; ends the operation.
    static void complete(std::unique_ptr<RequestOp> op, Result<Answer> outcome) {
        auto* raw = op.release();
        raw->finish(std::move(outcome));  // deletes itself
    }
    // Lets the caller's cancellation end the wait for request `id_`.
    virtual void on_cancel(std::weak_ptr<NwcClient> client) = 0;

    std::string body_;
    EventId id_;
    std::shared_ptr<const Cipher> cipher_;

protected:
    virtual void finish(Result<Answer> outcome) = 0;
};

template <class Handler, class Executor>
class RequestOpFor final : public RequestOp {
public:
    RequestOpFor(Handler handler, const Executor& fallback, std::string body)
        : RequestOp(std::move(body)),
          handler_(std::move(handler)),
          work_(net::prefer(net::get_associated_executor(handler_, fallback),
                            net::execution::outstanding_work.tracked)) {}

    void on_cancel(std::weak_ptr<NwcClient> client) override {
        auto slot = net::get_associated_cancellation_slot(handler_);
        if (slot.is_connected())
            slot.assign([client = std::move(client), id = id_](net::cancellation_type) {
                cancel_request(client, id);
            });
    }

private:
    void finish(Result<Answer> outcome) override {
        std::unique_ptr<RequestOpFor> self(this);
        auto slot = net::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.clear();
        auto work = std::move(work_);
        auto handler = std::move(handler_);
        self.reset();
        net::post(work, net::append(std::move(handler), std::move(outcome)));
    }

    Handler handler_;
    std::decay_t<decltype(net::prefer(std::declval<net::associated_executor_t<Handler, Executor>>(),
                                      net::execution::outstanding_work.tracked))>
        work_;
};

class NwcClient final : public Wallet, public std::enable_shared_from_this<NwcClient> {
public:
    friend void cancel_request(const std::weak_ptr<NwcClient>& client, const EventId& id);

    NwcClient(net::any_io_executor ex, Uri uri, Options options)
        : strand_(net::make_strand(ex)),
          uri_(std::move(uri)),
          timeout_(std::clamp<std::chrono::seconds>(options.timeout, 0s, max_timeout)),
          keys_(uri_.secret),
          client_pubkey_(keys_.public_key()),
          wallet_hex_(to_hex(uri_.wallet_pubkey.bytes)),
          client_hex_(to_hex(client_pubkey_.bytes)),
          shown_relays_(shown_relay_urls(uri_.relays)),
          // The core knows relays by URL only to name them in log lines.
          core_(shown_relays_, uri_.wallet_pubkey, client_pubkey_, unix_now()),
          setup_changed_(strand_),
          info_changed_(strand_),
          ready_changed_(strand_),
          notifications_changed_(strand_),
          deadlines_changed_(strand_) {
        metrics::global().define_relays(shown_relays_);
    }

    // any thread
    net::awaitable<Result<void>> subscribe_notifications() override {
        auto self = shared_from_this();
        co_return co_await net::co_spawn(strand_, self->do_subscribe(), net::use_awaitable);
    }

    net::awaitable<Result<GetInfoResult>> get_info() override {
        co_return co_await call(nip47::encode_get_info(), &nip47::decode_get_info);
    }
    net::awaitable<Result<GetBalanceResult>> get_balance() override {
        co_return co_await call(nip47::encode_get_balance(), &nip47::decode_get_balance);
    }
    net::awaitable<Result<PayInvoiceResult>> pay_invoice(PayInvoiceRequest req) override {
        co_return co_await call(nip47::encode_request(req), &nip47::decode_pay_invoice);
    }
    net::awaitable<Result<MakeInvoiceResult>> make_invoice(MakeInvoiceRequest req) override {
        co_return co_await call(nip47::encode_request(req), &nip47::decode_make_invoice);
    }
    net::awaitable<Result<Transaction>> lookup_invoice(LookupInvoiceRequest req) override {
        co_return co_await call(nip47::encode_request(req), &nip47::decode_lookup_invoice);
    }
    net::awaitable<Result<ListTransactionsResult>> list_transactions(
        ListTransactionsRequest req) override {
        co_return co_await call(nip47::encode_request(req), &nip47::decode_list_transactions);
    }

    // any thread
    net::awaitable<Result<void>> handle_notifications(NotificationHandler handler) override {
        auto self = shared_from_this();
        for (;;) {
            auto next = co_await net::co_spawn(strand_, self->next_notification(), net::use_awaitable);
            if (!next) co_return Result<void>{};
            log::info("nwc", "Processing wallet notification event");
            auto parsed = parse_notification(*next);
            if (!parsed) {
                metrics::global().relay_event_dropped(next->relay, metrics::DropReason::undecodable);
                // One bad event must not end relaying: report it and go on.
                log::error("nwc", "Failed to parse notification: {}", parsed.error().text());
                log::debug("nwc", "Event content: {}", next->event.content);
                continue;
            }
            log::info("nwc", "Successfully parsed notification: {}", display_name(parsed->type));
            if (handler(*parsed) == Flow::stop) co_return Result<void>{};
        }
    }

    // any thread
    void shutdown() override {
        net::dispatch(strand_, [self = shared_from_this()] { self->do_shutdown(); });
    }

    // any thread
    net::awaitable<Status> status() override { co_return co_await async_status(); }

    // any thread
    net::awaitable<void> close_connections() override {
        auto self = shared_from_this();
        co_await net::co_spawn(strand_, self->do_close(), net::use_awaitable);
    }

private:
    enum class Setup { idle, running, ready };

    template <class T>
    net::awaitable<Result<T>> call(std::string body, Result<T> (*decode)(std::string_view)) {
        auto answer = co_await async_request(std::move(body), net::use_awaitable);
        if (!answer) co_return answer.error();
        auto plaintext = answer->cipher->decrypt(answer->content);
        if (!plaintext)
            co_return Error(errc::encryption, "Can't decrypt response: " + plaintext.error().text());
        auto result = decode(*plaintext);
        if (!result && result.error().wallet_code() == "UNSUPPORTED_ENCRYPTION")
            net::dispatch(strand_, [self = shared_from_this()] { self->on_unsupported_encryption(); });
        co_return result;
    }

    // One request and its answer: completes with the answer's content, the time limit,
    // "premature exit" (shutdown, cancellation) or why nothing was sent.
    template <class Token>
    auto async_request(std::string body, Token&& token) {
        return net::async_initiate<Token, void(Result<Answer>)>(
            [self = shared_from_this()](auto handler, std::string body) {
                using Op = RequestOpFor<decltype(handler), Strand>;
                std::unique_ptr<RequestOp> op =
                    std::make_unique<Op>(std::move(handler), self->strand_, std::move(body));
                net::dispatch(self->strand_, [self, op = std::move(op)]() mutable {
                    self->start_request(std::move(op));
                });
            },
            token, std::move(body));
    }

    // The status, read on the strand. (The initiation is made here, outside a coroutine:
    // GCC 12 destroys a capturing temporary in a co_await expression twice.)
    net::awaitable<Status> async_status() {
        return net::async_initiate<decltype(net::use_awaitable), void(Status)>(
            [self = shared_from_this()](auto handler) {
                net::dispatch(self->strand_, [self, handler = std::move(handler)]() mutable {
                    auto ex = net::get_associated_executor(handler, self->strand_);
                    net::post(ex, net::append(std::move(handler), self->make_status()));
                });
            },
            net::use_awaitable);
    }

    static Result<Notification> parse_notification(const QueuedNotification& queued) {
        auto plaintext = queued.cipher->decrypt(queued.event.content);
        if (!plaintext) return plaintext.error();
        return nip47::decode_notification(*plaintext);
    }

    // ---- on strand_ only from here on ----

    Status make_status() const {
        Status out;
        if (const auto& cipher = core_.cipher()) {
            out.encryption = std::string(cipher->name());
            out.encryption_assumed = core_.encryption_assumed();
        }
        const auto now = unix_now();
        for (std::size_t i = 0; i < uri_.relays.size(); ++i) {
            RelayStatus relay;
            relay.url = shown_relays_[i];
            relay.connected = !stopped_ && pool_ && i < pool_->size() && pool_->connected(i);
            relay.since = core_.track(i).since;
            relay.reconnects = core_.track(i).reconnects;
            relay.subscribed = relay.connected && core_.readiness(i).subscribed();
            relay.notification_closes = core_.notification_closes(i, now);
            out.relays.push_back(std::move(relay));
        }
        return out;
    }

    net::awaitable<Result<void>> do_subscribe() {
        if (setup_ != Setup::ready) log::info("nwc", "Subscribing to wallet notifications...");
        auto ready = co_await ensure_setup();
        if (ready && !subscribed_logged_) {
            subscribed_logged_ = true;
            log::info("nwc", "Successfully subscribed to notifications");
        }
        co_return ready;
    }

    // Connects, negotiates and subscribes once; concurrent callers share the attempt.
    net::awaitable<Result<void>> ensure_setup() {
        if (setup_ == Setup::running) {
            auto attempt = setup_attempt_;
            while (!stopped_ && setup_ == Setup::running && attempt == setup_attempt_)
                co_await setup_changed_.wait();
            if (stopped_) co_return shut_down_error();
            if (setup_ == Setup::ready) co_return Result<void>{};
            co_return last_setup_error_.value_or(shut_down_error());
        }
        if (stopped_) co_return shut_down_error();
        if (setup_ == Setup::ready) co_return Result<void>{};

        setup_ = Setup::running;
        auto result = co_await run_setup();
        ++setup_attempt_;
        if (result) {
            setup_ = Setup::ready;
        } else {
            setup_ = Setup::idle;
            last_setup_error_ = result.error();
            if (pool_) pool_->stop();
            pool_.reset();
            notifications_placed_ = false;
        }
        setup_changed_.notify_all();
        co_return result;
    }

    net::awaitable<Result<void>> run_setup() {
        if (!pool_) {
            pool_ = std::make_unique<RelayPool>(strand_, uri_.relays, uri_.secret, listener());
            core_.reset_readiness();
        }
        pool_->start();

        // Never give up on connecting sooner than a few seconds, even with a zero
        // request limit; but fail at once when every relay has refused.
        auto connect_deadline =
            Clock::now() + std::clamp<std::chrono::seconds>(timeout_, 5s, 60s);
        while (pool_->connected_count() == 0) {
            if (stopped_) co_return shut_down_error();
            if (pool_->all_failed() || Clock::now() >= connect_deadline)
                co_return Error(errc::relay, "no relay reachable: " + pool_->failure_summary());
            co_await pool_->changes().wait_until(connect_deadline);
        }

        auto step_limit = std::clamp<std::chrono::seconds>(timeout_, 2s, 10s);
        if (!core_.cipher()) {
            auto cipher = co_await negotiate(Clock::now() + step_limit);
            if (!cipher) co_return cipher.error();
            core_.set_cipher(*cipher);
        } else if (core_.watching_info()) {
            // A new pool after a failed setup: the watch goes on there.
            pool_->subscribe(std::string(info_sub), [f = info_filter()] { return f; });
        }
        if (stopped_) co_return shut_down_error();

        pool_->subscribe(std::string(responses_sub),
                         [w = wallet_hex_, c = client_hex_, t = timeout_] {
                             return responses_filter(w, c, t);
                         });
        subscribe_notifications_filter();

        // Subscribed once one relay has confirmed both subscriptions (EOSE). A relay
        // that never sends EOSE is trusted after the step limit.
        auto ready_deadline = Clock::now() + step_limit;
        while (!core_.any_relay_subscribed() && !stopped_ && Clock::now() < ready_deadline &&
               pool_->connected_count() > 0)
            co_await ready_changed_.wait_until(ready_deadline);
        if (stopped_) co_return shut_down_error();
        if (pool_->connected_count() == 0)
            co_return Error(errc::relay, "lost every relay while subscribing: " +
                                             pool_->failure_summary());
        if (!core_.any_relay_subscribed())
            log::debug("nwc", "No relay confirmed the subscriptions yet; going on");
        co_return Result<void>{};
    }

    // Places (or places again) the notification subscription; its kind is the current
    // cipher's, asked at each placement.
    void subscribe_notifications_filter() {
        notifications_placed_ = true;
        pool_->subscribe(std::string(notifications_sub),
                         [weak = weak_from_this(), w = wallet_hex_, c = client_hex_,
                          k = core_.cipher()->notification_kind()](std::size_t relay) {
                             std::optional<std::uint64_t> since;
                             auto kind = k;
                             if (auto self = weak.lock()) {
                                 since = self->core_.notifications_since(
                                     relay, unix_now(), self->setup_ != Setup::ready);
                                 if (const auto& cipher = self->core_.cipher())
                                     kind = cipher->notification_kind();
                             }
                             return notifications_filter(w, c, kind, since);
                         });
    }

    json::object info_filter() const {
        return json::object{{"kinds", json::array{nip47::kind_info}},
                            {"authors", json::array{json::string(wallet_hex_)}},
                            {"limit", 1}};
    }

    // The wallet refused our encryption: ask the relays for its info event again.
    void on_unsupported_encryption() {
        if (stopped_ || !pool_ || !core_.renegotiate(unix_now())) return;
        pool_->subscribe(std::string(info_sub), [f = info_filter()] { return f; });
    }

    // An info event came while watching: take its encryption, end the watch.
    void adopt_info() {
        auto decided = core_.finish_watch();
        if (!decided || stopped_ || !pool_) return;
        pool_->close_subscription(std::string(info_sub));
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

    // Reads the wallet's info event (kind 13194) to choose NIP-44 or NIP-04.
    net::awaitable<Result<std::shared_ptr<const Cipher>>> negotiate(Clock::time_point deadline) {
        const json::object filter = info_filter();
        const std::string sub(info_sub);
        auto sent = pool_->request_once(sub, filter);
        std::vector<bool> asked(pool_->size(), false);
        for (auto i : sent) asked[i] = true;
        core_.start_negotiation(sent);
        // Relays asked must answer. When none of them has the info event, a relay still
        // making its first connection may: it is asked once it connects, so the relay
        // that happened to connect first does not decide the encryption alone.
        auto waiting_for_late_relay = [&] {
            if (core_.info_seen()) return false;
            for (std::size_t i = 0; i < asked.size(); ++i)
                if (!asked[i] && !pool_->failed(i)) return true;
            return false;
        };
        while (!stopped_ && Clock::now() < deadline) {
            for (std::size_t i = 0; i < asked.size(); ++i) {
                if (asked[i] || !pool_->connected(i)) continue;
                if (pool_->request_once(i, sub, filter)) {
                    asked[i] = true;
                    core_.also_asked(i);
                }
            }
            if (core_.negotiating())
                co_await info_changed_.wait_until(deadline);
            else if (waiting_for_late_relay())
                co_await pool_->changes().wait_until(deadline);
            else
                break;
        }
        auto encryption = core_.finish_negotiation();
        // Without an info event the REQ stays open, and is placed on every relay that
        // connects, until the event arrives (adopt_info).
        if (core_.watching_info())
            pool_->keep(sub, [filter] { return filter; });
        else
            pool_->close_subscription(sub);
        co_return Cipher::create(encryption, uri_.secret, uri_.wallet_pubkey);
    }

    void start_request(std::unique_ptr<RequestOp> op) {
        if (stopped_) return RequestOp::complete(std::move(op), Error::premature_exit());
        if (setup_ == Setup::ready) return send_request(std::move(op));
        // The first calls wait for the connections; later ones find them set up.
        net::co_spawn(strand_, ensure_setup(),
                      [self = shared_from_this(), op = std::move(op)](
                          std::exception_ptr failed, Result<void> ready) mutable {
                          if (self->stopped_ || failed)
                              return RequestOp::complete(std::move(op), Error::premature_exit());
                          if (!ready) return RequestOp::complete(std::move(op), ready.error());
                          self->send_request(std::move(op));
                      });
    }

    void send_request(std::unique_ptr<RequestOp> op) {
        const auto& cipher = core_.cipher();
        auto deadline = Clock::now() + timeout_;
        auto now = unix_now();
        auto content = cipher->encrypt(op->body_);
        if (!content) return RequestOp::complete(std::move(op), content.error());
        std::vector<Tag> tags{
            {"p", wallet_hex_},
            {"encryption", std::string(cipher->name())},
            {"expiration", std::to_string(now + static_cast<std::uint64_t>(timeout_.count()))}};
        Event request = make_event(keys_, now, nip47::kind_request, std::move(tags),
                                   std::move(*content));

        RequestOp* waiting = op.get();
        bool added = core_.add_request(request.id, deadline,
                                       [this, waiting](Result<std::string> outcome) {
                                           end_request(waiting, std::move(outcome));
                                       });
        if (!added)
            return RequestOp::complete(std::move(op),
                                       Error(errc::signing, "request event id already in use"));
        op.release();  // the core's waiter owns it now
        waiting->id_ = request.id;
        waiting->cipher_ = cipher;
        waiting->body_ = {};
        waiting->on_cancel(weak_from_this());
        pool_->publish(request);
        watch_deadline(deadline);
    }

    // The core's waiter for a request: the answer, the time limit, a cancellation or
    // the shutdown.
    void end_request(RequestOp* waiting, Result<std::string> outcome) {
        std::unique_ptr<RequestOp> op(waiting);
        if (pool_) pool_->retire(op->id_);
        if (!outcome) return RequestOp::complete(std::move(op), outcome.error());
        auto cipher = std::move(op->cipher_);
        RequestOp::complete(std::move(op), Answer{std::move(*outcome), std::move(cipher)});
    }

    // One coroutine ends the requests whose time is up; it runs while any wait. It
    // holds the client, as the waiters' callbacks point into it.
    void watch_deadline(Clock::time_point deadline) {
        if (reaping_) {
            if (deadline < reaping_until_) deadlines_changed_.notify_all();
            return;
        }
        reaping_ = true;
        net::co_spawn(strand_, reap(shared_from_this()), net::detached);
    }

    // `self` keeps the client alive while deadlines remain.
    net::awaitable<void> reap([[maybe_unused]] std::shared_ptr<NwcClient> self) {
        while (!stopped_) {
            auto next = core_.next_deadline();
            if (!next) break;
            reaping_until_ = *next;
            co_await deadlines_changed_.wait_until(*next);
            core_.expire(Clock::now());
        }
        reaping_ = false;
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
        setup_changed_.set();
        info_changed_.set();
        ready_changed_.set();
        notifications_changed_.set();
        deadlines_changed_.set();
        log::debug("nwc", "Relay connections shut down");
    }

    Error shut_down_error() const { return Error(errc::relay, "the relay connections were shut down"); }

    RelayPool::Listener listener() {
        std::weak_ptr<NwcClient> weak = weak_from_this();
        RelayPool::Listener l;
        l.on_message = [weak](std::size_t relay, std::string_view raw, const relay::Message& m) {
            if (auto self = weak.lock()) self->wake(self->core_.on_message(relay, raw, m, unix_now()));
        };
        l.on_dropped = [weak](std::size_t relay, std::string_view raw, std::string_view reason) {
            if (auto self = weak.lock()) self->core_.on_dropped(relay, raw, reason);
        };
        l.on_state = [weak](std::size_t relay, bool connected) {
            if (auto self = weak.lock()) self->wake(self->core_.on_state(relay, connected, unix_now()));
        };
        return l;
    }

    void wake(const ClientCore::Changes& changes) {
        if (changes.encryption) adopt_info();
        if (changes.info) info_changed_.notify_all();
        if (changes.readiness) ready_changed_.notify_all();
        if (changes.notifications) notifications_changed_.notify_all();
    }

    Strand strand_;
    const Uri uri_;
    const std::chrono::seconds timeout_;
    const KeyPair keys_;  // derived once: each request then costs one signature
    const XOnlyPubkey client_pubkey_;
    const std::string wallet_hex_;
    const std::string client_hex_;
    // The relay URLs as they may be shown (no user info, query or fragment), in URI order.
    const std::vector<std::string> shown_relays_;

    ClientCore core_;
    std::unique_ptr<RelayPool> pool_;
    bool notifications_placed_ = false;  // on pool_
    bool stopped_ = false;

    Setup setup_ = Setup::idle;
    std::uint64_t setup_attempt_ = 0;
    std::optional<Error> last_setup_error_;
    bool subscribed_logged_ = false;
    common::AsyncEvent setup_changed_;
    common::AsyncEvent info_changed_;
    common::AsyncEvent ready_changed_;
    common::AsyncEvent notifications_changed_;

    bool reaping_ = false;
    Clock::time_point reaping_until_;
    common::AsyncEvent deadlines_changed_;
};

void cancel_request(const std::weak_ptr<NwcClient>& client, const EventId& id) {
    auto self = client.lock();
    if (!self) return;
    net::dispatch(self->strand_, [self, id] { self->core_.fail_request(id, Error::premature_exit()); });
}

}  // namespace

std::shared_ptr<Wallet> make_client(net::any_io_executor ex, Uri uri, Options options) {
    return std::make_shared<NwcClient>(std::move(ex), std::move(uri), options);
}

}  // namespace ostrand::wallet
