/*
 * Runs an HTTPS GET as a loop of single hops. Each hop parses the URL, finds the host's addresses,
 * keeps those that are public or exempt, and gives them to curl twice: as a pinned name and as the
 * list that Transfer::open_socket checks before a socket is made. curl's own redirect handling is
 * off, so a redirect only replaces the current URL and the new one goes through the same checks.
 * One deadline spans the loop, and Transfer carries what the callbacks saw back to the code that
 * picks the error.
 */
#include "lnurl/fetcher.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ostrand::lnurl {

namespace {

namespace ip = boost::asio::ip;

// Runs before a Fetcher can be used, as curl's global setup must precede its handles. If the
// lambda throws, the flag stays unset and the next Fetcher tries again.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    });
}

// Both sockaddr forms hold the address in network order, as bytes_type does, so the bytes are
// copied without swapping. Other families give nullopt, which resolve skips and open_socket
// refuses.
std::optional<ip::address> from_sockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &in->sin_addr, 4);
        return ip::address(ip::address_v4(b));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        return ip::address(ip::address_v6(b));
    }
    return std::nullopt;
}

// The addresses of a DNS name (blocking: the fetcher's thread).
std::vector<ip::address> resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<ip::address> out;
    // A failed lookup looks the same as a name without addresses: get_blocking reports both as
    // unresolvable.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
    for (auto* ai = list; ai; ai = ai->ai_next)
        if (auto a = from_sockaddr(ai->ai_addr); a && std::find(out.begin(), out.end(), *a) == out.end())
            out.push_back(*a);
    ::freeaddrinfo(list);
    return out;
}

// One hop's transfer state, reached from curl's callbacks.
struct Transfer {
    std::size_t max_body = 0;
    std::string body;
    // Set by write, because curl itself reports only a general write error when the callback stops
    // it.
    bool cut_off = false;
    // Not owned, and read by open_socket without a null test: it must be set before the transfer
    // and outlive it.
    const std::vector<ip::address>* approved = nullptr;
    bool refused_socket = false;

    // A body of exactly max_body bytes passes; the chunk that would go past it is dropped whole.
    // Returning anything but size * n makes curl abort.
    static std::size_t write(char* data, std::size_t size, std::size_t n, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        if (self->body.size() + size * n > self->max_body) {
            self->cut_off = true;
            return 0;  // curl stops the transfer
        }
        self->body.append(data, size * n);
        return size * n;
    }

    // The last word on where a connection goes: only to an address this hop checked.
    static curl_socket_t open_socket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const auto a = from_sockaddr(&address->addr);
        if (!a || std::find(self->approved->begin(), self->approved->end(), *a) == self->approved->end()) {
            self->refused_socket = true;
            return CURL_SOCKET_BAD;
        }
        // A failed socket() returns -1, which is CURL_SOCKET_BAD on POSIX, so curl sees the
        // failure without a further test.
        return ::socket(address->family, address->socktype, address->protocol);
    }
};

struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* resolve = nullptr;
    curl_slist* headers = nullptr;
    // The handle goes first, since it still refers to the lists until it is cleaned up. Null
    // pointers are accepted by all three calls, so a partly filled Easy can be destroyed.
    ~Easy() {
        curl_easy_cleanup(h);
        curl_slist_free_all(resolve);
        curl_slist_free_all(headers);
    }
};

// Other 3xx answers, such as 304, are handed to the caller as ordinary results.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Fetcher::Fetcher(FetchOptions options, std::size_t threads) : options_(std::move(options)), pool_(threads) {
    init_curl_once();
}

Fetcher::~Fetcher() {
    // stop() has to come first: join() alone would wait for the queued gets as well.
    pool_.stop();
    pool_.join();
}

