/*
 * Runs a throwaway PostgreSQL server by shelling out to the installed command-line tools. The
 * constructor makes a temporary folder, initialises a cluster in it and starts the server; the
 * destructor stops the server and deletes the folder. Commands go through as_server_user, which
 * throws unless the exit status is zero, and running_ turns a repeated start or stop into a no-op.
 */
#include "support/postgres_server.hpp"

#include "support/peers.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace ostrand::test {
namespace {

// A missing directory sets ec and gives nothing to iterate, so the result is empty. Paths compare
// as text: of .../15/bin and .../16/bin the latter wins.
std::string find_bin() {
    std::error_code ec;
    std::string best;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const auto bin = entry.path() / "bin";
        if (std::filesystem::exists(bin / "initdb") && bin.string() > best) best = bin.string();
    }
    return best;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single-quoted shell string cannot contain a single quote, so it is closed, an escaped
        // quote added and a new string opened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

bool PostgresServer::available() { return !find_bin().empty(); }

void PostgresServer::as_server_user(const std::string& command) {
    const std::string full = ::geteuid() == 0 ? "runuser -u postgres -- sh -c " + quoted(command) : command;
    if (std::system(full.c_str()) != 0) throw PeerError("PostgreSQL: failed: " + command);
}

PostgresServer::PostgresServer() : bin_(find_bin()) {
    if (bin_.empty()) throw PeerError("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
    char pattern[] = "/tmp/ostrand-pg-XXXXXX";
    if (!::mkdtemp(pattern)) throw PeerError("PostgreSQL: cannot make a temporary folder");
    folder_ = pattern;
    // mkdtemp gives access to the owner alone, so as root the folder must change hands before
    // initdb, run as postgres, can write there.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("postgres");
        if (!pw || ::chown(folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw PeerError("PostgreSQL: no postgres user to run the server as");
    }
    as_server_user(fmt::format("{}/initdb -D {}/data -A trust -U postgres -E UTF8 --locale=C --no-sync >{}/initdb.log 2>&1",
                               bin_, folder_, folder_));
    start();
}

PostgresServer::~PostgresServer() {
    try {
        stop();
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

void PostgresServer::start() {
    if (running_) return;
    as_server_user(fmt::format(
        "{}/pg_ctl -D {}/data -w -t 60 -l {}/server.log -o \"-k {} -c listen_addresses='' -c fsync=off "
        "-c synchronous_commit=off -c full_page_writes=off -c max_connections=60\" start >/dev/null",
        bin_, folder_, folder_, folder_));
    running_ = true;
}

void PostgresServer::stop() {
    if (!running_) return;
    // Cleared before the command, so if that throws, the destructor does not attempt the same stop
    // again.
    running_ = false;
    as_server_user(fmt::format("{}/pg_ctl -D {}/data -w -t 60 -m fast stop >/dev/null", bin_, folder_));
}

std::string PostgresServer::url(const std::string& database) {
    static std::set<std::string> made;
    // The set is shared by all server objects, hence the folder in its keys: two servers can each
    // have a database of the same name.
    if (database != "postgres" && !made.contains(folder_ + "/" + database)) {
        as_server_user(fmt::format("{}/createdb -h {} -U postgres {}", bin_, folder_, database));
        made.insert(folder_ + "/" + database);
    }
    return "postgresql:///" + database + "?host=" + folder_ + "&user=postgres";
}

}  // namespace ostrand::test
