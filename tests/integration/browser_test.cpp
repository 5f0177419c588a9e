// A real browser against the real executable: headless Chromium loads a page from
// another origin (tests/peers/browser.mjs serves it and drives Chromium over the
// DevTools protocol) that calls every GET route and POST /invoice with the receive
// token through fetch(), and opens an EventSource with access_token that receives a
// notification. The same page from an origin not on the list is refused by the
// browser, and none of its requests reaches the wallet.

#include "support/ostrand_process.hpp"
#include "support/peers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace ostrand {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const std::string full_token = "browser-full-token-0123456789abcdefghijkl";
const std::string receive_token = "browser-receive-token-0123456789abcdefgh";

// The chromium executable on PATH, or "".
std::string find_chromium() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const fs::path candidate = fs::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
    }
    return "";
}

struct Run {
    int status = -1;
    std::string out;
};

// Runs argv (argv[0] searched on PATH) to its end, or kills it by its PID after `timeout`.
Run run(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Run result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(Browser, ReceiveTokenFromAnAllowedOriginAndRefusalFromAnother) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    const auto chromium = find_chromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/setup installs Debian's chromium package)";

    auto relay = test::RelayProcess::start();
    auto wallet = test::WalletProcess::start({relay.url});
    wallet.script("lookup_invoice", {{"result", {{"payment_hash", "abc"}, {"amount", 1}, {"fees_paid", 0}}}});
    wallet.script("make_invoice", {{"result", {{"invoice", "lnbc210n1"}, {"payment_hash", "ph"}}}});
    const auto port = test::free_port();
    const auto page_port = test::free_port();
    const std::string page_origin = "http://127.0.0.1:" + std::to_string(page_port);
    test::OstrandProcess service({"NWC_URI=" + wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port),
                                  "OSTRAND_BIND=127.0.0.1", "OSTRAND_TOKEN=" + full_token,
                                  "OSTRAND_RECEIVE_TOKEN=" + receive_token,
                                  "OSTRAND_CORS_ORIGINS=https://shop.example, " + page_origin});
    ASSERT_TRUE(service.wait_until_serving(port, 15s, "127.0.0.1")) << service.out() << service.err();

    const json::object params{{"chromium", chromium},
                              {"pagePort", page_port},
                              {"api", "http://127.0.0.1:" + std::to_string(port)},
                              {"token", receive_token},
                              {"walletControl", wallet.control}};
    const auto result =
        run({"node", std::string(OSTRAND_SOURCE_DIR) + "/tests/peers/browser.mjs", json::serialize(params)}, 120s);
    ASSERT_EQ(result.status, 0) << result.out;
    const auto seen = json::parse(result.out).as_object();
    SCOPED_TRACE(json::serialize(seen));

    // From the listed origin: every read and the invoice answered, the payment forbidden
    // (and readable, so the page can tell), one event through the stream.
    const auto& allowed = seen.at("allowed").as_object();
    const auto& fetches = allowed.at("fetches").as_object();
    for (const char* name : {"info", "balance", "lookup", "transactions", "invoice"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fetches.contains(name));
        EXPECT_EQ(fetches.at(name).as_object().if_contains("status") ? fetches.at(name).at("status").to_number<int>() : 0, 200);
    }
    EXPECT_EQ(fetches.at("invoice").at("body"), R"({"invoice":"lnbc210n1","payment_hash":"ph","expires_at":null})");
    ASSERT_TRUE(fetches.at("pay").as_object().contains("status"));
    EXPECT_EQ(fetches.at("pay").at("status").to_number<int>(), 403);
    const auto& stream = allowed.at("stream").as_object();
    EXPECT_EQ(stream.at("open"), true);
    ASSERT_EQ(stream.at("events").as_array().size(), 1u);
    EXPECT_EQ(stream.at("events").at(0).at("payment_hash"), "browser");

    // From an origin not on the list: the browser refuses every call and the stream.
    const auto& refused = seen.at("refused").as_object();
    for (const auto& [name, outcome] : refused.at("fetches").as_object()) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(outcome.as_object().if_contains("error") ? outcome.at("error") : json::value("(answered)"),
                  "TypeError");
    }
    EXPECT_EQ(refused.at("fetches").as_object().size(), 6u);
    EXPECT_EQ(refused.at("stream").at("open"), false);
    EXPECT_EQ(refused.at("stream").at("error"), true);

    // What the wallet was asked: the five calls of the allowed page, nothing else.
    auto requests = wallet.requests();
    std::vector<std::string> methods;
    for (const auto& r : requests) methods.emplace_back(r.at("method").as_string());
    EXPECT_EQ(methods, (std::vector<std::string>{"get_info", "get_balance", "lookup_invoice",
                                                 "list_transactions", "make_invoice"}));

    service.interrupt();
    auto end = service.wait(10s);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out.find(receive_token), std::string::npos);
}

}  // namespace
}  // namespace ostrand
