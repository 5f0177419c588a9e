#include "http/head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrand::http {
namespace {

using Kind = HeadDecision::Kind;

const std::string get = "GET /info HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string post_length = "POST /pay HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
const std::string post_chunked = "POST /pay HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// Every head through one call: how much it takes, and which refusal (with the method
// the request line named, once the head parsed) it gets.
TEST(HeadDecision, ReadyMoreOrRefused) {
    const std::string big_value(header_limit, 'a');
    struct Case {
        const char* name;
        std::string unread;
        Kind kind;
        std::size_t consumed = 0;  // ready
        unsigned status = 0;       // refused
        Method method = Method::other;
    };
    const Case cases[] = {
        {"nothing yet", "", Kind::more},
        {"no blank line yet", "GET /info HTTP/1.1\r\nHost: x\r\n", Kind::more},
        {"whole head", get, Kind::ready, get.size()},
        {"pipelined: the first head only", get + "GET /balance HTTP/1.1\r\n", Kind::ready, get.size()},
        {"the body stays unread", post_length + "hello", Kind::ready, post_length.size()},
        {"chunked body", post_chunked + "5\r\n", Kind::ready, post_chunked.size()},
        {"absolute form", "GET http://x/info HTTP/1.1\r\nHost: x\r\n\r\n", Kind::ready, 39},
        {"HTTP/1.0 without Host", "GET /info HTTP/1.0\r\n\r\n", Kind::ready, 22},
        // Lines that other readers could split or join differently.
        {"bare LF", "GET /info HTTP/1.1\nHost: x\r\n\r\n", Kind::refused, 0, 400},
        {"folded line", "GET /info HTTP/1.1\r\nHost: x\r\n more\r\n\r\n", Kind::refused, 0, 400},
        {"not HTTP", "GARBAGE\r\n\r\n", Kind::refused, 0, 400},
        {"two lengths", "POST /pay HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         Kind::refused, 0, 400},
        // Size: the limit holds whether or not the blank line has come.
        {"too large, unfinished", "GET /info HTTP/1.1\r\nX: " + big_value, Kind::refused, 0, 431},
        {"too large, whole", "GET /info HTTP/1.1\r\nX: " + big_value + "\r\n\r\n", Kind::refused, 0, 431},
        // Parsed, then refused: the method is known.
        {"HTTP/1.1 without Host", "GET /info HTTP/1.1\r\n\r\n", Kind::refused, 0, 400, Method::get},
        {"two Hosts", "GET /info HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", Kind::refused, 0, 400, Method::get},
        // Beast's parser itself refuses a length with chunked: the head never parses.
        {"length and chunked", "POST /pay HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         Kind::refused, 0, 400, Method::other},
        {"HTTP/1.0 chunked", "POST /pay HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Kind::refused, 0, 400,
         Method::post},
        {"unknown coding", "POST /pay HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Kind::refused,
         0, 501, Method::post},
        {"odd method", "BREW /pot HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", Kind::refused, 0, 400,
         Method::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parser parser;
        const auto d = decide_head(c.unread, parser);
        EXPECT_EQ(d.kind, c.kind);
        if (c.kind == Kind::ready) {
            EXPECT_EQ(d.consumed, c.consumed);
            EXPECT_TRUE(parser.is_header_done());
        }
        if (c.kind == Kind::refused) {
            EXPECT_EQ(d.status, c.status);
            EXPECT_EQ(d.method, c.method);
        }
    }
}

// A head just under the limit is still read; the parser it fills reads the body
// after it, with no body limit until a handler sets one.
TEST(HeadDecision, HeadAtTheLimitIsServedAndTheParserReadsOn) {
    const std::string head_start = "POST /pay HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nX: ";
    const std::string head = head_start + std::string(header_limit - head_start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), header_limit);
    Parser parser;
    const auto d = decide_head(head + "hello", parser);
    ASSERT_EQ(d.kind, Kind::ready);
    EXPECT_EQ(d.consumed, header_limit);
    EXPECT_EQ(parser.get().target(), "/pay");
    boost::beast::error_code ec;
    const std::string body = "hello";
    parser.put(boost::asio::buffer(body), ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(parser.is_done());
    EXPECT_EQ(parser.get().body(), "hello");
}

}  // namespace
}  // namespace ostrand::http
