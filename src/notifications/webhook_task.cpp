#include "notifications/webhook_task.hpp"

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/redact.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <mutex>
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
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

bool is_redirect_status(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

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
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::optional<std::string> no_proxy;

    // State of the transfer in progress, written by the callbacks.
    bool saw_location = false;
    bool final_head = false;  // a response head that curl will not follow has arrived
    std::string last_answered;  // the address that sent the latest response head
    std::size_t body_bytes = 0;  // of the final answer's body
    bool cut_off = false;        // a body ran past max_reply_body_bytes

    // Bodies are read only to keep the connection reusable. Returning less than
    // was handed over makes curl stop the transfer and drop the connection.
    static std::size_t discard(char*, std::size_t size, std::size_t n, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        self->body_bytes += size * n;
        if (self->body_bytes <= max_reply_body_bytes) return size * n;
        self->cut_off = true;
        return 0;
    }

    // curl reads the body of a redirect answer itself, without handing it to
    // discard(); its byte count shows here. `now` counts the current answer only.
    static int on_progress(void* self_ptr, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
        if (now <= static_cast<curl_off_t>(max_reply_body_bytes)) return 0;
        static_cast<Impl*>(self_ptr)->cut_off = true;
        return 1;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        std::string_view line(data, size * n);
        if (iequals_prefix(line, "http/")) {
            self->saw_location = false;
        } else if (iequals_prefix(line, "location:")) {
            self->saw_location = true;
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            char* url = nullptr;
            if (curl_easy_getinfo(self->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
                self->last_answered = url;
            if (code >= 200 && !(is_redirect_status(code) && self->saw_location))
                self->final_head = true;
        }
        return size * n;
    }
};

WebhookClient::WebhookClient(WebhookOptions options) : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    auto& m = *impl_;
    m.easy = curl_easy_init();
    if (!m.easy) throw std::runtime_error("curl_easy_init failed");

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
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::discard);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &m);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &m);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &m);
    if (m.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, m.no_proxy->c_str());
}

WebhookClient::~WebhookClient() {
    curl_easy_cleanup(impl_->easy);
    curl_slist_free_all(impl_->headers);
}

std::optional<std::string> WebhookClient::post(const std::string& url, const std::string& json) {
    auto scheme = usable_scheme(url);
    if (!scheme) return "builder error";

    auto& m = *impl_;
    CURL* e = m.easy;
    const auto& proxy = *scheme == "https" ? m.https_proxy : m.http_proxy;
    // nullptr gives curl its default back: no proxy variable of ours is set.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : nullptr);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, json.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));

    m.saw_location = false;
    m.final_head = false;
    m.last_answered.clear();
    m.body_bytes = 0;
    m.cut_off = false;
    const CURLcode rc = curl_easy_perform(e);
    // Any answer counts as delivered, even when its body then stalls, breaks off
    // or runs past the limit.
    if (rc == CURLE_OK || m.final_head) return std::nullopt;

    // The address itself was checked above, so after a redirect answer these two
    // come from its Location header.
    const bool bad_location = !m.last_answered.empty() &&
                              (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT);
    // Only a redirect answer's body can be cut off without a final head.
    if (rc == CURLE_TOO_MANY_REDIRECTS || bad_location || m.cut_off) {
        // Named after the address whose redirect could not be followed.
        return "error following redirect for url (" +
               redact_url_password(m.last_answered.empty() ? url : m.last_answered) + ")";
    }

    // Named after the address that was being requested: the configured one, or the
    // redirect target that failed.
    long redirects = 0;
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects == 0 || curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
        !effective)
        return "error sending request for url (" + redact_url_password(url) + ")";
    return "error sending request for url (" + redact_url_password(effective) + ")";
}

void run_webhook(std::string url, Receiver receiver, WebhookOptions options) {
    net::io_context ioc(1);
    // The receive may wait on the channel with no handler queued here; keep run()
    // going until the loop itself has finished.
    auto work = net::make_work_guard(ioc);

    auto loop = [](std::string url, Receiver receiver,
                   WebhookOptions options) -> net::awaitable<void> {
        WebhookClient client(options);
        for (;;) {
            auto item = co_await receiver.recv();
            if (auto* message = std::get_if<0>(&item)) {
                if (!*message) continue;
                auto failure = client.post(url, (*message)->json);
                metrics::global().webhook_attempt(failure ? metrics::WebhookOutcome::failed
                                                          : metrics::WebhookOutcome::delivered);
                if (failure) log::warn(target, "webhook delivery failed: {}", *failure);
            } else if (auto* lag = std::get_if<broadcast::Lagged>(&item)) {
                metrics::global().lagged(metrics::Receiver::webhook, lag->skipped);
                // The channel already dropped the oldest records; go on with the
                // ones it still holds.
                log::warn(target, "webhook delivery fell behind: {} notifications skipped",
                          lag->skipped);
            } else {
                co_return;  // every sender is gone
            }
        }
    };

    net::co_spawn(ioc, loop(std::move(url), std::move(receiver), options),
                  [&work](std::exception_ptr e) {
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

void start_webhook_task(net::any_io_executor, std::string url, Receiver receiver,
                        WebhookOptions options) {
    init_curl_once();
    std::thread(run_webhook, std::move(url), std::move(receiver), options).detach();
}

}  // namespace ostrand::notifications
