#include "common/process_stats.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace ostrand::metrics {
namespace {

// A /proc/<pid>/stat line whose command has a space and a parenthesis in it.
constexpr std::string_view stat_line =
    "4242 (ost rand) x) S 1 4242 4242 0 -1 4194560 1500 0 0 0 250 125 0 0 20 0 3 0 "
    "98765 123456789 4352 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcessStats, ParsesTheStatLine) {
    const auto f = parse_proc_stat(stat_line, 100, 4096, 1765800000);
    ASSERT_TRUE(f);
    EXPECT_DOUBLE_EQ(f->cpu_seconds, 3.75);  // (250 + 125) / 100
    EXPECT_EQ(f->virtual_bytes, 123456789u);
    EXPECT_EQ(f->resident_bytes, 4352u * 4096u);
    EXPECT_DOUBLE_EQ(f->start_time_seconds, 1765800000 + 987.65);
}

TEST(ProcessStats, RefusesWhatIsNotAStatLine) {
    EXPECT_FALSE(parse_proc_stat("", 100, 4096, 0));
    EXPECT_FALSE(parse_proc_stat("1 (x) S 1 2 3", 100, 4096, 0));
    EXPECT_FALSE(parse_proc_stat("no parenthesis at all", 100, 4096, 0));
    EXPECT_FALSE(parse_proc_stat(stat_line, 0, 4096, 0));
    std::string broken(stat_line);
    broken.replace(broken.find(" 250 "), 5, " 2x0 ");
    EXPECT_FALSE(parse_proc_stat(broken, 100, 4096, 0));
}

TEST(ProcessStats, FindsTheBootTime) {
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1765800000\nprocesses 9\n"), 1765800000u);
    EXPECT_EQ(parse_boot_time("cpu 1\n"), std::nullopt);
    EXPECT_EQ(parse_boot_time("btime x\n"), std::nullopt);
}

TEST(ProcessStats, ReadsThisProcess) {
    const auto p = read_process_stats();
    ASSERT_TRUE(p.cpu_seconds && p.resident_memory_bytes && p.open_fds && p.max_fds && p.start_time_seconds);
    EXPECT_GT(*p.resident_memory_bytes, 0u);
    EXPECT_GE(*p.open_fds, 3u);
    EXPECT_GE(*p.max_fds, *p.open_fds);
    const auto now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(*p.start_time_seconds, now + 1);
    EXPECT_GT(*p.start_time_seconds, now - 24 * 3600);
}

}  // namespace
}  // namespace ostrand::metrics
