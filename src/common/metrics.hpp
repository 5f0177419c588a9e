#pragma once
// The service's metrics: fixed tables of atomic counters, indexed by small enums and
// relay numbers, that each module counts into as things happen (relaxed ordering: no
// lock, no allocation, no lookup by name), and the Prometheus text exposition (format
// 0.0.4) that a scrape renders from them. Pure: no I/O, no Asio.
//
//   metrics::global().wallet_request(metrics::WalletMethod::get_balance,
//                                    metrics::WalletOutcome::ok, elapsed);
//   std::string text = metrics::render(metrics::global(), {.version = "0.1.0"});
//
// Label values are bounded: fixed lists, and the relay URLs of the connection URI
// without their secrets. A module's own families come from its Source.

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

enum class WalletMethod : std::uint8_t {
    get_info, get_balance, pay_invoice, make_invoice, lookup_invoice, list_transactions,
};
inline constexpr std::size_t wallet_method_count = 6;
std::string_view label(WalletMethod m);  // the NIP-47 method name

// How a wallet request ended: ok, timeout, other (any failure of our side or the relays'),
// or the NIP-47 error code the wallet answered with (upper case, as the wallet sends it;
// a code the standard does not name counts as OTHER).
enum class WalletOutcome : std::uint8_t {
    ok, timeout, other,
    rate_limited, not_implemented, insufficient_balance, quota_exceeded, restricted,
    unauthorized, internal, unsupported_encryption, payment_failed, not_found, wallet_other,
};
inline constexpr std::size_t wallet_outcome_count = 14;
std::string_view label(WalletOutcome o);  // "ok", "timeout", "other", "PAYMENT_FAILED", ...
WalletOutcome wallet_outcome_from_code(std::string_view code);

enum class Encryption : std::uint8_t { none, nip44_v2, nip04 };
std::string_view label(Encryption e);  // "", "nip44_v2", "nip04"

// Why an event from a relay was not acted on.
enum class DropReason : std::uint8_t { bad_signature, wrong_author, wrong_addressee, undecodable };
inline constexpr std::size_t drop_reason_count = 4;
std::string_view label(DropReason r);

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

    // Sources are rendered in the order added, before the families still counted here
    // and the process's own.
    void add(const Source& source);
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The wallet's requests, by method and outcome, and their durations.
    void wallet_request(WalletMethod method, WalletOutcome outcome, std::chrono::nanoseconds elapsed) {
        inc(wallet_requests_[index(method)][index(outcome)]);
        wallet_durations_[index(method)].observe(elapsed);
    }
    void set_encryption(Encryption e) { encryption_.store(static_cast<std::uint8_t>(e), std::memory_order_relaxed); }
    Encryption encryption() const {
        return static_cast<Encryption>(encryption_.load(std::memory_order_relaxed));
    }

    // Relays, numbered as in the connection URI. define_relays names them (URLs as
    // shown_relay_url gives them) before any is counted; counting a number it did not
    // define does nothing. Defining the same list again keeps the counts.
    void define_relays(std::vector<std::string> urls);
    void relay_state(std::size_t relay, bool connected);  // connects / disconnects and the gauge
    void relay_auth_answered(std::size_t relay);
    void relay_event_dropped(std::size_t relay, DropReason reason);
    // The relay closed the notification subscription (CLOSED, other than for AUTH).
    void relay_notifications_closed(std::size_t relay);

private:
    friend std::string render(const Registry&, const Context&);

    mutable std::mutex sources_mutex_;
    std::vector<const Source*> sources_;

    struct RelaySlot {
        std::string url;
        std::atomic<std::uint8_t> connected{0};
        std::atomic<std::uint64_t> connects{0};
        std::atomic<std::uint64_t> disconnects{0};
        std::atomic<std::uint64_t> auth_answered{0};
        std::array<std::atomic<std::uint64_t>, drop_reason_count> dropped{};
        std::atomic<std::uint64_t> notifications_closed{0};
    };
    struct RelayTable {
        std::size_t size = 0;
        std::unique_ptr<RelaySlot[]> slots;
    };
    RelaySlot* relay_slot(std::size_t relay) const;

    template <class E>
    static constexpr std::size_t index(E e) { return static_cast<std::size_t>(e); }
    static void inc(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

    std::array<std::array<std::atomic<std::uint64_t>, wallet_outcome_count>, wallet_method_count>
        wallet_requests_{};
    std::array<Histogram, wallet_method_count> wallet_durations_{};
    std::atomic<std::uint8_t> encryption_{0};

    // The current table; tables are kept until the registry goes, so a reader that
    // loaded the pointer just before a redefinition still reads valid memory.
    std::atomic<const RelayTable*> relays_{nullptr};
    mutable std::mutex relays_mutex_;
    std::vector<std::unique_ptr<RelayTable>> relay_tables_;
};

// The process's registry.
Registry& global();

// ---------------------------------------------------------------- exposition

// Content-Type of the exposition.
inline constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

// The whole exposition: each family's HELP and TYPE, then its samples; families
// without a sample are left out. The sources come first, in the order added. Series
// with many label combinations (wallet requests) show those that have counted at least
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
