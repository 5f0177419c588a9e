#pragma once
// The metrics registry and the Prometheus text exposition (format 0.0.4). Each module
// keeps its own counters (fixed tables of atomics indexed by small enums: relaxed
// ordering, no lock, no allocation, no lookup by name) in a Source of its own, with
// its own label vocabulary; the composition root adds the sources to a registry,
// and a scrape renders them. Pure: no I/O, no Asio.
//
//   registry.add(http_metrics);   // once, at the start, in exposition order
//   std::string text = metrics::render(registry, {.version = "0.1.0"});
//
// Label values are bounded: fixed lists, route labels from the route table, and the
// relay URLs of the connection URI without their secrets.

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

    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Sources are rendered in the order added, before the process's own families.
    void add(const Source& source);

private:
    friend std::string render(const Registry&, const Context&);

    mutable std::mutex sources_mutex_;
    std::vector<const Source*> sources_;
};

// The process's registry.
Registry& global();

// ---------------------------------------------------------------- exposition

// Content-Type of the exposition.
inline constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

// The whole exposition: each family's HELP and TYPE, then its samples; families
// without a sample are left out. The sources come first, in the order added, then
// the process's families and the build info.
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
