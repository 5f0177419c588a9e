#pragma once
// What the process reports about itself on a scrape, read from /proc (Linux), in the
// conventional process_* metrics' units. The parsers are pure, for tests.

#include "common/metrics.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrand::metrics {

struct StatFields {
    double cpu_seconds = 0;           // utime + stime
    std::uint64_t virtual_bytes = 0;  // vsize
    std::uint64_t resident_bytes = 0; // rss pages * page size
    double start_time_seconds = 0;    // Unix seconds
};

// The text of /proc/<pid>/stat; `ticks_per_second` (sysconf(_SC_CLK_TCK)) and
// `page_size` convert its units; `boot_time` is /proc/stat's btime. nullopt when the
// text is not such a line.
std::optional<StatFields> parse_proc_stat(std::string_view stat, long ticks_per_second,
                                          long page_size, std::uint64_t boot_time);
// The "btime" line of /proc/stat.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// This process now; a figure that cannot be read is absent.
ProcessStats read_process_stats();

}  // namespace ostrand::metrics
