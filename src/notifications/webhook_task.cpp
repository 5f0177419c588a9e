#include "notifications/webhook_task.hpp"

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/redact.hpp"
#include "common/unix_clock.hpp"
#include "notifications/redirect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

namespace ostrand::notifications {

namespace net = boost::asio;

namespace {

constexpr std::string_view target = "ostrand";

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("curl_global_init failed");
    });
}

// The first set, non-empty variable of `names`, upper-case spelling first.
std::optional<std::string> env_first(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (v && *v) return std::string(v);
    }
    return std::nullopt;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && boost::beast::iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_header_value(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

// Frees a header list when the attempt is over.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void append(const char* h) {
        auto* next = curl_slist_append(list, h);
        if (!next) throw std::runtime_error("curl_slist_append failed");
        list = next;
    }
};

struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    std::optional<std::string> get(CURLUPart part) const {
        char* s = nullptr;
        if (curl_url_get(h, part, &s, 0) != CURLUE_OK) return std::nullopt;
        std::string out(s);
        curl_free(s);
        return out;
    }
};

// The scheme ("http" or "https") of a usable webhook address, or nullopt when the
// address can't be used: not absolute, another scheme, no host.
std::optional<std::string> usable_scheme(const std::string& url) {
    if (url.find('\0') != std::string::npos) return std::nullopt;
    CurlUrl u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = u.get(CURLUPART_SCHEME);  // lower-cased by curl
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    auto host = u.get(CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    return scheme;
}

}  // namespace

struct WebhookClient::Impl {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::chrono::milliseconds request_timeout{0};
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::optional<std::string> no_proxy;

    // State of the request in progress (one per redirect), written by the callbacks.
    bool final_head = false;    // a response head other than 1xx has arrived
    long status = 0;            // its status
    bool saw_location = false;  // of that head
    std::optional<std::string> retry_after;  // of that head
    std::size_t body_bytes = 0;
    bool cut_off = false;  // the body ran past max_reply_body_bytes

    // Bodies, redirect answers' included, are read only to keep the connection
    // reusable. Returning less than was handed over makes curl stop the transfer and
    // drop the connection.
    static std::size_t discard(char*, std::size_t size, std::size_t n, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        self->body_bytes += size * n;
        if (self->body_bytes <= max_reply_body_bytes) return size * n;
        self->cut_off = true;
        return 0;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        std::string_view line(data, size * n);
        if (iequals_prefix(line, "http/")) {
            self->saw_location = false;
            self->retry_after.reset();
        } else if (iequals_prefix(line, "location:")) {
            self->saw_location = true;
        } else if (iequals_prefix(line, "retry-after:")) {
            self->retry_after = std::string(trim_header_value(line.substr(sizeof("retry-after:") - 1)));
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
                self->final_head = true;
                self->status = code;
            }
        }
        return size * n;
    }

    void reset_transfer() {
        final_head = false;
        status = 0;
        saw_location = false;
        retry_after.reset();
        body_bytes = 0;
        cut_off = false;
    }
};

