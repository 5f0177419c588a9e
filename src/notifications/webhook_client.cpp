#include "notifications/webhook_client.hpp"
#include "common/text.hpp"

#include "common/redact.hpp"
#include "notifications/redirect.hpp"

#include <boost/beast/core/string.hpp>

#include <curl/curl.h>

#include <fmt/format.h>

#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace ostrand::notifications {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("curl_global_init failed");
    });
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && boost::beast::iequals(text.substr(0, prefix.size()), prefix);
}

// A header line's value without its blanks and the line end libcurl leaves on it.
std::string_view trim_header_value(std::string_view v) { return common::trim(v, " \t\r\n"); }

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

// The first set, non-empty variable of `names`.
std::optional<std::string> first_set(const WebhookProxies::Lookup& lookup, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (auto v = lookup(name); v && !v->empty()) return v;
    return std::nullopt;
}

}  // namespace

WebhookProxies WebhookProxies::from(const Lookup& lookup) {
    // Upper-case spelling first, then lower case, each scheme's own variable before
    // ALL_PROXY. curl alone would ignore HTTP_PROXY.
    return {
        .http = first_set(lookup, {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}),
        .https = first_set(lookup, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}),
        .no_proxy = first_set(lookup, {"NO_PROXY", "no_proxy"}),
    };
}

struct WebhookClient::Impl {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::chrono::milliseconds request_timeout{0};
    WebhookProxies proxies;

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

    m.proxies = std::move(options.proxies);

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
    if (m.proxies.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, m.proxies.no_proxy->c_str());
}

WebhookClient::~WebhookClient() {
    curl_easy_cleanup(impl_->easy);
    curl_slist_free_all(impl_->headers);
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
            const auto& proxy = scheme == "https" ? m.proxies.https : m.proxies.http;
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

}  // namespace ostrand::notifications
