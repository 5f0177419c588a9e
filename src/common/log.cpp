/*
 * Filters log messages by target and level and writes them as text or JSON lines to standard
 * output, or keeps them in memory for a Capture. The active settings sit in an Output reached
 * through one atomic pointer, which writers load without a lock. install() succeeds once per
 * process; a Capture swaps its own Output in and puts the earlier one back when it ends. Until
 * either has run, messages are dropped.
 */
#include "common/log.hpp"
#include "common/text.hpp"

#include "common/json_writer.hpp"
#include "common/utf8.hpp"

#include <boost/beast/core/string.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace ostrand::log {

namespace detail {

// One way of writing lines: a filter, colour or not, and either standard output
// or a capture buffer. Never freed once published, so a thread that loaded the
// pointer just before a Capture swapped it can still use it.
struct Output {
    // In the order of the filter text, which admits() relies on to settle ties.
    std::vector<Directive> directives;
    Level most_verbose = Level::off;  // the cheap first test of enabled()
    bool color = false;
    bool json = false;
    bool capture = false;
    // Outputs are shared as pointers to const, yet writers still append captured lines, so the
    // mutex and the buffer are mutable. The mutex guards the buffer alone; the other members must
    // not change after publication.
    mutable std::mutex captured_mutex;
    mutable std::vector<std::string> captured;
};

}  // namespace detail

namespace {

using detail::Output;

// The output in use now, either the installed one or a Capture's; null means nothing is logged.
std::atomic<const Output*> current{nullptr};
// Set once by install() and never cleared. It lets a second install() be refused, and tells a
// Capture that began before install() what to hand over to.
std::atomic<const Output*> installed{nullptr};
std::mutex stdout_mutex;

// Takes ownership for good: entries are added and never removed, and each Output has its own
// allocation, so the returned pointer stays valid as the deque grows.
Output* keep(std::unique_ptr<Output> out) {
    static std::mutex mutex;
    static std::deque<std::unique_ptr<Output>> all;
    std::lock_guard lock(mutex);
    all.push_back(std::move(out));
    return all.back().get();
}

std::unique_ptr<Output> make_output(std::vector<Directive> directives, bool color) {
    auto out = std::make_unique<Output>();
    // The highest level of all directives, so "a=info,b=debug" gives debug. This must run before
    // the directives are moved away.
    for (const auto& d : directives) out->most_verbose = std::max(out->most_verbose, d.max);
    out->directives = std::move(directives);
    out->color = color;
    return out;
}


std::optional<Level> parse_level(std::string_view name) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
        {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace},
    };
    // Letter case is ignored, so "INFO" and "info" are the same level; an unknown or empty name
    // gives nullopt.
    for (const auto& [n, level] : names)
        if (boost::beast::iequals(name, n)) return level;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    // An empty target is refused, so a filter cannot hold a directive without a target.
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// `directive` covers `target` itself and its sub-targets ("a" covers "a::b", not "ab").
bool covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
        return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Padded to five characters so that the columns of text lines align; JSON lines use level_name()
// instead.
std::string_view level_field(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return " WARN";
        case Level::info: return " INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
        case Level::off: break;
    }
    return "  OFF";
}

std::string_view level_color(Level level) {
    switch (level) {
        case Level::error: return "\x1b[31m";  // red
        case Level::warn: return "\x1b[33m";   // yellow
        case Level::info: return "\x1b[32m";   // green
        case Level::debug: return "\x1b[34m";  // blue
        case Level::trace: return "\x1b[35m";  // magenta
        case Level::off: break;
    }
    return "";
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
        case Level::off: break;
    }
    return "OFF";
}

bool is_utf8(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return utf8_lossy(s) == s;
    return true;
}

// A JSON string of `s`, with U+FFFD for bytes that are not UTF-8.
void append_json_text(std::string& out, std::string_view s) {
    if (is_utf8(s)) {
        json::append_string(out, s);
    } else {
        json::append_string(out, utf8_lossy(s));
    }
}

// The one message written as it comes, control characters and all: callers read the
// wallet's error text after this prefix exactly as the wallet sent it.
constexpr std::string_view unescaped_prefix = "request failed: ";

