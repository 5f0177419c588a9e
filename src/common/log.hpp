#pragma once
// The process's one log facility: one line per event on standard output,
//   2025-01-31T12:00:00.123456Z  INFO ostrand: message
// filtered by target=level directives. Safe to call from any thread; a line is
// written with one write so lines from several threads never interleave.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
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
// Call once, before any other thread logs; a second call throws std::logic_error
// and changes nothing. Until then nothing is written.
void install(std::optional<std::string_view> filter_text, bool color);

// Whether a line of `level` under `target` would be written. `ostrand` covers
// `ostrand::routes`; the most specific matching directive decides.
bool enabled(std::string_view target, Level level);

// Formats and writes one line (timestamp, level, target, message) if enabled.
void write(std::string_view target, Level level, std::string_view message);

// Formats one line without writing it; `color` adds ANSI codes. For tests.
std::string format_line(std::string_view target, Level level, std::string_view message,
                        bool color);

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
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::error, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::warn, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::info, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::debug, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::trace, f, std::forward<Args>(args)...);
}

}  // namespace ostrand::log
