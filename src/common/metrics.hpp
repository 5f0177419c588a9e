#pragma once
// The service's metrics: fixed tables of atomic counters, indexed by small enums and
// relay numbers, that each module counts into as things happen (relaxed ordering: no
// lock, no allocation, no lookup by name), and the Prometheus text exposition (format
// 0.0.4) that a scrape renders from them. Pure: no I/O, no Asio.
//
//   metrics::global().http_request(metrics::Route::balance, metrics::Method::get, 200);
//   std::string text = metrics::render(metrics::global(), {.version = "0.1.0"});
//
// Label values are bounded: route patterns (never raw paths), method and status from
// fixed lists, the relay URLs of the connection URI without their secrets.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrand::metrics {

// ---------------------------------------------------------------- label values

// The main port's routes by pattern; `unmatched` for a path no route has (and for a
// request refused before routing).
enum class Route : std::uint8_t {
    info, balance, pay, invoice_create, invoice_get, transactions, events, unmatched,
};
inline constexpr std::size_t route_count = 8;
std::string_view label(Route r);  // "/info", ..., "/invoice/{payment_hash}", "unmatched"
// "/invoice/{payment_hash}" -> invoice_get; a pattern that is not one of the service's
// routes -> unmatched.
Route route_from_pattern(std::string_view pattern);

enum class Method : std::uint8_t { get, head, post, options, other };
inline constexpr std::size_t method_count = 5;
std::string_view label(Method m);  // "GET", "HEAD", "POST", "OPTIONS", "other"
Method method_from(std::string_view name);  // exact, upper case; anything else: other

// Statuses the server answers with; any other counts under "other".
inline constexpr std::array<unsigned, 15> known_statuses = {200, 204, 400, 401, 403, 404, 405, 408,
                                                            413, 415, 422, 431, 500, 501, 503};
inline constexpr std::size_t status_count = known_statuses.size() + 1;
std::size_t status_index(unsigned status);  // known_statuses.size() for "other"

enum class NotificationType : std::uint8_t { payment_received, payment_sent, hold_invoice_accepted };
inline constexpr std::size_t notification_type_count = 3;
std::string_view label(NotificationType t);

// Who receives notifications from the broadcast channel.
enum class Receiver : std::uint8_t { event_stream, webhook };
inline constexpr std::size_t receiver_count = 2;
std::string_view label(Receiver r);

// One webhook request: delivered (2xx), failed (no answer, a time-out, or a status worth
// another attempt: 408, 429, 5xx), rejected (an answer or address another attempt would
// not mend).
enum class WebhookOutcome : std::uint8_t { delivered, rejected, failed };
inline constexpr std::size_t webhook_outcome_count = 3;
std::string_view label(WebhookOutcome o);

// ---------------------------------------------------------------- histograms

// Upper bounds (seconds) of the duration histograms' buckets; +Inf follows.
inline constexpr std::array<double, 14> duration_buckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

class Histogram {
public:
    static constexpr std::size_t buckets = duration_buckets.size() + 1;  // +Inf last
    void observe(std::chrono::nanoseconds elapsed);

    struct Snapshot {
        std::array<std::uint64_t, buckets> counts{};  // per bucket, not cumulative
        std::uint64_t sum_ns = 0;
        std::uint64_t count() const;
    };
    Snapshot read() const;

private:
    std::array<std::atomic<std::uint64_t>, buckets> counts_{};
    std::atomic<std::uint64_t> sum_ns_{0};
};

// ---------------------------------------------------------------- the registry

// What the process reports about itself (from /proc); each absent figure is left out.
struct ProcessStats {
    std::optional<double> cpu_seconds;
    std::optional<std::uint64_t> resident_memory_bytes;
    std::optional<std::uint64_t> virtual_memory_bytes;
    std::optional<std::uint64_t> open_fds;
    std::optional<std::uint64_t> max_fds;
    std::optional<double> start_time_seconds;
};

struct Context {
    std::string_view version;  // ostrand_build_info{version=...}
    ProcessStats process;
};


class TextWriter;

// A module's own metrics: its counters, and the families it renders from them. The
// module that counts owns the label vocabulary (routes, NIP-47 methods, outcomes);
// this file knows none of them. A source is added to the registry once, by the
// composition root, and outlives it.
class Source {
public:
    virtual void render(TextWriter& out) const = 0;

protected:
    ~Source() = default;
};

class Registry {
public:
    Registry() = default;

