#pragma once
// Small fixtures for the route tests: running a handler's awaitable to its end,
// and a request body held in memory.

#include "http/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrand::test {

// Runs `task` on a fresh io_context until nothing is left to do; rethrows what the
// task threw, and fails when the task never finished.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx;
    std::optional<T> out;
    std::exception_ptr error;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) out.emplace(std::move(value));
    });
    ctx.run();
    if (error) std::rethrow_exception(error);
    if (!out) throw std::logic_error("the task did not finish");
    return std::move(*out);
}

// A body that is all there at once, read the way the server reads: more than
// `limit` bytes is too_large.
class MemoryBody : public http::BodySource {
public:
    explicit MemoryBody(std::string body) : body_(std::move(body)) {}
    static MemoryBody failing(std::string reason) {
        MemoryBody b{{}};
        b.fail_reason_ = std::move(reason);
        return b;
    }

    boost::asio::awaitable<Read> read(std::size_t limit) override {
        ++reads;
        last_limit = limit;
        if (fail_reason_) co_return Read{Status::failed, {}, *fail_reason_};
        if (body_.size() > limit) co_return Read{Status::too_large, {}, {}};
        co_return Read{Status::ok, body_, {}};
    }

    int reads = 0;
    std::size_t last_limit = 0;

private:
    std::string body_;
    std::optional<std::string> fail_reason_;
};

inline http::Request json_post(std::string target,
                               std::optional<std::string> content_type = "application/json") {
    http::Request req;
    req.method = "POST";
    req.target = std::move(target);
    if (content_type) req.headers.emplace_back("Content-Type", *content_type);
    return req;
}

inline std::string content_type(const http::Response& r) {
    for (const auto& [name, value] : r.headers)
        if (name == "content-type" || name == "Content-Type") return value;
    return {};
}

}  // namespace ostrand::test
