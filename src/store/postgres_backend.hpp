#pragma once
// The store in PostgreSQL, through libpq, shared by every instance that names the same
// database. Migrations run under an advisory lock, so instances that start together
// do not race; notifications are numbered in commit order (their inserts take a
// transaction lock), so a reader that follows the numbers misses none; each stored
// notification is announced with NOTIFY on `notify_channel`, its number as payload.

#include "store/backend.hpp"

#include <memory>
#include <string>
#include <string_view>

struct pg_conn;  // libpq's PGconn

namespace ostrand::store {

// The time limit on opening a connection, unless the URI (connect_timeout) or
// PGCONNECT_TIMEOUT sets one. libpq's own default is none: a host that drops packets
// would hold up the start, or the store's thread, for as long as the system's TCP
// connect tries (minutes).
inline constexpr int default_connect_timeout_seconds = 10;

// Opens a connection from `conninfo` (a libpq URI), with the time limit above. The
// caller owns the result (PQfinish), which may be null or not CONNECTION_OK.
pg_conn* connect_postgres(const std::string& conninfo);

inline constexpr std::string_view notify_channel = "ostrand_notifications";

std::unique_ptr<Backend> make_postgres_backend(std::string conninfo);

}  // namespace ostrand::store