// Reads only options_ and its own locals, so several pool threads can run it at once. A 404 or 500
// is still a Fetched: judging the status is left to the caller.
FetchResult Fetcher::get_blocking(const std::string& url) const {
    // Shared by all hops: if the first takes 4 of 10 seconds, the next has 6 left.
    const auto deadline = std::chrono::steady_clock::now() + options_.total_timeout;
    std::string current = url;
    for (int hop = 0;; ++hop) {
        const bool redirected = hop > 0;
        auto fail = [&](FetchErrc code, std::string reason) {
            return FetchError{code, redirected, std::move(reason)};
        };
        // parsed is a view into current, so current must not change until this hop is done with
        // it.
        auto parsed = boost::urls::parse_absolute_uri(current);
        if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || parsed->encoded_host().empty() ||
            current.find('\0') != std::string::npos)
            return fail(FetchErrc::not_https, redirected ? "the LNURL service redirected to a URL that is not https://"
                                                         : "only https:// LNURL services are used");
        const std::string host(parsed->encoded_host());
        const std::uint16_t port = parsed->has_port() ? parsed->port_number() : 443;
        // An empty port ("host:") or one above 65535 also reads as 0 and is refused here.
        if (parsed->has_port() && port == 0) return fail(FetchErrc::not_https, "the LNURL service's port is not usable");

        std::vector<ip::address> found;
        const auto kind = parsed->host_type();
        // A literal needs no DNS. host_address() drops the brackets of an IPv6 literal, which
        // make_address would not accept.
        if (kind == boost::urls::host_type::ipv4 || kind == boost::urls::host_type::ipv6) {
            boost::system::error_code ec;
            const auto literal = ip::make_address(std::string(parsed->host_address()), ec);
            if (!ec) found.push_back(literal);
        } else if (kind == boost::urls::host_type::name) {
            found = resolve(std::string(parsed->host_address()));
            if (found.empty()) return fail(FetchErrc::unresolvable, fmt::format("{}: the host name has no address", host));
        }
        if (found.empty()) return fail(FetchErrc::not_https, "the LNURL service's host is not usable");
        std::vector<ip::address> approved;
        const bool exempt = options_.allow_private.allows(host, port);
        // Addresses are judged one by one: a name with both a public and a private address stays
        // usable, but only through the public one.
        for (const auto& a : found)
            if (exempt || !is_private(a)) approved.push_back(a);
        if (approved.empty())
            return fail(FetchErrc::private_destination,
                        fmt::format("{}: a private, loopback or link-local address is not fetched", host));

        // Measured after the lookup, so time spent in DNS counts. Zero must not reach curl, which
        // takes a timeout of 0 as no limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(FetchErrc::timed_out, fmt::format("{}: no answer in time", host));

        // A new handle for each hop, so no open connection from the hop before can be reused past
        // open_socket.
        Easy easy;
        if (!easy.h) throw std::runtime_error("curl_easy_init failed");
        CURL* e = easy.h;
        Transfer t;
        t.max_body = options_.max_body_bytes;
        t.approved = &approved;
        char error_text[CURL_ERROR_SIZE] = {};
        if (kind == boost::urls::host_type::name) {
            // Pins the name to the checked addresses: curl does not ask DNS again.
            std::string pinned = fmt::format("{}:{}:", parsed->host_address(), port);
            for (std::size_t i = 0; i < approved.size(); ++i) {
                if (i) pinned += ',';
                pinned += approved[i].is_v6() ? "[" + approved[i].to_string() + "]" : approved[i].to_string();
            }
            easy.resolve = curl_slist_append(nullptr, pinned.c_str());
            curl_easy_setopt(e, CURLOPT_RESOLVE, easy.resolve);
        }
        easy.headers = curl_slist_append(nullptr, "Accept: application/json");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, easy.headers);
        curl_easy_setopt(e, CURLOPT_URL, current.c_str());
        // Keeps curl from using signals for timeouts, which does not work with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        // Followed by curl, a redirect would skip the checks at the top of the loop.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");  // never through a proxy: it would resolve the name itself
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min(left, options_.connect_timeout).count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // Ends the transfer early when the server announces a larger size; Transfer::write counts
        // what really arrives.
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
        const CURLcode rc = curl_easy_perform(e);

        // Tested before the general failure below, where a body cut off by write would otherwise
        // end up as unreachable.
        if (t.cut_off || rc == CURLE_FILESIZE_EXCEEDED)
            return fail(FetchErrc::too_large, fmt::format("{}: the answer is larger than {} bytes", host,
                                                          options_.max_body_bytes));
        if (rc == CURLE_OPERATION_TIMEDOUT) return fail(FetchErrc::timed_out, fmt::format("{}: no answer in time", host));
        // A refused socket alone is not a failure: curl may have connected to another address that
        // was approved.
        if (t.refused_socket && rc != CURLE_OK)
            return fail(FetchErrc::private_destination, fmt::format("{}: a connection to an unchecked address", host));
        if (rc != CURLE_OK)
            return fail(FetchErrc::unreachable,
                        fmt::format("{}: {}", host, error_text[0] ? error_text : curl_easy_strerror(rc)));
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        // curl gives the target as an absolute URL, with a relative Location already resolved.
        // Without a Location the pointer stays null and the 3xx answer is returned as it is.
        if (is_redirect(status) && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            // hop equals the redirects already followed. With a limit of 5, hops 0 to 5 may send
            // requests, and a redirect from hop 5 fails.
            if (hop >= options_.max_redirects)
                return fail(FetchErrc::too_many_redirects, fmt::format("{}: more than {} redirects", host,
                                                                       options_.max_redirects));
            // Copies the text, which belongs to the handle that is destroyed at the end of this
            // round.
            current = location;
            continue;
        }
        return Fetched{status, std::move(t.body)};
    }
}

}  // namespace ostrand::lnurl
