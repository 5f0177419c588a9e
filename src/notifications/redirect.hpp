#pragma once
// Which redirects a webhook delivery follows: the pure part of the libcurl client.
//
// A redirect is followed only to the webhook's own origin: the host of WEBHOOK_URL
// (spelled the same, case aside) and its port, where a missing port means the
// scheme's default (80, 443). http may turn into https on the same port, or from the
// default port 80 to the default 443; https never turns into http. So a receiver can
// move its endpoint around on its own server, but it can neither send the request, its
// body and signature headers to another host or port (such as the service's own
// /pay, or an internal address), nor have them sent in clear.

#include <optional>
#include <string>
#include <string_view>

namespace ostrand::notifications {

inline constexpr int max_redirects = 10;

// The answers that are redirects; another status, even with a Location, is final.
bool is_redirect_status(long status);

struct Redirect {
    std::string url;         // the next request's address
    bool same_request;       // 307, 308: the same method, body and headers; else a GET without body
};

// The next request after an answer `status` to a request of `webhook_url` whose
// Location resolved to `location` (absolute, as libcurl resolves it), or nullopt when
// it may not be followed: not a redirect status, not an absolute http(s) URL,
// another origin. The address keeps the user info of `webhook_url` when the
// Location gives none (the same origin's credentials) and loses any fragment.
std::optional<Redirect> follow_redirect(std::string_view webhook_url, long status, std::string_view location);

}  // namespace ostrand::notifications
