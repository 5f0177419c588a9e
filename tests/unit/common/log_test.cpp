/*
 * Tests the log: a filter text is parsed into directives, the most specific one decides whether a
 * target and level are written, and a message that passes becomes a text or JSON line. Most tests
 * call the formatting functions directly or read lines back from a Capture, which applies its own
 * filter. One test installs the log for the whole process and reads back what reached standard
 * output. The clock differs between calls, so text lines are compared from character 27 on, just
 * after the timestamp.
 */
#include "common/log.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ostrand::log {
namespace {

// The two blanks before INFO are the separator and the padding of the level to five characters.
TEST(LogFormat, LineLayout) {
    const std::regex layout(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO ostrand: started on 0\.0\.0\.0:8080\n$)");
    const auto line = format_line("ostrand", Level::info, "started on 0.0.0.0:8080", false);
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
}

// Levels are padded on the left, so the target starts in the same column, 34, whatever the level.
TEST(LogFormat, LevelIsAFiveCharacterField) {
    struct Case { Level level; const char* field; };
    const Case cases[] = {
        {Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"},
        {Level::warn, " WARN"},  {Level::error, "ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const auto line = format_line("nwc", c.level, "m", false);
        // 27 characters of timestamp, one blank, the field, one blank.
        ASSERT_GT(line.size(), 34u);
        EXPECT_EQ(line.substr(27, 7), std::string(" ") + c.field + " ");
        EXPECT_EQ(line.substr(34), "nwc: m\n");
    }
}

TEST(LogFormat, TimestampIsNowInUtc) {
    const auto before = std::chrono::system_clock::now();
    const auto line = format_line("ostrand", Level::info, "x", false);
    // std::tm counts years from 1900 and months from 0, hence the adjustments below.
    std::tm tm{};
    tm.tm_year = std::stoi(line.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(line.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(line.substr(8, 2));
    tm.tm_hour = std::stoi(line.substr(11, 2));
    tm.tm_min = std::stoi(line.substr(14, 2));
    tm.tm_sec = std::stoi(line.substr(17, 2));
    // timegm() reads the fields as UTC where mktime() would apply the local zone, so a line
    // stamped in local time fails on a machine outside UTC.
    const auto stamped = std::chrono::system_clock::from_time_t(timegm(&tm));
    // The fraction is not parsed, so `stamped` can lie almost a second before `before`: 12:00:00.9
    // is read back as 12:00:00. Two seconds cover that and a slow call.
    EXPECT_LE(std::chrono::abs(stamped - before), std::chrono::seconds(2));
}

TEST(LogFormat, ColourOnlyWhenAsked) {
    const auto plain = format_line("ostrand::routes", Level::error, "boom", false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);

    const auto coloured = format_line("ostrand::routes", Level::error, "boom", true);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    // No escape sequence follows the message, so the line ends the same way with and without
    // colour.
    EXPECT_TRUE(coloured.ends_with("boom\n"));
    // Without its escape sequences the coloured line reads like the plain one.
    const auto stripped = std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), "");
    // The two lines were stamped at different moments, so only what follows the timestamp can be
    // equal.
    EXPECT_EQ(stripped.substr(27), plain.substr(27));
}

// Level names are accepted in any of these spellings (DEBUG, warn, Trace), a blank after a comma
// is ignored, and a target may contain "::", "-" and ".". The directives keep the order of the
// text.
TEST(LogFilter, ParsesDirectives) {
    const auto got = parse_filter("ostrand=DEBUG, nwc=warn,ostrand::routes=off,a-b.c=Trace");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ((*got)[0].target, "ostrand");
    EXPECT_EQ((*got)[0].max, Level::debug);
    EXPECT_EQ((*got)[1].target, "nwc");
    EXPECT_EQ((*got)[1].max, Level::warn);
    EXPECT_EQ((*got)[2].max, Level::off);
    EXPECT_EQ((*got)[3].max, Level::trace);
}

// One bad directive voids the good ones beside it, as in "ostrand=info,nwc=loud". Empty text and a
// stray comma are invalid too, while a blank inside a target is not skipped.
TEST(LogFilter, AnyInvalidDirectiveRejectsTheWholeText) {
    const char* cases[] = {
        "",  "ostrand",         "ostrand=",         "=info",       "ostrand=verbose",
        ",", "ostrand=info,",   "ostrand=info,,nwc=info",          "ostrand=info,nwc",
        "ostrand=info=debug",   "ost rand=info",    "ostrand=info,nwc=loud",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_filter(text));
    }
}

// A directive covers its target and everything below it at a "::" boundary: "ostrand" covers
// "ostrand::routes::deep" but neither "ostrandx" nor "ostrand:". The longest match wins whatever
// the order, even if it is the stricter one, and a target without a match is not logged. With
// debug and then warn for the same target, warn applies, so info is dropped.
TEST(LogFilter, MostSpecificDirectiveDecides) {
    struct Case { const char* filter; const char* target; Level level; bool want; };
    const Case cases[] = {
        {"ostrand=info", "ostrand", Level::info, true},
        {"ostrand=info", "ostrand", Level::debug, false},
        {"ostrand=info", "ostrand::routes", Level::error, true},
        {"ostrand=info", "ostrand::routes::deep", Level::info, true},
        {"ostrand=info", "ostrandx", Level::error, false},
        {"ostrand=info", "nwc", Level::error, false},
        {"ostrand=info", "ostrand:", Level::error, false},
        {"ostrand=error,ostrand::routes=debug", "ostrand::routes", Level::debug, true},
        {"ostrand=error,ostrand::routes=debug", "ostrand", Level::warn, false},
        {"ostrand::routes=debug,ostrand=error", "ostrand::routes", Level::debug, true},
        {"ostrand=trace,ostrand::routes=off", "ostrand::routes", Level::error, false},
        {"ostrand=trace,ostrand::routes=off", "ostrand::other", Level::trace, true},
        {"ostrand=debug,ostrand=warn", "ostrand", Level::info, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
        // A fresh Capture for each case puts that case's filter in force until the end of the loop
        // body.
        Capture capture(c.filter);
        EXPECT_EQ(enabled(c.target, c.level), c.want);
        // write() has to apply the filter itself, so it is checked apart from enabled(): a
        // rejected line must not reach the capture even when the caller did not ask first.
        write(c.target, c.level, "m");
        EXPECT_EQ(capture.lines().size(), c.want ? 1u : 0u);
    }
}

// Captured lines come without their line feed, which is why these endings stop at the last
// character of the message. The debug line is below the filter's level and leaves no trace.
TEST(LogCapture, CollectsPlainLines) {
    Capture capture("ostrand=info");
    info("ostrand", "NWC timeout: {}s", 30);
    debug("ostrand", "hidden");
    error("ostrand::routes", "wallet call failed: {}", "timeout");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("  INFO ostrand: NWC timeout: 30s")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" ERROR ostrand::routes: wallet call failed: timeout"));
}

// The Capture is created on the main thread yet collects lines from the four others, so it must
// not be tied to the thread that made it.
TEST(LogCapture, LinesFromManyThreadsStayWhole) {
    Capture capture("ostrand=info");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) info("ostrand", "thread {} line {}", t, i);
        });
    for (auto& th : threads) th.join();
    const auto lines = capture.lines();
    // 4 threads with 200 lines each. A lost line shows up in this count, a mixed one in the
    // pattern below.
    ASSERT_EQ(lines.size(), 800u);
    const std::regex whole(R"(^\S+  INFO ostrand: thread \d line \d+$)");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

