#include "common/metrics.hpp"


#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace ostrand::metrics {

namespace {

constexpr std::string_view route_labels[route_count] = {
    "/info", "/balance", "/pay", "/invoice", "/invoice/{payment_hash}", "/transactions", "/events",
    "unmatched",
};

constexpr std::string_view method_labels[method_count] = {"GET", "HEAD", "POST", "OPTIONS", "other"};

constexpr std::string_view status_labels[status_count] = {
    "200", "204", "400", "401", "403", "404", "405", "408",
    "413", "415", "422", "431", "500", "501", "503", "other",
};
static_assert(std::size(status_labels) == known_statuses.size() + 1);

constexpr std::string_view notification_type_labels[notification_type_count] = {
    "payment_received", "payment_sent", "hold_invoice_accepted"};

constexpr std::string_view receiver_labels[receiver_count] = {"event_stream", "webhook"};

constexpr std::string_view webhook_outcome_labels[webhook_outcome_count] = {"delivered", "rejected",
                                                                           "failed"};

template <class E, std::size_t N>
std::string_view pick(const std::string_view (&table)[N], E e) {
    const auto i = static_cast<std::size_t>(e);
    return i < N ? table[i] : std::string_view{};
}

// The buckets' upper bounds in nanoseconds, so that an observation is placed with
// integer comparisons.
constexpr auto bounds_ns = [] {
    std::array<std::uint64_t, duration_buckets.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint64_t>(duration_buckets[i] * 1e9 + 0.5);
    return out;
}();

std::uint64_t load(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

std::string_view label(Route r) { return pick(route_labels, r); }
std::string_view label(Method m) { return pick(method_labels, m); }
std::string_view label(NotificationType t) { return pick(notification_type_labels, t); }
std::string_view label(Receiver r) { return pick(receiver_labels, r); }
std::string_view label(WebhookOutcome o) { return pick(webhook_outcome_labels, o); }

Route route_from_pattern(std::string_view pattern) {
    // "/invoice" is the POST route, "/invoice/{payment_hash}" the GET one.
    for (std::size_t i = 0; i + 1 < route_count; ++i)
        if (route_labels[i] == pattern) return static_cast<Route>(i);
    return Route::unmatched;
}

Method method_from(std::string_view name) {
    for (std::size_t i = 0; i + 1 < method_count; ++i)
        if (method_labels[i] == name) return static_cast<Method>(i);
    return Method::other;
}

std::size_t status_index(unsigned status) {
    for (std::size_t i = 0; i < known_statuses.size(); ++i)
        if (known_statuses[i] == status) return i;
    return known_statuses.size();
}

// ---------------------------------------------------------------- Histogram

void Histogram::observe(std::chrono::nanoseconds elapsed) {
    const auto ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    std::size_t i = 0;
    while (i < bounds_ns.size() && ns > bounds_ns[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::read() const {
    Snapshot s;
    for (std::size_t i = 0; i < buckets; ++i) s.counts[i] = load(counts_[i]);
    s.sum_ns = load(sum_ns_);
    return s;
}

std::uint64_t Histogram::Snapshot::count() const {
    std::uint64_t n = 0;
    for (auto c : counts) n += c;
    return n;
}

// ---------------------------------------------------------------- Registry

void Registry::add(const Source& source) {
    std::lock_guard lock(sources_mutex_);
    sources_.push_back(&source);
}

Registry& global() {
    // Never destroyed: detached threads may still count while the process exits.
    static Registry* registry = new Registry;
    return *registry;
}

// ---------------------------------------------------------------- TextWriter

void TextWriter::append_escaped_label(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

void TextWriter::append_escaped_help(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

void TextWriter::append_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

void TextWriter::family(std::string_view name, std::string_view help, Type type) {
    name_ = name;
    help_ = help;
    type_ = type;
    header_written_ = false;
}

void TextWriter::header() {
    if (header_written_) return;
    header_written_ = true;
    out_ += "# HELP ";
    out_ += name_;
    out_ += ' ';
    append_escaped_help(out_, help_);
    out_ += "\n# TYPE ";
    out_ += name_;
    switch (type_) {
        case Type::counter: out_ += " counter\n"; break;
        case Type::gauge: out_ += " gauge\n"; break;
        case Type::histogram: out_ += " histogram\n"; break;
    }
}

void TextWriter::begin_sample(std::string_view name, std::initializer_list<Label> labels,
                              const Label* extra) {
    header();
    out_ += name;
    if (labels.size() == 0 && !extra) {
        out_ += ' ';
        return;
    }
    out_ += '{';
    bool first = true;
    auto put = [&](const Label& l) {
        if (!first) out_ += ',';
        first = false;
        out_ += l.first;
        out_ += "=\"";
        append_escaped_label(out_, l.second);
        out_ += '"';
    };
    for (const auto& l : labels) put(l);
    if (extra) put(*extra);
    out_ += "} ";
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
    begin_sample(name, labels);
    fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::int64_t value) {
    begin_sample(name, labels);
    fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void TextWriter::sample_double(std::string_view name, std::initializer_list<Label> labels,
                               double value) {
    begin_sample(name, labels);
    append_double(out_, value);
    out_ += '\n';
}

void TextWriter::histogram(std::string_view name, std::initializer_list<Label> labels,
                           const double* bounds, std::size_t bound_count,
                           const std::uint64_t* counts, double sum) {
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    std::string le;
    for (std::size_t i = 0; i <= bound_count; ++i) {
        cumulative += counts[i];
        le.clear();
        if (i < bound_count)
            append_double(le, bounds[i]);
        else
            le = "+Inf";
        const Label extra{"le", le};
        begin_sample(bucket, labels, &extra);
        fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
    }
    begin_sample(std::string(name) + "_sum", labels);
    append_double(out_, sum);
    out_ += '\n';
    begin_sample(std::string(name) + "_count", labels);
    fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
}

// ---------------------------------------------------------------- render

std::string render(const Registry& r, const Context& context) {
    using Type = TextWriter::Type;
    std::string out;
    out.reserve(16 * 1024);
    TextWriter w(out);

    auto histogram = [&](std::string_view name, std::initializer_list<TextWriter::Label> labels,
                         const Histogram& h) {
        const auto s = h.read();
        if (s.count() == 0) return;
        w.histogram(name, labels, duration_buckets.data(), duration_buckets.size(), s.counts.data(),
                    static_cast<double>(s.sum_ns) / 1e9);
    };

    // HTTP
    w.family("ostrand_http_requests_total",
             "HTTP requests answered on the main port, by route pattern, method and status.",
             Type::counter);
    for (std::size_t route = 0; route < route_count; ++route)
        for (std::size_t method = 0; method < method_count; ++method)
            for (std::size_t status = 0; status < status_count; ++status)
                if (auto v = load(r.requests_[route][method][status]))
                    w.sample("ostrand_http_requests_total",
                             {{"route", route_labels[route]},
                              {"method", method_labels[method]},
                              {"status", status_labels[status]}},
                             v);
    w.family("ostrand_http_request_duration_seconds",
             "Time from a request's head to its reply, by route pattern (event streams are counted, "
             "not timed).",
             Type::histogram);
    for (std::size_t route = 0; route < route_count; ++route)
        histogram("ostrand_http_request_duration_seconds", {{"route", route_labels[route]}},
                  r.http_durations_[route]);
    w.family("ostrand_http_open_connections", "Open HTTP connections on the main port.", Type::gauge);
    w.sample("ostrand_http_open_connections", {},
             static_cast<std::int64_t>(r.open_connections_.load(std::memory_order_relaxed)));
    w.family("ostrand_http_open_event_streams", "Open GET /events streams.", Type::gauge);
    w.sample("ostrand_http_open_event_streams", {},
             static_cast<std::int64_t>(r.open_streams_.load(std::memory_order_relaxed)));
    // Shown once they have counted, so a server that never needed them reports as before.
    if (auto v = load(r.body_refusals_)) {
        w.family("ostrand_http_body_refusals_total",
                 "Requests answered 503 because request bodies held all the memory allowed them.",
                 Type::counter);
        w.sample("ostrand_http_body_refusals_total", {}, v);
    }
    if (auto v = load(r.idle_closed_)) {
        w.family("ostrand_http_idle_closed_total",
                 "Idle connections closed at the connection cap to make room for a new one.",
                 Type::counter);
        w.sample("ostrand_http_idle_closed_total", {}, v);
    }

    // The modules' own sources stand where their families stood in the one-piece
    // exposition, so the text reads the same.
    {
        std::lock_guard lock(r.sources_mutex_);
        for (const Source* source : r.sources_) source->render(w);
    }

    // Notifications
    w.family("ostrand_notifications_received_total", "Wallet notifications received, by type.",
             Type::counter);
    for (std::size_t t = 0; t < notification_type_count; ++t)
        w.sample("ostrand_notifications_received_total", {{"type", notification_type_labels[t]}},
                 load(r.received_[t]));
    w.family("ostrand_notifications_relayed_total",
             "Notifications passed on while an event stream or the webhook was listening.",
             Type::counter);
    w.sample("ostrand_notifications_relayed_total", {}, load(r.relayed_));
    w.family("ostrand_notifications_streamed_total",
             "Notifications written to event streams, once per stream.", Type::counter);
    w.sample("ostrand_notifications_streamed_total", {}, load(r.streamed_));
    w.family("ostrand_notification_lags_total",
             "Times a receiver fell behind and lost notifications, by receiver.", Type::counter);
    for (std::size_t i = 0; i < receiver_count; ++i)
        w.sample("ostrand_notification_lags_total", {{"receiver", receiver_labels[i]}},
                 load(r.lags_[i]));
    w.family("ostrand_notifications_skipped_total",
             "Notifications a receiver lost by falling behind, by receiver.", Type::counter);
    for (std::size_t i = 0; i < receiver_count; ++i)
        w.sample("ostrand_notifications_skipped_total", {{"receiver", receiver_labels[i]}},
                 load(r.skipped_[i]));

    // Webhook
    w.family("ostrand_webhook_attempts_total", "Webhook requests by outcome.", Type::counter);
    for (std::size_t i = 0; i < webhook_outcome_count; ++i)
        w.sample("ostrand_webhook_attempts_total", {{"outcome", webhook_outcome_labels[i]}},
                 load(r.webhook_attempts_[i]));
    w.family("ostrand_webhook_retries_total", "Webhook requests that repeated a failed one.",
             Type::counter);
    w.sample("ostrand_webhook_retries_total", {}, load(r.webhook_retries_));
    w.family("ostrand_webhook_queue_length", "Notifications waiting for webhook delivery.",
             Type::gauge);
    w.sample("ostrand_webhook_queue_length", {}, load(r.webhook_queue_));

    // Process
    const auto& p = context.process;
    if (p.cpu_seconds) {
        w.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                 Type::counter);
        w.sample_double("process_cpu_seconds_total", {}, *p.cpu_seconds);
    }
    if (p.resident_memory_bytes) {
        w.family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::gauge);
        w.sample("process_resident_memory_bytes", {}, *p.resident_memory_bytes);
    }
    if (p.virtual_memory_bytes) {
        w.family("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::gauge);
        w.sample("process_virtual_memory_bytes", {}, *p.virtual_memory_bytes);
    }
    if (p.open_fds) {
        w.family("process_open_fds", "Number of open file descriptors.", Type::gauge);
        w.sample("process_open_fds", {}, *p.open_fds);
    }
    if (p.max_fds) {
        w.family("process_max_fds", "Maximum number of open file descriptors.", Type::gauge);
        w.sample("process_max_fds", {}, *p.max_fds);
    }
    if (p.start_time_seconds) {
        w.family("process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.", Type::gauge);
        w.sample_double("process_start_time_seconds", {}, *p.start_time_seconds);
    }

    w.family("ostrand_build_info", "The running ostrand's version.", Type::gauge);
    w.sample("ostrand_build_info", {{"version", context.version}}, std::uint64_t{1});
    return out;
}

}  // namespace ostrand::metrics
