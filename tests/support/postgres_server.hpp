#pragma once
// A PostgreSQL server of the test's own: initdb and pg_ctl in a temporary folder,
// reached through a Unix socket in that folder only (no TCP), trust authentication,
// no fsync. initdb refuses to run as root, so as root the server runs as the
// `postgres` system user (Debian's postgresql package creates it).
//
//   test::PostgresServer pg;                 // throws PeerError when it cannot start
//   auto url = pg.url();                     // postgresql:///postgres?host=/tmp/...
//   pg.stop(); pg.start();                   // a restart mid-test
//
// The destructor stops the server (by pg_ctl, which ends it by its PID file) and
// removes the folder.

#include <string>

namespace ostrand::test {

class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // A URI for a database of this server; `database` is created when missing.
    std::string url(const std::string& database = "postgres");
    void stop();
    void start();

    // Whether this machine can run one (initdb found); tests skip otherwise.
    static bool available();

private:
    void as_server_user(const std::string& command);
    std::string folder_;
    std::string bin_;
    bool running_ = false;
};

}  // namespace ostrand::test