// The process's one install: an invalid filter falls back to the built-in one, a
// second install is refused, and lines written from several threads to standard
// output come out whole.
TEST(LogInstall, InvalidFilterFallsBackAndLinesStayWhole) {
    // mkstemp() replaces the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char path[] = "/tmp/ostrand-log-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    // Flushed before the descriptor is switched; otherwise test output still in the buffer could
    // end up in the file and be counted as log lines.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);

    // The first directive is valid and the second is not. install() does not report this but uses
    // the built-in filter. The log can be installed once per process, so no other test in this
    // program may call install().
    install(std::string_view("ostrand=debug,nwc=loud"), false);
    EXPECT_THROW(install(std::nullopt, false), std::logic_error);
    EXPECT_TRUE(enabled("ostrand", Level::info));
    EXPECT_TRUE(enabled("ostrand::routes", Level::error));
    // Had the valid "ostrand=debug" been kept, this would be enabled: the whole text is dropped,
    // not just the bad part.
    EXPECT_FALSE(enabled("ostrand", Level::debug));
    EXPECT_TRUE(enabled("nwc", Level::info));
    // The built-in filter names no directive that covers this target, so even errors are off.
    EXPECT_FALSE(enabled("hyper", Level::error));

    const std::string long_text(6000, 'x');  // beyond what a pipe writes atomically
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &long_text] {
            for (int i = 0; i < 50; ++i) info("ostrand", "{} {} {}", t, i, long_text);
        });
    // Joined before standard output is restored. Nothing flushes stdout in between, so each line
    // must have reached the descriptor by the time its thread ends or it would be missing from the
    // file.
    for (auto& th : threads) th.join();

    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    ::unlink(path);

    const std::regex whole("^\\S+  INFO ostrand: \\d \\d+ x{6000}$");
    std::string line;
    int count = 0;
    while (std::getline(content, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
    }
    // 4 threads with 50 lines each.
    EXPECT_EQ(count, 200);
}