// `s` with each control character (C0, DEL, and C1 as UTF-8) written the way JSON
// writes it, so a line feed or escape sequence from a relay, a URL or a header value
// can neither start a line of its own nor drive a terminal. Other bytes as they are.
void append_escaped(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // No byte has the value 0x100, so it can mark "not a control character" while NUL (0) is
        // still escaped.
        unsigned code = 0x100;  // none
        if (c < 0x20 || c == 0x7f) {
            code = c;
        } else if (c == 0xc2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                code = next;
                ++i;
            }
        }
        if (code == 0x100) {
            out += static_cast<char>(c);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", code);
        }
    }
}

// 2025-01-31T12:00:00.123456Z
void append_timestamp(std::string& out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Nanoseconds are cut, not
    // rounded, to microseconds: 123456789 gives 123456.
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, now.tv_nsec / 1000);
}

// One write(2) per line where the kernel allows it; the mutex keeps lines whole
// even when a write comes back short.
void write_stdout(std::string_view line) {
    // Held over the whole loop, so another thread's line cannot land between two parts of a short
    // write.
    std::lock_guard lock(stdout_mutex);
    while (!line.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return;  // nowhere to report a failing log output
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool admits(const Output& out, std::string_view target, Level level) {
    // A higher level is more verbose. Anything above the most verbose directive is refused here
    // without comparing targets, and a message at level off is never admitted.
    if (level == Level::off || level > out.most_verbose) return false;
    const Directive* best = nullptr;
    for (const auto& d : out.directives) {
        // Longest target wins; among equals, the later directive.
        if (covers(d.target, target) && (!best || d.target.size() >= best->target.size()))
            best = &d;
    }
    // With "a=info,a::b=debug", debug from "a::b::c" passes since the longer target wins, but
    // debug from "a::x" falls under "a" and is refused. A target that no directive covers is
    // refused too.
    return best && level <= best->max;
}

}  // namespace

// All or nothing: one bad piece rejects the whole filter. Empty text and a trailing comma fail as
// well, since the empty piece has no '='.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
    std::vector<Directive> directives;
    for (;;) {
        const auto comma = text.find(',');
        // Without a comma, find() returns npos and substr() takes all the remaining text as the
        // last piece.
        const auto piece = common::trim(text.substr(0, comma), " \t\n\r");
        // Split at the first '=', so "a=b=info" has the level text "b=info" and is rejected.
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto target = common::trim(piece.substr(0, eq), " \t\n\r");
        const auto level = parse_level(common::trim(piece.substr(eq + 1), " \t\n\r"));
        if (!valid_target(target) || !level) return std::nullopt;
        directives.push_back({std::string(target), *level});
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return directives;
}

std::optional<Format> parse_format(std::string_view text) {
    if (text == "text") return Format::text;
    if (text == "json") return Format::json;
    return std::nullopt;
}

void Field::append_json(std::string& out) const {
    switch (kind_) {
        case Kind::string: append_json_text(out, text_); return;
        case Kind::signed_int: fmt::format_to(std::back_inserter(out), "{}", i_); return;
        case Kind::unsigned_int: fmt::format_to(std::back_inserter(out), "{}", u_); return;
        // Booleans are held in the unsigned member.
        case Kind::boolean: out += u_ ? "true" : "false"; return;
        case Kind::floating:
            // fmt prints "nan" and "inf" here, which are not JSON, so such values become null.
            if (std::isfinite(d_))
                fmt::format_to(std::back_inserter(out), "{}", d_);
            else
                out += "null";
            return;
    }
}

void install(std::optional<std::string_view> filter_text, bool color, Format format) {
    std::optional<std::vector<Directive>> directives;
    if (filter_text) directives = parse_filter(*filter_text);
    // Reached both when no filter was given and when the given one is invalid. default_filter
    // itself must parse, because the result is dereferenced below.
    if (!directives) directives = parse_filter(default_filter);
    const bool json = format == Format::json;
    // Colour is dropped for JSON, where raw escape sequences would make the line invalid.
    auto made = make_output(std::move(*directives), color && !json);
    made->json = json;
    const Output* none = nullptr;
    // Succeeds only while installed is null, so one of several racing calls wins. A loser still
    // owns its Output through `made`, which frees it as the exception leaves.
    if (!installed.compare_exchange_strong(none, made.get()))
        throw std::logic_error("a log output is already installed");
    const Output* out = keep(std::move(made));
    // A Capture in place (tests) keeps its place; the output takes over when it ends.
    const Output* expected = nullptr;
    current.compare_exchange_strong(expected, out, std::memory_order_acq_rel);
}

// Applies the same test as write(), so a caller can skip building a message that would be dropped.
// The answer holds for the output current at this moment.
bool enabled(std::string_view target, Level level) {
    const Output* out = current.load(std::memory_order_acquire);
    return out && admits(*out, target, level);
}

void write(std::string_view target, Level level, std::string_view message, Fields fields) {
    // Loaded once, so the filter, format and destination of a message come from the same output
    // even if a Capture begins or ends meanwhile.
    const Output* out = current.load(std::memory_order_acquire);
    if (!out || !admits(*out, target, level)) return;
    if (out->capture) {
        // Captures keep the text form without colour or fields, even when the installed output
        // writes JSON. The line is built before the lock is taken to keep the locked part short.
        auto line = format_line(target, level, message, false);
        // Removes the line feed that format_line() ends with.
        line.pop_back();
        std::lock_guard lock(out->captured_mutex);
        out->captured.push_back(std::move(line));
        return;
    }
    if (out->json) {
        write_stdout(format_json_line(timestamp_now(), target, level, message, fields));
        return;
    }
    write_stdout(format_line(target, level, message, out->color));
}

std::string timestamp_now() {
    std::string out;
    append_timestamp(out);
    return out;
}

// The timestamp is passed in rather than read here, so equal arguments give equal lines.
std::string format_json_line(std::string_view timestamp, std::string_view target, Level level,
                             std::string_view message, Fields fields) {
    std::string line;
    line.reserve(96 + target.size() + message.size() + fields.size() * 24);
    line += "{\"timestamp\":";
    append_json_text(line, timestamp);
    line += ",\"level\":\"";
    line += level_name(level);
    line += "\",\"target\":";
    append_json_text(line, target);
    line += ",\"message\":";
    append_json_text(line, message);
    for (const auto& field : fields) {
        const auto key = field.key();
        // These four keys are already in the line, so a field with such a name is left out rather
        // than repeating the key.
        if (key == "timestamp" || key == "level" || key == "target" || key == "message") continue;
        line += ',';
        append_json_text(line, key);
        line += ':';
        field.append_json(line);
    }
    line += "}\n";
    return line;
}

// Gives, for example, "2025-01-31T12:00:00.123456Z  INFO a::b: started" and a line feed; the
// second space before INFO is the level's padding. With colour on, each coloured part ends with a
// reset, so the message is in the terminal's normal style.
std::string format_line(std::string_view target, Level level, std::string_view message,
                        bool color) {
    std::string line;
    line.reserve(48 + target.size() + message.size() + (color ? 24 : 0));
    if (color) line += dim;
    append_timestamp(line);
    if (color) line += reset;
    line += ' ';
    if (color) line += level_color(level);
    line += level_field(level);
    if (color) line += reset;
    line += ' ';
    if (color) line += dim;
    line += target;
    line += ':';
    if (color) line += reset;
    line += ' ';
    if (message.starts_with(unescaped_prefix))
        line += message;
    else
        append_escaped(line, message);
    line += '\n';
    return line;
}

Capture::Capture(std::string_view filter_text) {
    auto directives = parse_filter(filter_text);
    // Unlike install(), there is no fallback to the default filter.
    if (!directives) throw std::invalid_argument("Capture: invalid filter");
    auto out = make_output(std::move(*directives), false);
    out->capture = true;
    own_ = keep(std::move(out));
    // keep() must come first: as soon as the exchange is done, other threads may write to this
    // output. previous_ is null if nothing was active before.
    previous_ = current.exchange(own_, std::memory_order_acq_rel);
}

// Acts only while this capture is still the current output; otherwise current is left alone. The
// buffer stays owned by keep(), so a thread still inside write() can finish its append.
Capture::~Capture() {
    const Output* expected = own_;
    // If install() ran meanwhile it left the capture in place; hand over to it.
    const Output* next = previous_ ? previous_ : installed.load(std::memory_order_acquire);
    current.compare_exchange_strong(expected, next, std::memory_order_acq_rel);
}

std::vector<std::string> Capture::lines() const {
    // Returns a copy made under the lock, since other threads may be appending.
    std::lock_guard lock(own_->captured_mutex);
    return own_->captured;
}

}  // namespace ostrand::log
