#pragma once
// Webhook delivery: every record that reaches the task's receiver is posted to the
// webhook address as its JSON text, one request at a time, best effort.

#include "notifications/payload.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace ostrand::notifications {

// A receiver's reply body is read and thrown away up to this many bytes, enough for
// any acknowledgement; past it the transfer stops and the connection is dropped.
// The status already received decides the delivery's outcome.
inline constexpr std::size_t max_reply_body_bytes = 64 * 1024;

struct WebhookOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{30'000};  // whole request, redirects included
};

// A blocking HTTP/1.1 client on libcurl. One easy handle for its whole life, so
// connections to the webhook host are pooled and reused (idle ones dropped after
// 90 s). Proxy variables are read once, at construction. One thread at a time.
class WebhookClient {
public:
    explicit WebhookClient(WebhookOptions options = {});
    ~WebhookClient();
    WebhookClient(const WebhookClient&) = delete;
    WebhookClient& operator=(const WebhookClient&) = delete;

    // POSTs `json` to `url` (interpreted anew on every call). nullopt when a
    // response head arrived, whatever its status and however long its body;
    // otherwise the failure's description: "builder error" (unusable address;
    // nothing was sent), "error sending request for url (...)" or "error following
    // redirect for url (...)" (also a redirect answer whose body runs past
    // max_reply_body_bytes: it is not followed).
    std::optional<std::string> post(const std::string& url, const std::string& json);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Delivers until the channel ends, on the calling thread (it blocks while a request
// is in flight). Takes the next item only after the previous request completed, so
// a backlog stays in the channel, where lag is decided. A failed delivery and a
// lag notice each give one WARN line; neither ends the loop.
void run_webhook(std::string url, Receiver receiver, WebhookOptions options = {});

// Starts run_webhook on a dedicated thread of its own, so blocking requests never
// hold one of the runtime's threads; `ex` is not used for deliveries. The thread is
// detached: at process end a request in flight is abandoned.
void start_webhook_task(boost::asio::any_io_executor ex, std::string url, Receiver receiver,
                        WebhookOptions options = {});

}  // namespace ostrand::notifications