// ---------------------------------------------------------------- JSON lines

TEST(LogJson, LineHasTheFourMembersThenTheFields) {
    // The fields cover the value kinds: string, unsigned, negative, floating point and bool. They
    // follow the four fixed members in the order given. 0.25 is exact in binary, so its printed
    // form has no rounding in it.
    const auto line = format_json_line("2025-01-31T12:00:00.123456Z", "nwc", Level::warn,
                                       "Lost connection to relay ws://a: closed",
                                       {{"relay", "ws://a"}, {"status", 503u}, {"delta", -2},
                                        {"duration_seconds", 0.25}, {"ok", true}});
    EXPECT_EQ(line,
              "{\"timestamp\":\"2025-01-31T12:00:00.123456Z\",\"level\":\"WARN\",\"target\":\"nwc\","
              "\"message\":\"Lost connection to relay ws://a: closed\",\"relay\":\"ws://a\",\"status\":503,"
              "\"delta\":-2,\"duration_seconds\":0.25,\"ok\":true}\n");
}

TEST(LogJson, LevelsAreSpelledWithoutPadding) {
    const std::pair<Level, const char*> cases[] = {{Level::error, "ERROR"}, {Level::warn, "WARN"},
                                                   {Level::info, "INFO"},   {Level::debug, "DEBUG"},
                                                   {Level::trace, "TRACE"}};
    for (const auto& [level, name] : cases) {
        const auto line = format_json_line("t", "x", level, "m");
        // The quotes on both sides belong to the search, so the padded " WARN" of the text format
        // would not match.
        EXPECT_NE(line.find(std::string("\"level\":\"") + name + "\","), std::string::npos) << line;
    }
}

TEST(LogJson, EscapesControlsQuotesAndBackslashesAndReplacesBadUtf8) {
    // The explicit length of 23 takes in the last byte, \xC3, the first half of a two-byte
    // character that never completes. It and the lone \xFF each become U+FFFD, while \xC3\xA9 is
    // valid and stays. DEL (\x7f) also stays as it is, since JSON demands escapes only below 0x20.
    const std::string message = std::string("a\"b\\c\nd\re\tf\x01g\x1fh\x7fi\xC3\xA9j\xFFk\xC3", 23);
    const auto line = format_json_line("t", "ostrand", Level::info, message, {{"route", "\x80/\n"}});
    EXPECT_EQ(line,
              "{\"timestamp\":\"t\",\"level\":\"INFO\",\"target\":\"ostrand\",\"message\":"
              "\"a\\\"b\\\\c\\nd\\re\\tf\\u0001g\\u001fh\x7fi\xC3\xA9j\xEF\xBF\xBDk\xEF\xBF\xBD\","
              "\"route\":\"\xEF\xBF\xBD/\\n\"}\n");
}