WebhookClient::WebhookClient(WebhookOptions options) : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    auto& m = *impl_;
    m.easy = curl_easy_init();
    if (!m.easy) throw std::runtime_error("curl_easy_init failed");
    m.request_timeout = options.request_timeout;

    // Accept replaces curl's own default; the empty Expect stops curl from waiting
    // for "100 Continue" on larger bodies. No User-Agent is set, so none is sent.
    for (const char* h : {"Content-Type: application/json", "Accept: */*", "Expect:"}) {
        auto* next = curl_slist_append(m.headers, h);
        if (!next) throw std::runtime_error("curl_slist_append failed");
        m.headers = next;
    }

    // Upper-case spelling first, then lower case, each scheme's own variable before
    // ALL_PROXY. curl alone would ignore HTTP_PROXY.
    m.http_proxy = env_first({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
    m.https_proxy = env_first({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
    m.no_proxy = env_first({"NO_PROXY", "no_proxy"});

    CURL* e = m.easy;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // we run on our own thread
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m.headers);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // attempt() follows redirects itself, after follow_redirect() allowed each one.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::discard);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &m);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &m);
    if (m.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, m.no_proxy->c_str());
}

WebhookClient::~WebhookClient() {
    curl_easy_cleanup(impl_->easy);
    curl_slist_free_all(impl_->headers);
}

boost::system::result<void, std::string> WebhookClient::post(const std::string& url,
                                                              const std::string& json) {
    auto result = attempt(url, json);
    if (result.kind == AttemptResult::Kind::answered) return {};
    return std::move(result.failure);
}

AttemptResult WebhookClient::attempt(const std::string& url, const std::string& json,
                                     const std::vector<std::string>& extra_headers) {
    using Kind = AttemptResult::Kind;
    if (!usable_scheme(url)) return {Kind::unusable_address, 0, std::nullopt, "builder error"};

    auto& m = *impl_;
    CURL* e = m.easy;
    // This attempt's own header list: the usual headers, then `extra_headers`. Every
    // request of the attempt carries it; follow_redirect() keeps them on one origin.
    HeaderList headers;
    if (!extra_headers.empty()) {
        for (auto* h = m.headers; h; h = h->next) headers.append(h->data);
        for (const auto& h : extra_headers) headers.append(h.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list ? headers.list : m.headers);

    const auto result = [&]() -> AttemptResult {
        // The time limit covers the whole attempt, redirects included.
        const auto deadline = std::chrono::steady_clock::now() + m.request_timeout;
        std::string current = url;
        bool post = true;
        for (int redirects = 0;; ++redirects) {
            const auto failed = [&](Kind kind, std::string_view what) {
                return AttemptResult{kind, 0, std::nullopt,
                                     fmt::format("{} for url ({})", what, shown_url(current))};
            };
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return failed(Kind::transport_failed, "error sending request");

            const auto scheme = usable_scheme(current);
            const auto& proxy = scheme == "https" ? m.https_proxy : m.http_proxy;
            // nullptr gives curl its default back: no proxy variable of ours is set.
            curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : nullptr);
            curl_easy_setopt(e, CURLOPT_URL, current.c_str());
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
            if (post) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, json.data());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
            } else {
                curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            }
            m.reset_transfer();
            const CURLcode rc = curl_easy_perform(e);

            if (!m.final_head) return failed(Kind::transport_failed, "error sending request");
            // Any other answer counts as answered, even when its body then stalls,
            // breaks off or runs past the limit.
            if (!is_redirect_status(m.status) || !m.saw_location)
                return {Kind::answered, m.status, std::move(m.retry_after), {}};
            // A redirect answer is followed only once its body was read whole.
            if (m.cut_off) return failed(Kind::redirect_failed, "error following redirect");
            if (rc != CURLE_OK) return failed(Kind::transport_failed, "error sending request");
            char* location = nullptr;
            std::optional<Redirect> next;
            if (redirects < max_redirects && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
                location)
                next = follow_redirect(url, m.status, location);
            if (!next) return failed(Kind::redirect_failed, "error following redirect");
            current = std::move(next->url);
            post = post && next->same_request;
        }
    }();
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m.headers);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    return result;
}

std::vector<std::string> webhook_headers(const std::vector<SigningKey>& keys, const Message& message,
                                         std::int64_t timestamp) {
    std::vector<std::string> headers;
    headers.reserve(3);
    headers.push_back("webhook-id: " + message.id);
    headers.push_back("webhook-timestamp: " + std::to_string(timestamp));
    if (!keys.empty())
        headers.push_back("webhook-signature: " + sign_webhook(keys, message.id, timestamp, message.json));
    return headers;
}

namespace {

// The reason of a failed attempt, as the WARN line gives it.
std::string reason(const AttemptResult& r) {
    if (r.kind == AttemptResult::Kind::answered) return "answered " + std::to_string(r.status);
    return r.failure;
}

std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

template <class F, class... Args>
void call(const F& hook, Args&&... args) {
    if (hook) hook(std::forward<Args>(args)...);
}

// Runs `loop` on an io_context of the calling thread until it ends; an exception
// out of it is one ERROR line.
template <class Loop>
void run_loop(Loop loop) {
    net::io_context ioc(1);
    // The receive may wait on the channel with no handler queued here; keep run()
    // going until the loop itself has finished.
    auto work = net::make_work_guard(ioc);
    net::co_spawn(ioc, std::move(loop), [&work](std::exception_ptr e) {
        work.reset();
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::error(target, "webhook task ended: {}", ex.what());
        } catch (...) {
            log::error(target, "webhook task ended: {}", "unknown exception");
        }
    });
    ioc.run();
}

}  // namespace

