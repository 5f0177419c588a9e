/*
 * Turns environment variables into settings: the text is read and checked as UTF-8, then parsed as
 * a number. A bad timeout or port silently becomes its default, while a bad worker count comes
 * back as an error message. Nothing is cached, so each call reads the environment again.
 */
#include "main/config.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>

namespace ostrand::config {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Catches a lone "+" as well as empty text; a second sign fails the digit test below.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
        // gives exactly the maximum and passes; digit 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    const auto value = parse_u64(text);
    if (!value || *value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the refusal.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // UTF-16 surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // Must precede the reads of p[1] and beyond: a three-byte lead with one byte after it ends
        // here.
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i < len; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += len;
    }
    return true;
}

Var read_var(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return {};
    Var var{VarState::present, raw};
    // The raw bytes stay in value even then, so callers must test state first.
    if (!is_valid_utf8(var.value)) var.state = VarState::not_unicode;
    return var;
}

std::uint64_t timeout_seconds() {
    const auto var = read_var("NWC_TIMEOUT");
    if (var.state != VarState::present) return default_timeout_seconds;
    return parse_u64(var.value).value_or(default_timeout_seconds);
}

std::uint16_t port() {
    const auto var = read_var("PORT");
    if (var.state != VarState::present) return default_port;
    // "70000" exceeds 16 bits and gives the default, but "0" parses and is returned as 0.
    return parse_u16(var.value).value_or(default_port);
}

unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this thread may run on, which can be fewer than the machine has.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::thread::hardware_concurrency();
}

// A count of 0 always comes with a message; a usable count has an empty one.
WorkerThreads worker_threads(unsigned cpus) {
    const auto var = read_var("OSTRAND_WORKER_THREADS");
    switch (var.state) {
        case VarState::not_present:
            // hardware_concurrency() may return 0 when it can't tell, so at least one thread is
            // kept.
            return {std::max(1u, cpus), {}};
        case VarState::not_unicode:
            return {0, "OSTRAND_WORKER_THREADS is not valid Unicode"};
        case VarState::present:
            break;
    }
    const auto value = parse_u64(var.value);
    if (!value || *value == 0 || *value > max_worker_threads) {
        std::string shown = var.value.size() > 40 ? var.value.substr(0, 40) + "..." : var.value;
        return {0, "OSTRAND_WORKER_THREADS must be a number from 1 to " +
                       std::to_string(max_worker_threads) + ", not \"" + shown + "\""};
    }
    return {static_cast<unsigned>(*value), {}};
}

}  // namespace ostrand::config
