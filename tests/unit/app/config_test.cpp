/*
 * Checks how settings are read from environment variables: first the number and UTF-8 helpers,
 * then the readers for single settings and groups, then read_environment(), which gives all parts
 * at once or one error. The tests change the real environment of the process, so EnvVar guards
 * hold the old values and put them back. Tables of cases set or clear their variables for each
 * row, so no row sees what an earlier one left. Bad values are answered in two ways: NWC_TIMEOUT
 * and PORT fall back to a default, while the readers that can fail return a message that names the
 * variable.
 */
#include "app/config.hpp"
#include "app/delivery_config.hpp"
#include "http/http_limits.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ostrand::config {
namespace {

// 18446744073709551615 is 2^64 - 1, the largest value that fits; one more is out of range, a
// different error from text that is no number. One plus sign and leading zeros are accepted, a
// minus sign is refused even for zero, and blanks are not trimmed.
TEST(ConfigNumbers, Syntax) {
    // A number, or why the text is not one.
    using Want = boost::system::result<std::uint64_t, std::errc>;
    constexpr auto invalid = std::errc::invalid_argument;
    constexpr auto too_large = std::errc::result_out_of_range;
    struct Case { const char* text; Want want; };
    const Case cases[] = {
        {"45", 45},
        {"+45", 45},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", too_large},
        {"99999999999999999999", too_large},
        {" 45", invalid},
        {"45 ", invalid},
        {"45s", invalid},
        {"-1", invalid},
        {"-0", invalid},
        {"4.5", invalid},
        {"1_000", invalid},
        {"1,000", invalid},
        {"0x10", invalid},
        {"", invalid},
        {"+", invalid},
        {"++1", invalid},
        {"\xd9\xa1", invalid},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const auto got = parse_u64(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) EXPECT_EQ(*got, *c.want);
        else EXPECT_EQ(got.error(), c.want.error());
    }
}

// Zero is accepted as a port. A number above 65535 and text that is no number give different
// errors, as with parse_u64.
TEST(ConfigNumbers, PortRange) {
    EXPECT_EQ(parse_u16("65535").value(), 65535);
    EXPECT_EQ(parse_u16("+65535").value(), 65535);
    EXPECT_EQ(parse_u16("0").value(), 0);
    EXPECT_EQ(parse_u16("65536").error(), std::errc::result_out_of_range);
    // would wrap to 0 if truncated
    EXPECT_EQ(parse_u16("4294967296").error(), std::errc::result_out_of_range);
    EXPECT_EQ(parse_u16("8080 ").error(), std::errc::invalid_argument);
}

// Among the refused rows, c0 af would decode to 2f, a slash that fits in one byte, so the two-byte
// form is overlong; ed a0 80 would be U+D800, a surrogate; f4 90 80 80 would be U+110000, one past
// the largest code point, which f4 8f bf bf encodes.
TEST(ConfigUtf8, Validation) {
    struct Case { const char* name; std::string text; bool valid; };
    const Case cases[] = {
        {"ascii", "nostr+walletconnect://abc", true},
        {"two bytes", "caf\xc3\xa9", true},
        {"three bytes", "\xe2\x82\xac", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"largest", "\xf4\x8f\xbf\xbf", true},
        {"lone continuation", "\x80", false},
        {"truncated", "caf\xc3", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"latin-1", "\xe9t\xe9", false},
        {"ff byte", "\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

// Sets or clears an environment variable for one test and restores it after.
class EnvVar {
public:
    // The name pointer is kept, not copied, so it has to outlive the guard; the tests pass string
    // literals. The old value is copied at once, because a later setenv or unsetenv may invalidate
    // what getenv returned.
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    // An unset variable and an empty one are different states, so a variable that was not there is
    // removed, not set to the empty string. Guards on the same name nest: the inner one is
    // destroyed first, and the outer one then puts back the value from before both.
    ~EnvVar() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
    void clear() { ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// An empty value counts as present, so a reader that wants to treat it as not set has to do so
// itself. The single byte e9 is Latin-1 for the letter that c3 a9 encodes in UTF-8, and alone it
// is not valid Unicode text.
TEST(ConfigEnv, ReadVarStates) {
    EnvVar var("OSTRAND_TEST_VAR");
    var.clear();
    EXPECT_EQ(read_var("OSTRAND_TEST_VAR").state, VarState::not_present);
    var.set("");
    auto got = read_var("OSTRAND_TEST_VAR");
    EXPECT_EQ(got.state, VarState::present);
    EXPECT_EQ(got.value, "");
    var.set("caf\xc3\xa9");
    EXPECT_EQ(read_var("OSTRAND_TEST_VAR").value, "caf\xc3\xa9");
    var.set("caf\xe9");
    EXPECT_EQ(read_var("OSTRAND_TEST_VAR").state, VarState::not_unicode);
}

// Neither function reports an error: whatever does not parse or fit gives 30 or 8080. Zero is a
// number like any other and is kept, so it does not mean not set. In the out of range row the port
// is one above 65535.
TEST(ConfigEnv, TimeoutAndPortFallBackToDefaults) {
    EnvVar timeout("NWC_TIMEOUT"), port_var("PORT");
    struct Case { const char* name; std::optional<std::string> timeout, port; std::uint64_t want_timeout; std::uint16_t want_port; };
    const Case cases[] = {
        {"not set", std::nullopt, std::nullopt, 30, 8080},
        {"values", "45", "65535", 45, 65535},
        {"plus sign", "+45", "+1", 45, 1},
        {"zero", "0", "0", 0, 0},
        {"empty", "", "", 30, 8080},
        {"blank after", "45 ", "8080 ", 30, 8080},
        {"out of range", "18446744073709551616", "65536", 30, 8080},
        {"not unicode", "4\xff", "8\xff", 30, 8080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.timeout) timeout.set(*c.timeout); else timeout.clear();
        if (c.port) port_var.set(*c.port); else port_var.clear();
        EXPECT_EQ(timeout_seconds(), c.want_timeout);
        EXPECT_EQ(port(), c.want_port);
    }
}

// Here, unlike with PORT, a bad value is an error. Setting the port is what enables the listener,
// even to 0, so the port number alone does not tell whether it is on. The address is checked even
// when the port is not set. An IPv6 host comes back in brackets, though brackets in the variable
// are refused: ::1 gives [::1].
TEST(ConfigEnv, OpsListenerSettings) {
    EnvVar port_var("OSTRAND_OPS_PORT"), bind_var("OSTRAND_OPS_BIND");
    struct Case {
        const char* name;
        std::optional<std::string> port, bind;
        bool ok;
        bool enabled;
        std::uint16_t want_port;
        const char* want_host;
        const char* error;  // names the variable
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, true, false, 0, "127.0.0.1", nullptr},
        {"port", "9100", std::nullopt, true, true, 9100, "127.0.0.1", nullptr},
        {"free port", "0", std::nullopt, true, true, 0, "127.0.0.1", nullptr},
        {"v6 any", "9100", "::", true, true, 9100, "[::]", nullptr},
        {"v4", "9100", "10.1.2.3", true, true, 9100, "10.1.2.3", nullptr},
        {"bind without port", std::nullopt, "::1", true, false, 0, "[::1]", nullptr},
        {"port too large", "65536", std::nullopt, false, false, 0, "", "OSTRAND_OPS_PORT"},
        {"port empty", "", std::nullopt, false, false, 0, "", "OSTRAND_OPS_PORT"},
        {"port words", "metrics", std::nullopt, false, false, 0, "", "OSTRAND_OPS_PORT"},
        {"port not unicode", "91\xff", std::nullopt, false, false, 0, "", "OSTRAND_OPS_PORT"},
        {"bind name", "9100", "localhost", false, false, 0, "", "OSTRAND_OPS_BIND"},
        {"bind brackets", "9100", "[::1]", false, false, 0, "", "OSTRAND_OPS_BIND"},
        {"bind without port, bad", std::nullopt, "x", false, false, 0, "", "OSTRAND_OPS_BIND"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.port) port_var.set(*c.port); else port_var.clear();
        if (c.bind) bind_var.set(*c.bind); else bind_var.clear();
        auto ops = ops_settings();
        ASSERT_EQ(ops.has_value(), c.ok) << (ops ? "" : ops.error());
        if (!c.ok) {
            EXPECT_TRUE(ops.error().starts_with(c.error)) << ops.error();
            continue;
        }
        EXPECT_EQ(ops->enabled, c.enabled);
        EXPECT_EQ(ops->port, c.want_port);
        EXPECT_EQ(ops->bind.host, c.want_host);
        EXPECT_EQ(ops->bind_set, c.bind.has_value());
    }
}

TEST(ConfigEnv, LogFormat) {
    EnvVar var("OSTRAND_LOG_FORMAT");
    // Turns an error into nullopt, so a wrong refusal fails the comparison with a format instead
    // of reading a value that is not there.
    auto format = [] {
        auto got = log_format();
        return got ? std::optional<log::Format>(*got) : std::nullopt;
    };
    var.clear();
    EXPECT_EQ(format(), log::Format::text);
    var.set("text");
    EXPECT_EQ(format(), log::Format::text);
    var.set("json");
    EXPECT_EQ(format(), log::Format::json);
    // Only the two exact lower-case words are accepted; an empty value is refused, not treated as
    // not set. The message is the same for each, so it does not repeat the bad value.
    for (const char* bad : {"", "JSON", "logfmt", "json\xff"}) {
        var.set(bad);
        auto got = log_format();
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error(), "OSTRAND_LOG_FORMAT must be \"text\" or \"json\"");
    }
}

// The count has to come from the CPUs this thread may run on, not from those of the machine. The
// test narrows the mask to one CPU, expects 1 and puts the old mask back.
TEST(ConfigEnv, AvailableCpusFollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(available_cpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
    // CPU 0 may be outside the mask, so the first CPU that is in it is taken.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) GTEST_SKIP() << "the affinity cannot be changed here";
    // An EXPECT, so that on a failure the test still goes on to restore the mask; an ASSERT would
    // return and leave the thread on one CPU for later tests.
    EXPECT_EQ(available_cpus(), 1u);
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
}

// The argument is the number of CPUs, used when the variable is not set; a count of 0 then gives 1
// thread. A given number is not capped by the CPUs, so 1024 is accepted with 2, but it has to be
// from 1 to 1024.
TEST(ConfigEnv, WorkerThreads) {
    EnvVar var("OSTRAND_WORKER_THREADS");
    struct Case { const char* name; std::optional<std::string> value; unsigned cpus; unsigned want; bool fails; };
    const Case cases[] = {
        {"not set: one per CPU", std::nullopt, 8, 8, false},
        {"not set, CPUs unknown", std::nullopt, 0, 1, false},
        {"one", "1", 8, 1, false},
        {"largest", "1024", 2, 1024, false},
        {"zero", "0", 2, 0, true},
        {"too many", "1025", 2, 0, true},
        {"empty", "", 2, 0, true},
        {"not a number", "two", 2, 0, true},
        {"not unicode", "2\xff", 2, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) var.set(*c.value); else var.clear();
        const auto got = worker_threads(c.cpus);
        ASSERT_EQ(got.has_error(), c.fails) << (got ? std::to_string(*got) : got.error());
        if (!c.fails) EXPECT_EQ(*got, c.want);
        if (c.fails) EXPECT_TRUE(got.error().starts_with("OSTRAND_WORKER_THREADS ")) << got.error();
    }
    var.set("70000secret");
    EXPECT_EQ(worker_threads(2).error(), "OSTRAND_WORKER_THREADS must be a number from 1 to 1024");
}

// The limits the environment gives; a failure of the test when it gives an error.
HttpLimits limits_from_env(std::uint64_t open_files) {
    auto got = read_http_limits(open_files);
    EXPECT_TRUE(got.has_value()) << got.error();
    // The failure is already recorded, so default limits let the caller go on without reading a
    // value from a failed result.
    return got ? *got : HttpLimits{};
}

TEST(HttpLimitsEnv, DefaultsValuesAndRefusals) {
    const char* names[] = {"OSTRAND_HEADER_TIMEOUT", "OSTRAND_IDLE_TIMEOUT",   "OSTRAND_BODY_TIMEOUT",
                           "OSTRAND_WRITE_TIMEOUT",  "OSTRAND_MAX_CONNECTIONS", "OSTRAND_MAX_STREAMS",
                           "OSTRAND_BODY_MEMORY"};
    // Pointers keep each guard in place while the vector grows. Guards held by value would be
    // copied and the old ones destroyed, and each destructor would put its variable back after it
    // was cleared.
    std::vector<std::unique_ptr<EnvVar>> vars;
    for (auto* n : names) {
        vars.push_back(std::make_unique<EnvVar>(n));
        vars.back()->clear();
    }

    // Defaults: the connection cap follows the open-file limit, less a reserve.
    auto defaults = limits_from_env(1024);
    EXPECT_EQ(defaults.header_time, std::chrono::seconds(10));
    EXPECT_EQ(defaults.idle_time, std::chrono::seconds(60));
    EXPECT_EQ(defaults.body_time, std::chrono::seconds(10));
    EXPECT_EQ(defaults.write_time, std::chrono::seconds(30));
    // 1024 open files less 128 leave 896 connections, and the streams are three quarters of that:
    // 896 * 3 / 4 = 672.
    EXPECT_EQ(defaults.max_connections, 896u);
    EXPECT_EQ(defaults.max_streams, 672u);
    EXPECT_EQ(defaults.body_memory, 64u * 1024 * 1024);
    // The derived cap has a floor and a ceiling: 50 files are fewer than the 128 held back, yet 16
    // connections remain, and 2^40 files give one million.
    EXPECT_EQ(limits_from_env(50).max_connections, 16u);
    EXPECT_EQ(limits_from_env(1ull << 40).max_connections, 1'000'000u);

    // These guards save the already cleared state, and being declared later they are destroyed
    // before those in vars, which then restore the real values.
    EnvVar idle("OSTRAND_IDLE_TIMEOUT");
    EnvVar conns("OSTRAND_MAX_CONNECTIONS");
    idle.set("5");
    conns.set("100");
    auto set = limits_from_env(1024);
    EXPECT_EQ(set.idle_time, std::chrono::seconds(5));
    EXPECT_EQ(set.max_connections, 100u);
    // The stream limit follows the given connection limit, not the open-file limit: 100 * 3 / 4 =
    // 75.
    EXPECT_EQ(set.max_streams, 75u);
    idle.clear();
    conns.clear();

    struct Bad {
        const char* name;
        const char* value;
    };
    // Limits are refused outright, not clamped or replaced by a default: 65535 is one below the
    // smallest body memory accepted. One row is valid UTF-8 but no number, and long enough for the
    // check below that the message does not show the value.
    const Bad bad[] = {
        {"OSTRAND_HEADER_TIMEOUT", "0"},     {"OSTRAND_IDLE_TIMEOUT", "1.5"},
        {"OSTRAND_BODY_TIMEOUT", "86401"},   {"OSTRAND_WRITE_TIMEOUT", ""},
        {"OSTRAND_MAX_CONNECTIONS", "0"},    {"OSTRAND_MAX_STREAMS", "-1"},
        {"OSTRAND_BODY_MEMORY", "65535"},    {"OSTRAND_MAX_CONNECTIONS", "caf\xc3\xa9 s3cr3t"},
        {"OSTRAND_BODY_MEMORY", "\xff"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(std::string(b.name) + "=" + b.value);
        // The guard lives for one row: it starts from the cleared state and returns to it, so the
        // next row has only its own bad variable set.
        EnvVar var(b.name);
        var.set(b.value);
        auto got = read_http_limits(1024);
        ASSERT_TRUE(got.has_error());
        const auto& message = got.error();
        EXPECT_EQ(message.rfind(b.name, 0), 0u) << message;
        // (Short values such as "0" can occur in the message's own numbers.)
        if (std::strlen(b.value) > 5) EXPECT_EQ(message.find(b.value), std::string::npos) << message;
    }
}

// The opt-in delivery variables: none set is all off; good values are taken, and
// an unusable one is an error naming the variable, never showing a secret.
TEST(DeliverySettingsEnv, DefaultsValuesAndRefusals) {
    EnvVar secret("WEBHOOK_SECRET"), secret_file("WEBHOOK_SECRET_FILE"), retries("WEBHOOK_RETRIES"),
        replay("OSTRAND_SSE_REPLAY"), timeout("OSTRAND_WEBHOOK_TIMEOUT");
    timeout.clear();
    secret.clear();
    secret_file.clear();
    retries.clear();
    replay.clear();
    auto off = delivery_settings();
    ASSERT_TRUE(off) << off.error();
    EXPECT_TRUE(off->webhook_secrets.empty());
    EXPECT_EQ(off->webhook_retries, 0u);
    EXPECT_EQ(off->sse_replay, 0u);
    EXPECT_EQ(off->webhook_timeout_seconds, 30u);

    const std::string good = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
    // Secrets are separated by a blank, and the same one twice still counts as two. The retries
    // and replay below are at their upper bounds, 100 and 100000, and a leading plus is accepted.
    secret.set(good + " " + good);
    retries.set("100");
    replay.set("+100000");
    timeout.set("2");
    auto on = delivery_settings();
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(on->webhook_secrets.size(), 2u);
    EXPECT_EQ(on->webhook_secret_source, "WEBHOOK_SECRET");
    EXPECT_EQ(on->webhook_retries, 100u);
    EXPECT_EQ(on->sse_replay, 100000u);
    EXPECT_EQ(on->webhook_timeout_seconds, 2u);
    retries.clear();
    replay.clear();
    timeout.clear();

    // From a file, one trailing line feed removed.
    const auto path = std::filesystem::temp_directory_path() / ("ostrand-secret-" + std::to_string(::getpid()));
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before it is read.
    std::ofstream(path) << good << "\n";
    // Cleared first, so that the source named below can only be the file.
    secret.clear();
    secret_file.set(path.string());
    auto from_file = delivery_settings();
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(from_file->webhook_secret_source, "WEBHOOK_SECRET_FILE");
    // Opening the same path again truncates it. The new value has the right prefix and is still
    // refused, and the error names the variable that holds the file name, not WEBHOOK_SECRET.
    std::ofstream(path) << "whsec_dG9vc2hvcnQ=\n";
    auto short_file = delivery_settings();
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error().rfind("WEBHOOK_SECRET_FILE must be whsec_", 0), 0u);
    std::filesystem::remove(path);
    secret_file.clear();

    struct Case {
        // Points at one of the guards above, which the loop sets for the row and clears after it.
        EnvVar* var;
        std::string value;
        std::string error;
    };
    const std::vector<Case> refused = {
        {&secret, "", "WEBHOOK_SECRET must be whsec_"},
        {&secret, "whsec_dG9vc2hvcnQ=", "WEBHOOK_SECRET must be whsec_"},
        {&secret, "caf\xc3", "WEBHOOK_SECRET is not valid Unicode"},
        {&retries, "101", "WEBHOOK_RETRIES must be a whole number from 0 to 100"},
        {&retries, "", "WEBHOOK_RETRIES must be a whole number from 0 to 100"},
        {&retries, "1.5", "WEBHOOK_RETRIES must be a whole number from 0 to 100"},
        {&replay, "100001", "OSTRAND_SSE_REPLAY must be a whole number from 0 to 100000"},
        {&replay, "-1", "OSTRAND_SSE_REPLAY must be a whole number from 0 to 100000"},
        {&timeout, "0", "OSTRAND_WEBHOOK_TIMEOUT must be a whole number of seconds from 1 to 300"},
        {&timeout, "301", "OSTRAND_WEBHOOK_TIMEOUT must be a whole number of seconds from 1 to 300"},
        {&timeout, "", "OSTRAND_WEBHOOK_TIMEOUT must be a whole number of seconds from 1 to 300"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.value);
        c.var->set(c.value);
        auto got = delivery_settings();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
        // This text occurs in the value of one of the rows, so finding it would mean the message
        // shows part of the secret.
        if (c.var == &secret) EXPECT_EQ(got.error().find("dG9v"), std::string::npos);
        c.var->clear();
    }
}

}  // namespace
}  // namespace ostrand::config

namespace ostrand::config {
namespace {

// Every variable read_environment() looks at, cleared for one test and restored after.
TEST(ConfigEnv, LnurlSettings) {
    EnvVar ca("OSTRAND_LNURL_CA_FILE"), allow("OSTRAND_LNURL_ALLOW_PRIVATE"), timeout("OSTRAND_LNURL_TIMEOUT");
    // README.md is accepted as a CA file, so lnurl_settings() does not ask for certificates in it.
    const std::string readable = std::string(OSTRAND_SOURCE_DIR) + "/README.md";
    struct Case {
        const char* name;
        std::optional<std::string> ca, allow, timeout;
        const char* error;  // the variable the error names; nullptr: accepted
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, nullptr},
        {"all set", readable, "127.0.0.1:8443,localhost", "3", nullptr},
        {"a missing CA file", "/nonexistent/ca.pem", std::nullopt, std::nullopt, "OSTRAND_LNURL_CA_FILE"},
        {"an empty CA file name", "", std::nullopt, std::nullopt, "OSTRAND_LNURL_CA_FILE"},
        {"an empty allow list", std::nullopt, "", std::nullopt, "OSTRAND_LNURL_ALLOW_PRIVATE"},
        {"an empty entry", std::nullopt, "a,,b", std::nullopt, "OSTRAND_LNURL_ALLOW_PRIVATE"},
        {"port 0", std::nullopt, "host:0", std::nullopt, "OSTRAND_LNURL_ALLOW_PRIVATE"},
        {"not unicode", std::nullopt, "h\xff", std::nullopt, "OSTRAND_LNURL_ALLOW_PRIVATE"},
        {"timeout 0", std::nullopt, std::nullopt, "0", "OSTRAND_LNURL_TIMEOUT"},
        {"timeout 61", std::nullopt, std::nullopt, "61", "OSTRAND_LNURL_TIMEOUT"},
        {"timeout words", std::nullopt, std::nullopt, "ten", "OSTRAND_LNURL_TIMEOUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ca) ca.set(*c.ca); else ca.clear();
        if (c.allow) allow.set(*c.allow); else allow.clear();
        if (c.timeout) timeout.set(*c.timeout); else timeout.clear();
        auto got = lnurl_settings();
        ASSERT_EQ(got.has_value(), c.error == nullptr) << (got ? "" : got.error());
        if (c.error) {
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
            // The error must not repeat the list. An empty list is left out because find on an
            // empty string matches at once.
            if (c.allow && !c.allow->empty()) EXPECT_EQ(got.error().find(*c.allow), std::string::npos);
            continue;
        }
        EXPECT_EQ(got->ca_file, c.ca);
        EXPECT_EQ(got->timeout_seconds, c.timeout ? 3u : 10u);
        // The list entry localhost has no port, so it covers port 1 too; without a list localhost
        // is not allowed.
        EXPECT_EQ(got->allow_private.allows("localhost", 1), c.allow.has_value());
    }
}

// A variable that read_environment() starts to read has to be added to this list, or a value set
// in the shell that runs the tests could change their results.
class WholeEnvironment {
public:
    WholeEnvironment() {
        for (const char* name :
             {"NWC_URI", "NWC_URI_FILE", "NWC_TIMEOUT", "PORT", "OSTRAND_LOG", "OSTRAND_LOG_FORMAT", "NO_COLOR",
              "OSTRAND_TOKEN", "OSTRAND_TOKEN_FILE", "OSTRAND_RECEIVE_TOKEN", "OSTRAND_RECEIVE_TOKEN_FILE",
              "OSTRAND_CORS_ORIGINS", "OSTRAND_BIND", "OSTRAND_OPS_PORT", "OSTRAND_OPS_BIND",
              "OSTRAND_STOP_ON_SIGTERM", "OSTRAND_IDEMPOTENCY", "OSTRAND_IDEMPOTENCY_TTL",
              "OSTRAND_CATCHUP_INTERVAL", "OSTRAND_CATCHUP_WINDOW", "OSTRAND_HEADER_TIMEOUT",
              "OSTRAND_IDLE_TIMEOUT", "OSTRAND_BODY_TIMEOUT", "OSTRAND_WRITE_TIMEOUT", "OSTRAND_MAX_CONNECTIONS",
              "OSTRAND_MAX_STREAMS", "OSTRAND_BODY_MEMORY", "WEBHOOK_URL", "WEBHOOK_SECRET", "WEBHOOK_SECRET_FILE",
              "WEBHOOK_RETRIES", "OSTRAND_SSE_REPLAY", "OSTRAND_WEBHOOK_TIMEOUT", "HTTP_PROXY", "http_proxy",
              "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "OSTRAND_DATABASE_URL",
              "OSTRAND_DATABASE_URL_FILE", "OSTRAND_RETENTION_DAYS", "OSTRAND_LNURL_CA_FILE",
              "OSTRAND_LNURL_ALLOW_PRIVATE", "OSTRAND_LNURL_TIMEOUT"}) {
            vars_.push_back(std::make_unique<EnvVar>(name));
            vars_.back()->clear();
        }
    }
    // Writes straight to the environment, past the guards, so only a name from the list above is
    // put back afterwards.
    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    std::vector<std::unique_ptr<EnvVar>> vars_;
};

const std::string good_uri =
    "nostr+walletconnect://dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659"
    "?relay=wss%3A%2F%2Frelay.example.com&secret=3c55b3bc3637a793520b5b17c79e4d9a1246328e25a62b837aa4859a26ba100c";

// One read gives every part: what is set is taken, the rest are the defaults; the
// proxy variables follow their precedence, upper case first.
TEST(ConfigLoad, OneReadGivesEveryPart) {
    WholeEnvironment env;
    env.set("NWC_URI", good_uri);
    auto bare = read_environment(1024);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->uri.relays, std::vector<std::string>{"wss://relay.example.com"});
    EXPECT_EQ(bare->timeout_seconds, default_timeout_seconds);
    EXPECT_EQ(bare->port, default_port);
    EXPECT_FALSE(bare->log_filter);
    EXPECT_TRUE(bare->color);
    EXPECT_FALSE(bare->webhook_url);
    EXPECT_FALSE(bare->webhook_proxies.http || bare->webhook_proxies.https || bare->webhook_proxies.no_proxy);
    EXPECT_FALSE(bare->ops.enabled);
    EXPECT_EQ(bare->http_limits.max_connections, 896u);

    env.set("NWC_TIMEOUT", "5");
    env.set("PORT", "0");
    env.set("OSTRAND_LOG", "ostrand=debug");
    env.set("NO_COLOR", "1");
    env.set("WEBHOOK_URL", "http://hooks.example/in");
    env.set("WEBHOOK_RETRIES", "3");
    env.set("http_proxy", "http://lower.example:1");
    env.set("HTTP_PROXY", "http://upper.example:1");
    // ALL_PROXY fills in only for a scheme without a variable of its own: http has one and keeps
    // it, https has none and gets this value.
    env.set("ALL_PROXY", "http://all.example:1");
    env.set("NO_PROXY", "");  // empty counts as not set
    env.set("no_proxy", "hooks.example");
    env.set("OSTRAND_MAX_CONNECTIONS", "100");
    auto set = read_environment(1024);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->timeout_seconds, 5u);
    EXPECT_EQ(set->port, 0u);
    EXPECT_EQ(set->log_filter, "ostrand=debug");
    EXPECT_FALSE(set->color);
    EXPECT_EQ(set->webhook_url, "http://hooks.example/in");
    EXPECT_EQ(set->delivery.webhook_retries, 3u);
    EXPECT_EQ(set->webhook_proxies.http, "http://upper.example:1");
    EXPECT_EQ(set->webhook_proxies.https, "http://all.example:1");
    EXPECT_EQ(set->webhook_proxies.no_proxy, "hooks.example");
    EXPECT_EQ(set->http_limits.max_connections, 100u);
}

// Catching up is off by default, on with an interval, and on by default with a store
// (at the default interval unless one is given).
TEST(ConfigLoad, CatchUpFollowsTheIntervalAndTheStore) {
    struct Case {
        const char* interval;  // nullptr: not set
        const char* database;
        bool enabled;
        std::uint64_t interval_seconds;
    };
    const Case cases[] = {
        {nullptr, nullptr, false, 300},
        {"5", nullptr, true, 5},
        {nullptr, "sqlite:/tmp/ostrand-config-test.db", true, 300},
        {"0", "sqlite:/tmp/ostrand-config-test.db", true, 0},
    };
    for (const auto& c : cases) {
        WholeEnvironment env;
        env.set("NWC_URI", good_uri);
        if (c.interval) env.set("OSTRAND_CATCHUP_INTERVAL", c.interval);
        if (c.database) env.set("OSTRAND_DATABASE_URL", c.database);
        auto config = read_environment(1024);
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->catch_up.enabled, c.enabled) << (c.interval ? c.interval : "-") << " " << (c.database ? c.database : "-");
        EXPECT_EQ(config->catch_up.interval_seconds, c.interval_seconds);
    }
}

// With several unusable values, the one the start-up has always checked first is
// the error; a secret's value never shows.
TEST(ConfigLoad, TheFirstUnusableValueInStartupOrderIsTheError) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> set;
        std::string want;
    };
    // The first row leaves NWC_URI out as well, so its error also shows that the log format is
    // looked at before the URI.
    const Case cases[] = {
        {"log format before the URI", {{"OSTRAND_LOG_FORMAT", "xml"}}, "OSTRAND_LOG_FORMAT must be \"text\" or \"json\""},
        {"no URI", {}, "NWC_URI environment variable is required: NotPresent"},
        {"URI not UTF-8", {{"NWC_URI", "nostr+walletconnect://\xff s3cr3t"}},
         "NWC_URI environment variable is required: NotUnicode"},
        {"URI and its file", {{"NWC_URI", good_uri}, {"NWC_URI_FILE", "/nonexistent"}},
         "NWC_URI and NWC_URI_FILE are both set: set only one"},
        {"bind before ops", {{"NWC_URI", good_uri}, {"OSTRAND_BIND", "nope"}, {"OSTRAND_OPS_PORT", "x"}},
         "OSTRAND_BIND must be an IPv4 or IPv6 address, such as 127.0.0.1, 0.0.0.0, ::1 or ::"},
        {"delivery before ops", {{"NWC_URI", good_uri}, {"WEBHOOK_RETRIES", "101"}, {"OSTRAND_OPS_PORT", "x"}},
         "WEBHOOK_RETRIES must be a whole number from 0 to 100"},
        {"sigterm before idempotency",
         {{"NWC_URI", good_uri}, {"OSTRAND_STOP_ON_SIGTERM", "yes"}, {"OSTRAND_IDEMPOTENCY", "x"}},
         "OSTRAND_STOP_ON_SIGTERM must be \"1\" or \"0\""},
        {"catch-up before the HTTP limits",
         {{"NWC_URI", good_uri}, {"OSTRAND_CATCHUP_WINDOW", "1"}, {"OSTRAND_BODY_MEMORY", "1"}},
         "OSTRAND_CATCHUP_WINDOW must be a whole number of seconds from 60 to 2592000"},
        {"the HTTP limits last", {{"NWC_URI", good_uri}, {"OSTRAND_BODY_MEMORY", "1"}},
         "OSTRAND_BODY_MEMORY must be a whole number from 65536 to 1099511627776"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WholeEnvironment env;
        for (const auto& [name, value] : c.set) env.set(name, value);
        auto got = read_environment(1024);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        // Only the row with a URI that is not UTF-8 holds this text; the message has to say
        // NotUnicode without showing the bytes.
        EXPECT_EQ(got.error().find("s3cr3t"), std::string::npos);
    }
}

}  // namespace
}  // namespace ostrand::config
