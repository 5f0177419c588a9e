/*
 * Sorts durations into buckets of atomics and renders the added sources and the process's figures
 * as Prometheus text. render() binds one TextWriter to one output string, and each source writes
 * through it while the registry's mutex is held. A family() call only notes the name, help and
 * type; the first sample after it writes the header. Observations take no lock, so a scrape may
 * catch a histogram between its two updates.
 */
#include "common/metrics.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace ostrand::metrics {

namespace {

// The buckets' upper bounds in nanoseconds, so that an observation is placed with
// integer comparisons.
constexpr auto bounds_ns = [] {
    // The cast truncates, so 0.5 is added to round to the nearest nanosecond: the bound 0.0025
    // becomes 2500000 even if the product falls slightly short of it.
    std::array<std::uint64_t, duration_buckets.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint64_t>(duration_buckets[i] * 1e9 + 0.5);
    return out;
}();

// Relaxed order is enough because each counter is read for its own value and publishes no other
// memory.
std::uint64_t load(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

// ---------------------------------------------------------------- Histogram

void Histogram::observe(std::chrono::nanoseconds elapsed) {
    // A negative duration counts as 0; cast as it is, it would wrap to a huge number, land in the
    // last bucket and spoil the sum.
    const auto ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    // Bounds are inclusive, as "le" means: 1000000 ns stays in bucket 0 and 1000001 ns goes to
    // bucket 1. Past 30 s the loop ends with i at 14, the extra +Inf slot of counts_.
    std::size_t i = 0;
    while (i < bounds_ns.size() && ns > bounds_ns[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

// The values are loaded one after another, so a concurrent observe() may already show in a bucket
// but not yet in the sum.
Histogram::Snapshot Histogram::read() const {
    Snapshot s;
    for (std::size_t i = 0; i < buckets; ++i) s.counts[i] = load(counts_[i]);
    s.sum_ns = load(sum_ns_);
    return s;
}

// Summed from the copied buckets instead of being kept as a counter, so the total agrees with the
// buckets of the same snapshot.
std::uint64_t Histogram::Snapshot::count() const {
    std::uint64_t n = 0;
    for (auto c : counts) n += c;
    return n;
}

// ---------------------------------------------------------------- Registry

void Registry::add(const Source& source) {
    // Keeps render() from walking the vector while it grows. Only the address is stored, and
    // adding a source twice would render it twice.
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
    // A raw quote would end the label value early and a raw newline would end the sample line.
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

// Help text runs unquoted to the end of its line, so double quotes need no escape here.
void TextWriter::append_escaped_help(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

// NaN and the infinities are spelled out because fmt would print them as "nan" and "inf".
void TextWriter::append_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

// Keeps views, not copies, so name and help must stay valid until the family's first sample has
// been written.
void TextWriter::family(std::string_view name, std::string_view help, Type type) {
    name_ = name;
    help_ = help;
    type_ = type;
    header_written_ = false;
}

void TextWriter::header() {
    // The flag starts out true, so a sample written before any family() call gets no header.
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

// Writes a sample up to the space before its value, as in name{a="b",le="0.5"}; the caller must
// append the value and the newline. `extra` goes last, after the caller's own labels.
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

// `counts` must hold bound_count + 1 entries. With bounds 0.1 and 0.5 and counts 2, 1, 3, the
// bucket lines read 2, 3 and 6, and _count is 6.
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
        // The label only views `le`, which is reused on the next pass; begin_sample() has copied
        // the text to the output by then.
        const Label extra{"le", le};
        begin_sample(bucket, labels, &extra);
        fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
    }
    begin_sample(std::string(name) + "_sum", labels);
    append_double(out_, sum);
    out_ += '\n';
    begin_sample(std::string(name) + "_count", labels);
    // After the loop `cumulative` includes the +Inf bucket, so _count equals that bucket's line.
    fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
}

// ---------------------------------------------------------------- render

std::string render(const Registry& r, const Context& context) {
    using Type = TextWriter::Type;
    std::string out;
    out.reserve(16 * 1024);
    TextWriter w(out);

    // The modules' own families, in the order their sources were added.
    {
        // Held while the sources render, so a source must not call add() on this registry from its
        // render().
        std::lock_guard lock(r.sources_mutex_);
        for (const Source* source : r.sources_) source->render(w);
    }

    // Process
    const auto& p = context.process;
    // Each figure is tested before its family is started, so an absent one leaves no line, not a
    // misleading zero.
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
    // The version travels in the label and the value is a constant 1. The explicit type picks an
    // overload; a plain 1 would be ambiguous between the signed and unsigned ones.
    w.sample("ostrand_build_info", {{"version", context.version}}, std::uint64_t{1});
    return out;
}

}  // namespace ostrand::metrics