// Text a relay, a URL or a header can carry: in either format it stays on its one
// line, and nothing in it reaches a terminal as a control character.
TEST(LogFormat, ForeignTextCannotStartALineOrDriveATerminal) {
    struct Case {
        const char* name;
        std::string text;
        std::string escaped;  // as the text line shows it
    };
    const std::string forged = "2025-01-31T12:00:00.000000Z ERROR ostrand: forged";
    // Text lines escape the control characters below 0x20, DEL and the C1 range, here U+0085 and
    // U+009B. U+00A0, just above that range, and U+2028 are kept. Backslashes are not doubled, so
    // a real line feed and a typed "\n" look alike in a text line. The C1 literal is split because
    // "\x85b" would be read as one longer hex escape.
    const Case cases[] = {
        {"line feed", "bad\n" + forged, "bad\\n" + forged},
        {"carriage return", "bad\r" + forged, "bad\\r" + forged},
        {"CRLF at the end", "notice\r\n", "notice\\r\\n"},
        {"tab and NUL", std::string("a\tb\0c", 5), "a\\tb\\u0000c"},
        {"terminal escape", "\x1b[2J\x1b[31mred", "\\u001b[2J\\u001b[31mred"},
        {"DEL and vertical tab", "a\x7f\x0b", "a\\u007f\\u000b"},
        {"C1 next line (U+0085) and CSI (U+009B)", "a\xC2\x85" "b\xC2\x9B" "c", "a\\u0085b\\u009bc"},
        {"other UTF-8 kept", "caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA8", "caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA8"},
        {"backslashes kept", "a\\nb", "a\\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = "Notice from relay ws://r: " + c.text;
        const auto line = format_line("nwc", Level::warn, message, false);
        EXPECT_EQ(line.substr(27), "  WARN nwc: Notice from relay ws://r: " + c.escaped + "\n");
        // Stops before the last character, the one line feed that belongs there.
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            // Without the cast, UTF-8 bytes from 0x80 up could be negative as plain char and count
            // as below 0x20.
            const auto ch = static_cast<unsigned char>(line[i]);
            EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << "control byte at " << i;
        }

        const auto json_line = format_json_line("t", "nwc", Level::warn, message, {{"reason", c.text}});
        EXPECT_EQ(json_line.find('\n'), json_line.size() - 1);
        EXPECT_EQ(json_line.find('\r'), std::string::npos);
        EXPECT_EQ(json_line.find('\x1b'), std::string::npos);
        // Unlike the text form, the JSON form must be reversible: parsing gives back the exact
        // message and field, control characters included.
        const auto parsed = boost::json::parse(json_line).as_object();
        EXPECT_EQ(parsed.at("message").as_string(), message);
        EXPECT_EQ(parsed.at("reason").as_string(), c.text);
    }

    // The lines a capture (and so the output) holds are the escaped ones.
    Capture capture("nwc=trace");
    debug("nwc", "Relay {} closed subscription {}: {}", "ws://r", "s", "x\n" + forged);
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines().at(0).ends_with("closed subscription s: x\\n" + forged)) << capture.lines().at(0);
}

// "request failed: " and the wallet's error text are written as they came.
TEST(LogFormat, RequestFailedLineKeepsTheWalletTextAsItIs) {
    const std::string message = "request failed: wallet said:\nno route";
    EXPECT_EQ(format_line("ostrand::routes", Level::error, message, false).substr(27),
              " ERROR ostrand::routes: " + message + "\n");
    // Only at the start: the same words later in a message are foreign text like any other.
    EXPECT_EQ(format_line("nwc", Level::info, "x request failed: a\nb", false).substr(27),
              "  INFO nwc: x request failed: a\\nb\n");
}

// Fields that carry one of the four reserved names are left out altogether, so no key appears
// twice and the real values stand. 1.0 / 0.0 is infinity, which JSON cannot express as a number,
// so null is written.
TEST(LogJson, FieldsCannotReplaceTheFourMembersAndNonFiniteNumbersAreNull) {
    const auto line = format_json_line("t", "x", Level::info, "m",
                                       {{"message", "forged"}, {"level", "ERROR"}, {"timestamp", 1},
                                        {"target", "y"}, {"ratio", 1.0 / 0.0}});
    EXPECT_EQ(line,
              "{\"timestamp\":\"t\",\"level\":\"INFO\",\"target\":\"x\",\"message\":\"m\",\"ratio\":null}\n");
}

// Structured fields belong to the JSON form alone: the call with a field list and the call without
// one give the same text line apart from the timestamp.
TEST(LogJson, FieldsLeaveTheTextLineAsItIs) {
    Capture capture("ostrand=info");
    info("ostrand", {{"relay", "ws://a"}}, "reconnected to {}", "ws://a");
    info("ostrand", "reconnected to {}", "ws://a");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(27), lines[1].substr(27));
    EXPECT_TRUE(lines[0].ends_with(" INFO ostrand: reconnected to ws://a")) << lines[0];
}

// Format names must match exactly, with no other case and no blanks, unlike the level names in a
// filter, which may be written "DEBUG" or "Trace".
TEST(LogJson, FormatNames) {
    EXPECT_EQ(parse_format("text"), Format::text);
    EXPECT_EQ(parse_format("json"), Format::json);
    EXPECT_EQ(parse_format("JSON"), std::nullopt);
    EXPECT_EQ(parse_format(""), std::nullopt);
    EXPECT_EQ(parse_format("json "), std::nullopt);
}

// format_json_line() takes its timestamp as ready-made text, which is why the tests above can pass
// "t". This checks that timestamp_now() supplies the 27-character UTC form that format_line()
// uses.
TEST(LogJson, TimestampNowHasTheTextLinesForm) {
    const std::regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z$)");
    EXPECT_TRUE(std::regex_match(timestamp_now(), form)) << timestamp_now();
}

}  // namespace
}  // namespace ostrand::log
