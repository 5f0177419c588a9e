#include "common/metrics.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace ostrand::metrics {

namespace {

constexpr std::string_view wallet_method_labels[wallet_method_count] = {
    "get_info", "get_balance", "pay_invoice", "make_invoice", "lookup_invoice", "list_transactions",
};

constexpr std::string_view wallet_outcome_labels[wallet_outcome_count] = {
    "ok",           "timeout",         "other",
    "RATE_LIMITED", "NOT_IMPLEMENTED", "INSUFFICIENT_BALANCE", "QUOTA_EXCEEDED", "RESTRICTED",
    "UNAUTHORIZED", "INTERNAL",        "UNSUPPORTED_ENCRYPTION", "PAYMENT_FAILED", "NOT_FOUND",
    "OTHER",
};

constexpr std::string_view drop_reason_labels[drop_reason_count] = {
    "bad_signature", "wrong_author", "wrong_addressee", "undecodable"};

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

std::string_view label(WalletMethod m) { return pick(wallet_method_labels, m); }
std::string_view label(WalletOutcome o) { return pick(wallet_outcome_labels, o); }
std::string_view label(DropReason r) { return pick(drop_reason_labels, r); }

std::string_view label(Encryption e) {
    switch (e) {
        case Encryption::nip44_v2: return "nip44_v2";
        case Encryption::nip04: return "nip04";
        case Encryption::none: break;
    }
    return {};
}

WalletOutcome wallet_outcome_from_code(std::string_view code) {
    for (std::size_t i = static_cast<std::size_t>(WalletOutcome::rate_limited); i < wallet_outcome_count; ++i)
        if (wallet_outcome_labels[i] == code) return static_cast<WalletOutcome>(i);
    return WalletOutcome::wallet_other;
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

void Registry::define_relays(std::vector<std::string> urls) {
    std::lock_guard lock(relays_mutex_);
    if (const RelayTable* current = relays_.load(std::memory_order_acquire);
        current && current->size == urls.size()) {
        bool same = true;
        for (std::size_t i = 0; i < urls.size() && same; ++i) same = current->slots[i].url == urls[i];
        if (same) return;
    }
    auto table = std::make_unique<RelayTable>();
    table->size = urls.size();
    table->slots = std::make_unique<RelaySlot[]>(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) table->slots[i].url = utf8_lossy(urls[i]);
    relays_.store(table.get(), std::memory_order_release);
    relay_tables_.push_back(std::move(table));
}

Registry::RelaySlot* Registry::relay_slot(std::size_t relay) const {
    const RelayTable* table = relays_.load(std::memory_order_acquire);
    if (!table || relay >= table->size) return nullptr;
    return &table->slots[relay];
}

void Registry::relay_state(std::size_t relay, bool connected) {
    if (auto* slot = relay_slot(relay)) {
        slot->connected.store(connected ? 1 : 0, std::memory_order_relaxed);
        inc(connected ? slot->connects : slot->disconnects);
    }
}

void Registry::relay_auth_answered(std::size_t relay) {
    if (auto* slot = relay_slot(relay)) inc(slot->auth_answered);
}

void Registry::relay_event_dropped(std::size_t relay, DropReason reason) {
    if (auto* slot = relay_slot(relay)) inc(slot->dropped[index(reason)]);
}

void Registry::relay_notifications_closed(std::size_t relay) {
    if (auto* slot = relay_slot(relay)) inc(slot->notifications_closed);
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
    using R = Registry;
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

    {
        std::lock_guard lock(r.sources_mutex_);
        for (const Source* source : r.sources_) source->render(w);
    }

    // Wallet
    w.family("ostrand_wallet_requests_total",
             "NIP-47 requests by method and outcome: ok, timeout, other (a failure on our side or "
             "the relays'), or the wallet's error code.",
             Type::counter);
    for (std::size_t method = 0; method < wallet_method_count; ++method)
        for (std::size_t outcome = 0; outcome < wallet_outcome_count; ++outcome)
            if (auto v = load(r.wallet_requests_[method][outcome]))
                w.sample("ostrand_wallet_requests_total",
                         {{"method", wallet_method_labels[method]},
                          {"outcome", wallet_outcome_labels[outcome]}},
                         v);
    w.family("ostrand_wallet_request_duration_seconds", "Duration of NIP-47 requests by method.",
             Type::histogram);
    for (std::size_t method = 0; method < wallet_method_count; ++method)
        histogram("ostrand_wallet_request_duration_seconds", {{"method", wallet_method_labels[method]}},
                  r.wallet_durations_[method]);
    w.family("ostrand_wallet_encryption_info",
             "The encryption negotiated with the wallet (absent before negotiation).", Type::gauge);
    if (const auto e = r.encryption(); e != Encryption::none)
        w.sample("ostrand_wallet_encryption_info", {{"encryption", label(e)}}, std::uint64_t{1});

    // Relays
    const R::RelayTable* relays = r.relays_.load(std::memory_order_acquire);
    const std::size_t relay_count = relays ? relays->size : 0;
    auto relay = [&](std::size_t i) -> const R::RelaySlot& { return relays->slots[i]; };
    w.family("ostrand_relay_connected", "Whether the relay is connected (1) or not (0).", Type::gauge);
    for (std::size_t i = 0; i < relay_count; ++i)
        w.sample("ostrand_relay_connected", {{"relay", relay(i).url}},
                 static_cast<std::uint64_t>(relay(i).connected.load(std::memory_order_relaxed)));
    w.family("ostrand_relay_connects_total", "Connections made to the relay (the first one included).",
             Type::counter);
    for (std::size_t i = 0; i < relay_count; ++i)
        w.sample("ostrand_relay_connects_total", {{"relay", relay(i).url}}, load(relay(i).connects));
    w.family("ostrand_relay_disconnects_total", "Connections to the relay that were lost.",
             Type::counter);
    for (std::size_t i = 0; i < relay_count; ++i)
        w.sample("ostrand_relay_disconnects_total", {{"relay", relay(i).url}},
                 load(relay(i).disconnects));
    w.family("ostrand_relay_auth_challenges_answered_total",
             "NIP-42 AUTH challenges from the relay that were answered.", Type::counter);
    for (std::size_t i = 0; i < relay_count; ++i)
        w.sample("ostrand_relay_auth_challenges_answered_total", {{"relay", relay(i).url}},
                 load(relay(i).auth_answered));
    w.family("ostrand_relay_events_dropped_total",
             "Events from the relay that were not acted on, by reason.", Type::counter);
    for (std::size_t i = 0; i < relay_count; ++i)
        for (std::size_t reason = 0; reason < drop_reason_count; ++reason)
            w.sample("ostrand_relay_events_dropped_total",
                     {{"relay", relay(i).url}, {"reason", drop_reason_labels[reason]}},
                     load(relay(i).dropped[reason]));
    // Shown once counted: a relay that never closed it adds no series.
    w.family("ostrand_relay_notification_subscription_closed_total",
             "Times the relay closed the notification subscription (CLOSED other than for AUTH).",
             Type::counter);
    for (std::size_t i = 0; i < relay_count; ++i)
        if (const auto n = load(relay(i).notifications_closed); n != 0)
            w.sample("ostrand_relay_notification_subscription_closed_total", {{"relay", relay(i).url}}, n);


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
