#pragma once
// The Beast parser a connection reads each request with. Internal to the server.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrand::http {

// A string body that grows with the bytes that arrive. Beast's string_body reserves a
// declared Content-Length up front: a client that declares 2 MiB and sends a trickle
// would hold 2 MiB for as long as it trickles.
struct ArrivingBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            const auto extra = boost::asio::buffer_size(buffers);
            const auto size = body_.size();
            body_.resize(size + extra);
            boost::asio::buffer_copy(boost::asio::buffer(body_.data() + size, extra), buffers);
            ec = {};
            return extra;
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestMessage = boost::beast::http::request<ArrivingBody>;
using Parser = boost::beast::http::request_parser<ArrivingBody>;

}  // namespace ostrand::http