WebhookTask::WebhookTask(WebhookSettings settings)
    : settings_(std::move(settings)), queue_(std::max<std::size_t>(1, settings_.queue_bound)) {}

WebhookTask::~WebhookTask() = default;

void WebhookTask::deliver_once(WebhookClient& client, const Message& message) {
    // Signed requests carry the Standard Webhooks headers; otherwise the request is
    // exactly what it always was.
    const bool identified = !settings_.secrets.empty();
    const auto timestamp = static_cast<std::int64_t>(common::unix_now());
    const auto result = client.attempt(
        settings_.url, message.json,
        identified ? webhook_headers(settings_.secrets, message, timestamp) : std::vector<std::string>{});
    // Single point where an attempt ends (retries off).
    call(settings_.hooks.attempt_ended, decide(result, 1, RetryPolicy{}, 0.0, timestamp).outcome);
    if (result.kind != AttemptResult::Kind::answered)
        log::warn(target, "webhook delivery failed: {}", result.failure);
}

void WebhookTask::run(Receiver receiver) {
    if (settings_.retry.max_retries == 0) {
        run_loop([](WebhookTask& self, Receiver receiver) -> net::awaitable<void> {
            WebhookClient client(self.settings_.options);
            for (;;) {
                auto item = co_await receiver.recv();
                if (auto* message = std::get_if<0>(&item)) {
                    if (*message) self.deliver_once(client, **message);
                } else if (auto* lag = std::get_if<broadcast::Lagged>(&item)) {
                    // The channel already dropped the oldest records; go on with the
                    // ones it still holds.
                    metrics::global().lagged(metrics::Receiver::webhook, lag->skipped);
                    log::warn(target, "webhook delivery fell behind: {} notifications skipped", lag->skipped);
                } else {
                    co_return;  // every sender is gone
                }
            }
        }(*this, std::move(receiver)));
        return;
    }

    // Retries on: this thread only moves records into the queue, which the worker
    // thread delivers from; so the channel never fills up behind a slow receiver.
    std::thread worker([this] {
        try {
            work();
        } catch (const std::exception& e) {
            log::error(target, "webhook task ended: {}", e.what());
        }
    });
    run_loop([](WebhookTask& self, Receiver receiver) -> net::awaitable<void> {
        for (;;) {
            auto item = co_await receiver.recv();
            if (auto* message = std::get_if<0>(&item)) {
                if (*message) self.enqueue(std::move(*message));
            } else if (auto* lag = std::get_if<broadcast::Lagged>(&item)) {
                metrics::global().lagged(metrics::Receiver::webhook, lag->skipped);
                log::warn(target, "webhook delivery fell behind: {} notifications skipped", lag->skipped);
            } else {
                co_return;
            }
        }
    }(*this, std::move(receiver)));
    close_intake();
    worker.join();
}

void WebhookTask::enqueue(std::shared_ptr<const Message> message) {
    std::optional<Delivery> dropped;
    std::uint64_t dropped_total = 0;
    std::size_t length = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        dropped = queue_.push(Delivery{std::move(message), next_seq_++, 0, Delivery::Clock::now()});
        if (dropped) dropped_total = ++dropped_;
        length = queue_.size();
    }
    changed_.notify_all();
    // Single point where the queue grows (or, full, stays as long).
    call(settings_.hooks.queue_length, length);
    if (dropped) warn_dropped(*dropped, dropped_total);
}

void WebhookTask::warn_dropped(const Delivery& dropped, std::uint64_t total) const {
    log::warn(target, "webhook delivery queue is full ({} waiting): dropped the oldest notification {}; {} dropped so far",
              queue_.bound(), dropped.message->id, total);
}

void WebhookTask::close_intake() {
    {
        std::lock_guard lock(mutex_);
        intake_closed_ = true;
    }
    changed_.notify_all();
}

void WebhookTask::stop() {
    if (settings_.retry.max_retries == 0) return;
    std::size_t abandoned = 0;
    bool in_flight = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        abandoned = queue_.clear();
        in_flight = in_flight_;
    }
    changed_.notify_all();
    if (abandoned > 0 || in_flight)
        log::warn(target, "stopping: {} webhook deliveries abandoned ({} waiting, {} in flight)",
                  abandoned + (in_flight ? 1 : 0), abandoned, in_flight ? 1 : 0);
    call(settings_.hooks.queue_length, std::size_t{0});
}

