/*
 * Checks the decisions an HTTP server takes about a connection, from the end of the header block
 * to the choice of which idle connection to close. The functions under test get plain values and
 * return a verdict, and times are passed in, so no socket is opened and no clock is read. Most
 * tests walk a table of cases and put the case's label in the trace. They share no state and can
 * run in any order.
 */
#include "http/connection_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::connection {
namespace {

using namespace std::chrono_literals;

// Incomplete means that more bytes could still finish the block, so a lone CR at the very end is
// not yet malformed: its LF may be in the next read. The size counts up to and including the blank
// line, as in 14 bytes of request line plus two CRLF pairs, 18.
TEST(HeaderScan, FindsTheBlankLineAndRefusesLinesThatReadTwoWays) {
    using K = HeaderScan::Kind;
    struct Case {
        std::string bytes;
        K kind;
        // Stays 0 for incomplete and malformed input, where the scan must not report a usable
        // length.
        std::size_t size = 0;
    };
    // 27 bytes. The case that appends stray line ends to it still expects 27, which shows that the
    // scan stops at the blank line.
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const Case cases[] = {
        {"", K::incomplete},
        {"GET / HTTP/1.1\r", K::incomplete},
        {"GET / HTTP/1.1\r\nHost: x\r\n", K::incomplete},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", K::incomplete},
        {get, K::complete, get.size()},
        // What follows the blank line is the body (or the next request): not scanned.
        {get + "\n\r bare", K::complete, get.size()},
        {"GET / HTTP/1.1\r\n\r\n", K::complete, 18},
        // A bare LF ends a line for some readers and not for others.
        {"GET / HTTP/1.1\nHost: x\r\n\r\n", K::malformed},
        {"GET / HTTP/1.1\r\nHost: x\n\r\n", K::malformed},
        {"GET / HTTP/1.1\r\nHost: x\r\n\n", K::malformed},
        {"GET / HTTP/1.1\r\n\n", K::malformed},
        // A bare CR likewise.
        {"GET / HTTP/1.1\rHost: x\r\n\r\n", K::malformed},
        // A folded line continues the one before for some readers only.
        {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", K::malformed},
        {"GET / HTTP/1.1\r\nX: a\r\n\tTransfer-Encoding: chunked\r\n\r\n", K::malformed},
        {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", K::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto scan = scan_header_block(c.bytes);
        EXPECT_EQ(scan.kind, c.kind);
        EXPECT_EQ(scan.size, c.size);
    }
}

// Several Transfer-Encoding values are read as one list, so two entries "gzip" and "chunked" give
// the same result as "gzip, chunked". Not implemented is the answer only when a single chunked
// comes last after another coding. A Content-Length beside any coding, or any coding in HTTP/1.0,
// is a bad request whatever the coding is.
TEST(Framing, OnlyOneReadingOfTheBodyIsAccepted) {
    struct Case {
        // Major and minor digits together: 11 is HTTP/1.1 and 10 is HTTP/1.0.
        unsigned version;
        std::vector<std::string_view> te;
        bool content_length;
        Framing want;
    };
    const Case cases[] = {
        {11, {}, false, Framing::ok},
        {11, {}, true, Framing::ok},
        {10, {}, true, Framing::ok},
        {11, {"chunked"}, false, Framing::ok},
        {11, {"Chunked"}, false, Framing::ok},
        {11, {" chunked "}, false, Framing::ok},
        {11, {"chunked,"}, false, Framing::ok},
        // Codings that do not end the body in chunked leave its length unknown.
        {11, {"gzip"}, false, Framing::bad_request},
        {11, {"identity"}, false, Framing::bad_request},
        {11, {"deflate"}, false, Framing::bad_request},
        {11, {"x-unknown"}, false, Framing::bad_request},
        {11, {""}, false, Framing::bad_request},
        {11, {","}, false, Framing::bad_request},
        {11, {"chunked, gzip"}, false, Framing::bad_request},
        {11, {"chunked, chunked"}, false, Framing::bad_request},
        {11, {"chunked", "chunked"}, false, Framing::bad_request},
        {11, {"chunked;q=1"}, false, Framing::bad_request},
        // Chunked last, after a coding we cannot undo.
        {11, {"gzip, chunked"}, false, Framing::not_implemented},
        {11, {"gzip", "chunked"}, false, Framing::not_implemented},
        // Both framings at once, or chunked where HTTP/1.0 has none.
        {11, {"chunked"}, true, Framing::bad_request},
        {11, {"gzip"}, true, Framing::bad_request},
        {10, {"chunked"}, false, Framing::bad_request},
        {10, {"gzip"}, false, Framing::bad_request},
    };
    for (const auto& c : cases) {
        // Builds a label such as "HTTP/11 TE: [gzip] [chunked]", with brackets so that an empty
        // value or outer spaces can be seen.
        std::string trace = "HTTP/" + std::to_string(c.version) + " TE:";
        for (auto v : c.te) trace += " [" + std::string(v) + "]";
        SCOPED_TRACE(trace + (c.content_length ? " +CL" : ""));
        EXPECT_EQ(check_framing(c.version, c.te, c.content_length), c.want);
    }
}

// Closing a TCP socket with unread input can reset the connection and lose the reply, so an unread
// body is either drained or lingered over. A broken body lingers however small it is.
TEST(AfterReply, DecidesWhatBecomesOfTheConnection) {
    struct Case {
        const char* what;
        AfterReply state;
        Next want;
    };
    // Fields left out keep their defaults, which describe a fully read body on a connection that
    // may stay open. No declared length means unknown, not zero, so an unread chunked body is
    // never drained. The drain limit itself is still drained; one byte more is not. A client
    // waiting for 100 Continue was never invited to send, so even a huge declared body leads to a
    // plain close.
    const Case cases[] = {
        {"read body, keep-alive", {}, Next::keep},
        {"read body, close asked", {.keep_alive = false}, Next::close},
        {"read body, stopping", {.stopping = true}, Next::close},
        {"broken body", {.body_broken = true, .body_done = false}, Next::linger_and_close},
        {"broken body even when small",
         {.body_broken = true, .body_done = false, .declared = 10},
         Next::linger_and_close},
        {"small unread body", {.body_done = false, .declared = 10}, Next::drain_and_keep},
        {"unread body at the drain limit", {.body_done = false, .declared = drain_limit},
         Next::drain_and_keep},
        {"unread body past the drain limit", {.body_done = false, .declared = drain_limit + 1},
         Next::linger_and_close},
        {"unread chunked body", {.body_done = false}, Next::linger_and_close},
        {"small unread body, close asked", {.keep_alive = false, .body_done = false, .declared = 10},
         Next::drain_and_close},
        {"small unread body, stopping", {.stopping = true, .body_done = false, .declared = 10},
         Next::drain_and_close},
        {"client still waits for 100 Continue",
         {.body_done = false, .declared = 10, .awaits_continue = true},
         Next::close},
        {"large body never invited", {.body_done = false, .declared = 1 << 30, .awaits_continue = true},
         Next::close},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(after_reply(c.state), c.want);
    }
}

// The deadline is the start plus the grace plus the bytes received divided by the minimum rate.
// With 512 bytes at 1024 a second that is 10 s + 0.5 s, so fractions of a second must survive. 20
// bytes earn about 0.02 s.
TEST(BodyDeadline, GraceThenAMinimumPace) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    EXPECT_EQ(body_deadline(t0, 0, 10s, 1024), t0 + 10s);
    EXPECT_EQ(body_deadline(t0, 1024, 10s, 1024), t0 + 11s);
    EXPECT_EQ(body_deadline(t0, 512, 10s, 1024), t0 + 10500ms);
    // One byte a second falls behind: after 20 s it has earned far less than 20 s.
    EXPECT_LT(body_deadline(t0, 20, 10s, 1024), t0 + 20s);
    // No overflow for absurd counts.
    EXPECT_GT(body_deadline(t0, UINT64_MAX, 10s, 1), t0);
    // A rate of zero leaves just the grace, and must not become a division by zero.
    EXPECT_EQ(body_deadline(t0, 5000, 10s, 0), t0 + 10s);
}

// HTTP/1.1 requires exactly one Host line, while HTTP/1.0 may go without. Two are refused in both,
// since readers could pick different ones.
TEST(HostLines, OneForHttp11AtMostOneForAny) {
    struct Case {
        const char* what;
        unsigned version;
        std::size_t lines;
        bool ok;
    };
    const Case cases[] = {
        {"1.1 with one", 11, 1, true},   {"1.1 without", 11, 0, false},
        {"1.1 with two", 11, 2, false},  {"1.1 with many", 11, 50, false},
        {"1.0 without", 10, 0, true},    {"1.0 with one", 10, 1, true},
        {"1.0 with two", 10, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(host_lines_ok(c.version, c.lines), c.ok);
    }
}

// Without the reserve the limit is three quarters of the budget, 75 of 100; with it, the full 100.
// Both limits are inclusive. Adding 10 to UINT64_MAX would wrap round to 9 and seem to fit, so the
// sum must not be trusted. Holding 90 against a limit of 75 must not wrap below zero either.
TEST(BodyMemory, TheLastQuarterIsKeptForTheReserve) {
    struct Case {
        const char* what;
        std::uint64_t held, more, budget;
        bool reserve, fits;
    };
    const Case cases[] = {
        {"empty, within three quarters", 0, 75, 100, false, true},
        {"empty, past three quarters", 0, 76, 100, false, false},
        {"empty, the reserve may take it all", 0, 100, 100, true, true},
        {"reserve, past the budget", 0, 101, 100, true, false},
        {"others fill three quarters: only the reserve fits", 75, 1, 100, false, false},
        {"others fill three quarters: the reserve still fits", 75, 25, 100, true, true},
        {"held already past the lesser limit", 90, 0, 100, false, false},
        {"no overflow on huge requests", 10, UINT64_MAX, 100, true, false},
        {"no overflow on huge requests, no reserve", 10, UINT64_MAX - 5, 100, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(body_fits(c.held, c.more, c.budget, c.reserve), c.fits);
    }
    // The reserve is the remaining quarter: 16 MiB of 64 MiB.
    EXPECT_EQ(body_reserve(64 * 1024 * 1024), 16u * 1024 * 1024);
}

// A connection idle for exactly the grace can already be closed. If the longest idle has waited
// 600 ms of 1 s, the answer is to look again in 400 ms. While one connection is already closing,
// no second is chosen, even one idle for 40 s.
TEST(MakeRoom, ClosesTheLongestIdleOnceItsGraceHasPassed) {
    using K = MakeRoom::Kind;
    const auto now = std::chrono::steady_clock::time_point{} + 1000s;
    const std::chrono::milliseconds grace = 1s;
    // Left empty on purpose: a connection with no idle time is in use and never a candidate.
    const std::optional<std::chrono::steady_clock::time_point> busy;
    struct Case {
        const char* what;
        std::vector<OpenConnection> open;
        K kind;
        // Position in the list passed in, so it holds only as long as that list is unchanged.
        std::size_t index = 0;
        std::chrono::steady_clock::time_point until{};
    };
    const std::vector<Case> cases = {
        {"all busy: look again after the grace", {{busy}, {busy}}, K::wait_until, 0, now + 1s},
        {"nothing open", {}, K::wait_until, 0, now + 1s},
        {"the longest idle goes", {{now - 5s}, {busy}, {now - 30s}, {now - 2s}}, K::close, 2},
        {"idle exactly the grace", {{busy}, {now - 1s}}, K::close, 1},
        {"idle within the grace: wait for it",
         {{now - 300ms}, {busy}, {now - 600ms}}, K::wait_until, 0, now + 400ms},
        {"one close at a time", {{now - 30s, true}, {now - 40s}}, K::wait_until, 0, now + 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = make_room(c.open, now, grace);
        EXPECT_EQ(got.kind, c.kind);
        // Just the field that belongs to the kind is compared; the other one in the table is a
        // filler.
        if (c.kind == K::close) EXPECT_EQ(got.index, c.index);
        else EXPECT_EQ(got.until, c.until);
    }
}

}  // namespace
}  // namespace ostrand::connection