    // Sources are rendered in the order added, before the process's own families.
    void add(const Source& source);
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // HTTP (the main port).
    void connection_opened() { add(open_connections_, 1); }
    void connection_closed() { add(open_connections_, -1); }
    void stream_opened() { add(open_streams_, 1); }
    void stream_closed() { add(open_streams_, -1); }
    void body_refused() { inc(body_refusals_); }                // 503: body memory full
    void idle_connection_closed() { inc(idle_closed_); }       // to make room at the cap
    void http_request(Route route, Method method, unsigned status) {
        inc(requests_[index(route)][index(method)][status_index(status)]);
    }
    void http_duration(Route route, std::chrono::nanoseconds elapsed) {
        http_durations_[index(route)].observe(elapsed);
    }

    // Notifications.
    void notification_received(NotificationType type) { inc(received_[index(type)]); }
    void notification_relayed() { inc(relayed_); }          // into the channel, someone listening
    void notification_streamed() { inc(streamed_); }        // written to one event stream
    void lagged(Receiver receiver, std::uint64_t skipped) {
        inc(lags_[index(receiver)]);
        skipped_[index(receiver)].fetch_add(skipped, std::memory_order_relaxed);
    }

    // Webhook.
    void webhook_attempt(WebhookOutcome outcome) { inc(webhook_attempts_[index(outcome)]); }
    // Hooks for the delivery queue and its retries.
    void webhook_retry() { inc(webhook_retries_); }
    void set_webhook_queue_length(std::uint64_t n) { webhook_queue_.store(n, std::memory_order_relaxed); }

private:
    friend std::string render(const Registry&, const Context&);

    mutable std::mutex sources_mutex_;
    std::vector<const Source*> sources_;

    template <class E>
    static constexpr std::size_t index(E e) { return static_cast<std::size_t>(e); }
    static void inc(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
    static void add(std::atomic<std::int64_t>& g, std::int64_t d) { g.fetch_add(d, std::memory_order_relaxed); }

    std::atomic<std::int64_t> open_connections_{0};
    std::atomic<std::int64_t> open_streams_{0};
    std::atomic<std::uint64_t> body_refusals_{0};
    std::atomic<std::uint64_t> idle_closed_{0};
    std::array<std::array<std::array<std::atomic<std::uint64_t>, status_count>, method_count>, route_count>
        requests_{};
    std::array<Histogram, route_count> http_durations_{};

    std::array<std::atomic<std::uint64_t>, notification_type_count> received_{};
    std::atomic<std::uint64_t> relayed_{0};
    std::atomic<std::uint64_t> streamed_{0};
    std::array<std::atomic<std::uint64_t>, receiver_count> lags_{};
    std::array<std::atomic<std::uint64_t>, receiver_count> skipped_{};

    std::array<std::atomic<std::uint64_t>, webhook_outcome_count> webhook_attempts_{};
    std::atomic<std::uint64_t> webhook_retries_{0};
    std::atomic<std::uint64_t> webhook_queue_{0};
};

// The process's registry.
Registry& global();

// ---------------------------------------------------------------- exposition

// Content-Type of the exposition.
inline constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

// The whole exposition: each family's HELP and TYPE, then its samples; families
// without a sample are left out. Series with many label combinations (requests by
// route, method and status; wallet requests) show those that have counted at least
// once; small fixed sets (drop reasons, notification types, webhook outcomes) show
// every value.
std::string render(const Registry& registry, const Context& context);

// The text format's pieces, for render() and its tests.
class TextWriter {
public:
    enum class Type { counter, gauge, histogram };
    using Label = std::pair<std::string_view, std::string_view>;

    explicit TextWriter(std::string& out) : out_(out) {}

    // Starts a family; its HELP and TYPE lines are written with its first sample.
    void family(std::string_view name, std::string_view help, Type type);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
    void sample_double(std::string_view name, std::initializer_list<Label> labels, double value);
    // name_bucket (cumulative, le from `bounds` then "+Inf"), name_sum, name_count.
    // `counts` has one entry per bound plus +Inf, not cumulative.
    void histogram(std::string_view name, std::initializer_list<Label> labels,
                   const double* bounds, std::size_t bound_count, const std::uint64_t* counts,
                   double sum);

    static void append_escaped_label(std::string& out, std::string_view value);  // \\ \" \n
    static void append_escaped_help(std::string& out, std::string_view text);    // \\ \n
    static void append_double(std::string& out, double value);  // shortest; +Inf -Inf NaN

private:
    void header();
    void begin_sample(std::string_view name, std::initializer_list<Label> labels,
                      const Label* extra = nullptr);

    std::string& out_;
    std::string_view name_;
    std::string_view help_;
    Type type_ = Type::counter;
    bool header_written_ = true;
};

}  // namespace ostrand::metrics