std::size_t WebhookTask::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void WebhookTask::work() {
    WebhookClient client(settings_.options);
    std::mt19937_64 random{std::random_device{}()};
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    const unsigned most = settings_.retry.max_retries + 1;

    for (;;) {
        Delivery d;
        std::size_t length = 0;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (stopping_) return;
                if (auto due = queue_.pop_due(Delivery::Clock::now())) {
                    d = std::move(*due);
                    break;
                }
                if (intake_closed_ && queue_.empty()) return;
                if (auto when = queue_.next_due()) changed_.wait_until(lock, *when);
                else changed_.wait(lock);
            }
            in_flight_ = true;
            length = queue_.size();
        }
        call(settings_.hooks.queue_length, length);

        ++d.attempts;
        const auto timestamp = static_cast<std::int64_t>(common::unix_now());
        const auto result =
            client.attempt(settings_.url, d.message->json, webhook_headers(settings_.secrets, *d.message, timestamp));
        const auto decision = decide(result, d.attempts, settings_.retry, jitter(random), timestamp);

        // Single point where an attempt ends, with its outcome.
        call(settings_.hooks.attempt_ended, decision.outcome);
        // The attempt's end and its requeueing are one step under the lock, before the
        // line that reports it: a stop sees the delivery either in flight (and it is
        // abandoned at stop) or waiting, never between the two.
        bool stopped = false;
        std::optional<Delivery> dropped;
        std::uint64_t dropped_total = 0;
        bool requeued = false;
        const auto id = d.message->id;
        const auto attempt = d.attempts;
        {
            std::lock_guard lock(mutex_);
            in_flight_ = false;
            stopped = stopping_;  // if so, stop() already counted this one
            if (!stopped && decision.outcome == Outcome::retry) {
                d.due = Delivery::Clock::now() + decision.delay;
                dropped = queue_.push(std::move(d));
                if (dropped) dropped_total = ++dropped_;
                requeued = true;
                length = queue_.size();
            }
        }
        switch (decision.outcome) {
            case Outcome::delivered:
                break;
            case Outcome::retry:
                if (stopped)
                    log::warn(target, "webhook delivery failed: {} ({}, attempt {} of {}; abandoned at stop)",
                              reason(result), id, attempt, most);
                else
                    log::warn(target, "webhook delivery failed: {} ({}, attempt {} of {}; next in {})",
                              reason(result), id, attempt, most, seconds_text(decision.delay));
                break;
            case Outcome::gave_up:
                log::warn(target, "webhook delivery failed: {} ({}, attempt {} of {}; giving up)", reason(result),
                          id, attempt, most);
                break;
            case Outcome::failed:
                log::warn(target, "webhook delivery failed: {} ({}, attempt {} of {}; not retried)", reason(result),
                          id, attempt, most);
                break;
        }

        if (stopped) return;
        if (requeued) {
            // Single points where a retry is scheduled and the queue grows.
            call(settings_.hooks.retry_scheduled, decision.delay);
            call(settings_.hooks.queue_length, length);
            if (dropped) warn_dropped(*dropped, dropped_total);
        }
    }
}

void run_webhook(std::string url, Receiver receiver, WebhookOptions options) {
    WebhookSettings settings;
    settings.url = std::move(url);
    settings.options = options;
    WebhookTask(std::move(settings)).run(std::move(receiver));
}

std::shared_ptr<WebhookTask> start_webhook_task(net::any_io_executor, WebhookSettings settings,
                                                Receiver receiver) {
    init_curl_once();
    auto task = std::make_shared<WebhookTask>(std::move(settings));
    std::thread([task, receiver = std::move(receiver)]() mutable { task->run(std::move(receiver)); }).detach();
    return task;
}

void start_webhook_task(net::any_io_executor ex, std::string url, Receiver receiver, WebhookOptions options) {
    WebhookSettings settings;
    settings.url = std::move(url);
    settings.options = options;
    start_webhook_task(std::move(ex), std::move(settings), std::move(receiver));
}

}  // namespace ostrand::notifications
