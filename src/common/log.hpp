#pragma once
// The process's one log facility: one line per event on standard output,
//   2025-01-31T12:00:00.123456Z  INFO ostrand: message
// or, in the JSON format, one object per line,
//   {"timestamp":"2025-01-31T12:00:00.123456Z","level":"INFO","target":"ostrand","message":"message"}
// with a line's structured fields (log::Field) as further members. The fields show in
// the JSON format only; the text line is the same with or without them. Filtered by
// target=level directives. Safe to call from any thread; a line is written with one
// write so lines from several threads never interleave.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ostrand::log {

// Ordered from least to most verbose, so "admitted" is `level <= max`. `off` is
// only meaningful as a filter maximum: it admits nothing.
enum class Level { off = 0, error, warn, info, debug, trace };

inline constexpr std::string_view default_filter = "ostrand=info,nwc=info";

// The environment variable that holds the filter text, and the one that turns
// colours off when non-empty.
inline constexpr const char* filter_variable = "OSTRAND_LOG";
inline constexpr const char* no_color_variable = "NO_COLOR";
// The variable that chooses the format: "text" (the default) or "json".
inline constexpr const char* format_variable = "OSTRAND_LOG_FORMAT";

enum class Format { text, json };
// "text" or "json", exactly; nullopt for anything else.
std::optional<Format> parse_format(std::string_view text);

// A structured field of one line: a key and a string, integer or floating value.
// Holds views: build it in the call that logs.
class Field {
public:
    enum class Kind { string, signed_int, unsigned_int, floating, boolean };

    Field(std::string_view key, std::string_view value) : key_(key), kind_(Kind::string), text_(value) {}
    Field(std::string_view key, const char* value) : Field(key, std::string_view(value)) {}
    Field(std::string_view key, const std::string& value) : Field(key, std::string_view(value)) {}
    Field(std::string_view key, bool value) : key_(key), kind_(Kind::boolean), u_(value ? 1 : 0) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view key, T value) : key_(key) {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::signed_int;
            i_ = value;
        } else {
            kind_ = Kind::unsigned_int;
            u_ = value;
        }
    }
    Field(std::string_view key, double value) : key_(key), kind_(Kind::floating), d_(value) {}

    std::string_view key() const { return key_; }
    // Appends the value as JSON (a string escaped, a non-finite number as null).
    void append_json(std::string& out) const;

private:
    std::string_view key_;
    Kind kind_ = Kind::string;
    std::string_view text_;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double d_ = 0;
};
using Fields = std::initializer_list<Field>;

struct Directive {
    std::string target;
    Level max;
};

// Parses "target=level,target=level" (blanks around a directive, its target and
// its level are allowed). Level names trace, debug, info, warn, error, off, in any
// case. Any invalid directive (empty, no '=', empty target, unknown level) makes
// the whole text invalid (nullopt).
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

// Installs the output on standard output. `filter_text` is the filter variable's
// value (nullopt when not set); an unset or invalid value gives `default_filter`.
// The JSON format has no colours. Call once, before any other thread logs; a second
// call throws std::logic_error and changes nothing. Until then nothing is written.
void install(std::optional<std::string_view> filter_text, bool color, Format format = Format::text);

// Whether a line of `level` under `target` would be written. `ostrand` covers
// `ostrand::routes`; the most specific matching directive decides.
bool enabled(std::string_view target, Level level);

// Formats and writes one line (timestamp, level, target, message) if enabled.
void write(std::string_view target, Level level, std::string_view message, Fields fields = {});

// Formats one line without writing it; `color` adds ANSI codes. For tests. Control
// characters of the message (C0, DEL, C1) are escaped as JSON escapes them (\n,
// \u001b), so one event is one line whatever text it carries; the one exception is a
// message starting "request failed: ", written as it is.
std::string format_line(std::string_view target, Level level, std::string_view message,
                        bool color);
// One JSON line (with its '\n'): timestamp, level ("INFO"), target, message, then the
// fields in order; a field named like one of the four is left out. Text that is not
// UTF-8 gets U+FFFD in place of each bad sequence.
std::string format_json_line(std::string_view timestamp, std::string_view target, Level level,
                             std::string_view message, Fields fields = {});
// The timestamp of a line written now: 2025-01-31T12:00:00.123456Z.
std::string timestamp_now();

namespace detail {
struct Output;
}

// For tests: while alive, lines admitted by `filter_text` (which must parse) are
// collected here, without colour, instead of going to the installed output. Only
// one at a time; create and destroy it while no other thread logs.
class Capture {
public:
    explicit Capture(std::string_view filter_text = "ostrand=trace,nwc=trace");
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture();

    std::vector<std::string> lines() const;  // each without its '\n'; any thread

private:
    const detail::Output* previous_;
    detail::Output* own_;
};

template <class... Args>
void emit(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void emit(std::string_view target, Level level, Fields fields, fmt::format_string<Args...> f,
          Args&&... args) {
    if (enabled(target, level))
        write(target, level, fmt::format(f, std::forward<Args>(args)...), fields);
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::error, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, Fields fields, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::error, fields, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::warn, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, Fields fields, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::warn, fields, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::info, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, Fields fields, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::info, fields, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::debug, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, Fields fields, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::debug, fields, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::trace, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, Fields fields, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::trace, fields, f, std::forward<Args>(args)...);
}

}  // namespace ostrand::log
