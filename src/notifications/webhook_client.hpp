#pragma once
// The webhook's HTTP client: one blocking POST at a time on libcurl, redirects
// followed only within the webhook's own origin, reply bodies read and dropped.

#include "notifications/retry.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrand::notifications {

// A receiver's reply body is read and thrown away up to this many bytes, enough for
// any acknowledgement; past it the transfer stops and the connection is dropped.
// The status already received decides the delivery's outcome.
inline constexpr std::size_t max_reply_body_bytes = 64 * 1024;

// The proxies the webhook's requests go through: HTTP_PROXY / HTTPS_PROXY (or the
// lower-case spellings, or ALL_PROXY) by the address's scheme, and NO_PROXY's
// hosts bypass them. Unset: direct.
struct WebhookProxies {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> no_proxy;

    // A variable's value, nullopt when not set (the configuration's reader).
    using Lookup = std::function<std::optional<std::string>(const char* name)>;
    // Upper-case spelling first, then lower case, each scheme's own variable before
    // ALL_PROXY; an empty value counts as not set.
    static WebhookProxies from(const Lookup& lookup);
};

struct WebhookOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{30'000};  // whole attempt, redirects included
    WebhookProxies proxies;
};

// A blocking HTTP/1.1 client on libcurl. One easy handle for its whole life, so
// connections to the webhook host are pooled and reused (idle ones dropped after
// 90 s). One thread at a time.
class WebhookClient {
public:
    explicit WebhookClient(WebhookOptions options = {});
    ~WebhookClient();
    WebhookClient(const WebhookClient&) = delete;
    WebhookClient& operator=(const WebhookClient&) = delete;

    // POSTs `json` to `url` (interpreted anew on every call), with `extra_headers`
    // ("Name: value") after the usual ones, following up to max_redirects redirects
    // that follow_redirect() allows (the same origin only; 307 and 308 repeat the
    // request whole, the others turn it into a GET). answered when a final response
    // head arrived, whatever its status and however long its body (its status and
    // Retry-After come along); otherwise the failure and its description, which shows
    // the address as shown_url() does: "builder error" (unusable address; nothing was
    // sent), "error sending request for url (...)" or "error following redirect for
    // url (...)" (a redirect to another origin or scheme, the eleventh redirect, or a
    // redirect answer whose body runs past max_reply_body_bytes: none is followed).
    AttemptResult attempt(const std::string& url, const std::string& json,
                          const std::vector<std::string>& extra_headers = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrand::notifications
