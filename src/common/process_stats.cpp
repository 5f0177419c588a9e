/*
 * Gathers the process's CPU time, memory, start time and descriptor figures from /proc and
 * getrlimit. read_process_stats() reads two files and passes their text to the parsers; the boot
 * time comes first because the process's start is counted from it. CPU, memory and start time are
 * therefore filled together or not at all, while each descriptor figure stands alone.
 */
#include "common/process_stats.hpp"
#include "common/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

namespace ostrand::metrics {

namespace {

std::optional<std::uint64_t> to_u64(std::string_view text) {
    const auto value = common::parse_u64(text);
    if (!value) return std::nullopt;
    return *value;
}

// Reads until end of file because files under /proc do not report their size in advance. A read
// interrupted by a signal is retried.
std::optional<std::string> read_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(fd);
            // `got` tells failure from end of file, so it does not matter if close() changes
            // errno.
            if (got < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // Past 1 MiB the result is nullopt, not a cut-off text that could parse wrongly.
        if (text.size() > 1024 * 1024) {
            ::close(fd);
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<StatFields> parse_proc_stat(std::string_view stat, long ticks_per_second,
                                          long page_size, std::uint64_t boot_time) {
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so
    // the fields start after the last ')'.
    const auto close = stat.rfind(')');
    // sysconf() returns -1 on failure, and the tick rate is a divisor below, so values that are
    // not positive are refused here.
    if (close == std::string_view::npos || ticks_per_second <= 0 || page_size <= 0) return std::nullopt;
    std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
    std::string_view rest = stat.substr(close + 1);
    while (!rest.empty()) {
        // The newline counts as a separator too, so the line's last field does not carry it.
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    // utime 14, stime 15, starttime 22, vsize 23, rss 24 (1-based, as proc(5) numbers them)
    if (fields.size() < 22) return std::nullopt;
    // The index is the proc(5) number less 3, since the list starts at field 3: utime 14 is
    // fields[11] and rss 24 is fields[21], hence the minimum of 22.
    const auto utime = to_u64(fields[11]);
    const auto stime = to_u64(fields[12]);
    const auto start = to_u64(fields[19]);
    const auto vsize = to_u64(fields[20]);
    const auto rss = to_u64(fields[21]);
    if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
    const auto ticks = static_cast<double>(ticks_per_second);
    StatFields out;
    // With 100 ticks a second, utime 250 and stime 50 give 3 seconds.
    out.cpu_seconds = static_cast<double>(*utime + *stime) / ticks;
    out.virtual_bytes = *vsize;
    out.resident_bytes = *rss * static_cast<std::uint64_t>(page_size);
    // starttime is in ticks since boot: boot time 1700000000 and 12345 ticks at 100 a second give
    // 1700000123.45.
    out.start_time_seconds = static_cast<double>(boot_time) + static_cast<double>(*start) / ticks;
    return out;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
    std::size_t at = 0;
    while (at < proc_stat.size()) {
        auto end = proc_stat.find('\n', at);
        // A last line without a newline is still examined.
        if (end == std::string_view::npos) end = proc_stat.size();
        const auto line = proc_stat.substr(at, end - at);
        if (line.starts_with("btime ")) {
            auto value = line.substr(6);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
            // The first "btime" line decides; if its number does not parse, later lines are not
            // tried.
            return to_u64(value);
        }
        at = end + 1;
    }
    return std::nullopt;
}

ProcessStats read_process_stats() {
    ProcessStats out;
    const auto stat = read_file("/proc/self/stat");
    const auto proc_stat = read_file("/proc/stat");
    const auto boot = proc_stat ? parse_boot_time(*proc_stat) : std::nullopt;
    if (stat && boot) {
        if (auto f = parse_proc_stat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), *boot)) {
            out.cpu_seconds = f->cpu_seconds;
            out.virtual_memory_bytes = f->virtual_bytes;
            out.resident_memory_bytes = f->resident_bytes;
            out.start_time_seconds = f->start_time_seconds;
        }
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        std::uint64_t n = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            // The two directory entries are not descriptors.
            if (name != "." && name != "..") ++n;
        }
        ::closedir(dir);
        out.open_fds = n;
    }
    // Reports the soft limit. An unlimited one is left absent, as RLIM_INFINITY would otherwise
    // show as a real number.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        out.max_fds = static_cast<std::uint64_t>(limit.rlim_cur);
    return out;
}

}  // namespace ostrand::metrics
