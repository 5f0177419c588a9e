#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrand::metrics {
namespace {

using namespace std::chrono_literals;


// ---------------------------------------------------------------- the writer

TEST(MetricsText, LabelValuesEscapeBackslashQuoteAndLineFeed) {
    std::string out;
    TextWriter::append_escaped_label(out, "a\\b\"c\nd\te\xC3\xA9");
    EXPECT_EQ(out, "a\\\\b\\\"c\\nd\te\xC3\xA9");
}

TEST(MetricsText, HelpEscapesBackslashAndLineFeedOnly) {
    std::string out;
    TextWriter::append_escaped_help(out, "a\\b\"c\nd");
    EXPECT_EQ(out, "a\\\\b\"c\\nd");
}

TEST(MetricsText, NumbersAreShortestAndSpecialValuesAreSpelledAsTheFormatWants) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},          {1, "1"},         {0.005, "0.005"},   {2.5, "2.5"},
        {0.0025, "0.0025"}, {30, "30"},      {1e-9, "1e-09"},    {123456789.5, "123456789.5"},
        {-1.5, "-1.5"},    {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"}, {0.0 / 0.0, "NaN"},
    };
    for (const auto& c : cases) {
        std::string out;
        TextWriter::append_double(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

TEST(MetricsText, FamilyHeaderComesOnceWithTheFirstSampleAndNotAtAllWithout) {
    std::string out;
    TextWriter w(out);
    w.family("a_total", "Things \\ counted\nhere.", TextWriter::Type::counter);
    w.family("b", "Nothing to show.", TextWriter::Type::gauge);
    w.sample("b", {{"x", "1"}}, std::uint64_t{3});
    w.sample("b", {{"x", "2"}, {"y", "q\""}}, std::int64_t{-4});
    w.family("c", "Empty.", TextWriter::Type::counter);
    w.family("d", "No labels.", TextWriter::Type::gauge);
    w.sample_double("d", {}, 0.25);
    EXPECT_EQ(out,
              "# HELP b Nothing to show.\n"
              "# TYPE b gauge\n"
              "b{x=\"1\"} 3\n"
              "b{x=\"2\",y=\"q\\\"\"} -4\n"
              "# HELP d No labels.\n"
              "# TYPE d gauge\n"
              "d 0.25\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndEndWithInf) {
    std::string out;
    TextWriter w(out);
    const double bounds[] = {0.1, 1, 2.5};
    const std::uint64_t counts[] = {2, 0, 3, 1};  // per bucket, +Inf last
    w.family("h_seconds", "H.", TextWriter::Type::histogram);
    w.histogram("h_seconds", {{"route", "/x"}}, bounds, 3, counts, 7.75);
    EXPECT_EQ(out,
              "# HELP h_seconds H.\n"
              "# TYPE h_seconds histogram\n"
              "h_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
              "h_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
              "h_seconds_bucket{route=\"/x\",le=\"2.5\"} 5\n"
              "h_seconds_bucket{route=\"/x\",le=\"+Inf\"} 6\n"
              "h_seconds_sum{route=\"/x\"} 7.75\n"
              "h_seconds_count{route=\"/x\"} 6\n");
}

TEST(MetricsHistogram, BucketBoundsAreInclusive) {
    Histogram h;
    h.observe(1ms);         // le 0.001
    h.observe(1001us);      // le 0.0025
    h.observe(5ms);         // le 0.005
    h.observe(30s);         // le 30
    h.observe(31s);         // +Inf
    h.observe(-5ms);        // a clock that went back counts as 0
    const auto s = h.read();
    EXPECT_EQ(s.counts[0], 2u);
    EXPECT_EQ(s.counts[1], 1u);
    EXPECT_EQ(s.counts[2], 1u);
    EXPECT_EQ(s.counts[duration_buckets.size() - 1], 1u);
    EXPECT_EQ(s.counts[duration_buckets.size()], 1u);
    EXPECT_EQ(s.count(), 6u);
    EXPECT_EQ(s.sum_ns, 1'000'000u + 1'001'000u + 5'000'000u + 30'000'000'000u + 31'000'000'000u);
}

// ---------------------------------------------------------------- the registry

// The modules' counters are tested with their sources; the histogram is this file's.
TEST(MetricsHistogram, ObservationsFromManyThreadsAddUp) {
    Histogram h;
    constexpr int threads = 4;
    constexpr int each = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&h] {
            for (int i = 0; i < each; ++i) h.observe(2ms);
        });
    for (auto& w : workers) w.join();
    const auto s = h.read();
    EXPECT_EQ(s.count(), std::uint64_t{threads} * each);
    EXPECT_EQ(s.sum_ns, std::uint64_t{threads} * each * 2'000'000);
}

// A module's own families, in the order the sources were added, before the process's.
TEST(MetricsRender, SourcesRenderInTheOrderAddedBeforeTheProcessFamilies) {
    struct Named final : Source {
        std::string name;
        explicit Named(std::string n) : name(std::move(n)) {}
        void render(TextWriter& w) const override {
            w.family(name, "A test family.", TextWriter::Type::counter);
            w.sample(name, {}, std::uint64_t{7});
        }
    };
    const Named first("ostrand_first_total");
    const Named second("ostrand_second_total");
    Registry r;
    r.add(first);
    r.add(second);
    ProcessStats process;
    process.open_fds = 3;
    const auto text = render(r, {.version = "0", .process = process});
    const auto a = text.find("# HELP ostrand_first_total A test family.\n# TYPE ostrand_first_total counter\n"
                             "ostrand_first_total 7\n");
    const auto b = text.find("ostrand_second_total 7\n");
    const auto c = text.find("process_open_fds 3\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST(MetricsRender, AFreshRegistryShowsOnlyWhatHasAValue) {
    Registry r;
    const auto text = render(r, {.version = "0"});
    EXPECT_EQ(text.find("ostrand_http_requests_total"), std::string::npos);
    EXPECT_EQ(text.find("ostrand_wallet_encryption_info"), std::string::npos);
    EXPECT_EQ(text.find("ostrand_relay_"), std::string::npos);
    EXPECT_EQ(text.find("process_"), std::string::npos);
    EXPECT_NE(text.find("ostrand_build_info{version=\"0\"} 1\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace ostrand::metrics
