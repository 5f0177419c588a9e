#pragma once
// Helpers of the deployment tests (contract, scale-out): temporary folders, a process
// in the background, and the record of exchanges that tests/peers/contract.mjs checks.

#include "support/http_client.hpp"
#include "support/node_script.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::test {

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A background process whose output goes to a file, ended by its PID (SIGTERM, then
// SIGKILL after `grace`) when stopped or destroyed. It gets SIGKILL if the test dies.
class Background {
public:
    Background() = default;
    Background(const std::vector<std::string>& argv, const std::filesystem::path& log);
    ~Background();
    Background(Background&& other) noexcept;
    Background& operator=(Background&& other) noexcept;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it still runs (reaps it when it has ended).
    bool running();
    // The exit status, or -1 when it was ended by a signal.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// What contract.mjs checks: one entry per exchange.
class Recorder {
public:
    // A reply to `method` `target` on the main or the ops port. `route` is the path
    // pattern the test meant to reach ("" for a path that no operation has).
    void http(std::string_view name, std::string_view server, std::string_view method,
              std::string_view target, std::string_view route, const HttpResponse& reply);
    // A request the service sent to the webhook.
    void webhook(std::string_view name, std::string_view method,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view body, bool signed_request);

    std::size_t size() const { return entries_.size(); }
    void write(const std::filesystem::path& file) const;

private:
    boost::json::array entries_;
};

// tests/peers/contract.mjs [--cover <server>] docs/openapi.yaml <file>: status 0 when
// every recorded exchange matches the document; its report is in `out`.
NodeRun check_contract(const std::filesystem::path& recorded, std::string_view cover = {});

}  // namespace ostrand::test
